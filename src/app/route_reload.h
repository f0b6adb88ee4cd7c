#pragma once

#include "platform/base/log.h"
#include "src/app/route_settings.h"
#include "src/delivery/route_table.h"

#include <string>

namespace velmora {

// What changed from `before` to `after`, routes matched by their chat and channel: "added A, B;
// removed C; changed D (edits off to on)"; empty when nothing did.
std::string routeChanges(const RouteTable& before, const RouteTable& after);

// The log line of a reload and its level.
struct ReloadOutcome {
    log::Level Level = log::Level::Info;
    std::string Line;
};

// SIGHUP: reads ROUTES_FILE (`routesFile`, empty when unset) again with the same defaults. A good
// file replaces the table in force; a bad one, or none, leaves it as it is. Returns the line
// saying which, and what changed. Safe to call from any thread.
ReloadOutcome reloadRoutes(const std::string& routesFile, const RouteDefaults& defaults,
                           CurrentRoutes& routes);

} // namespace velmora
