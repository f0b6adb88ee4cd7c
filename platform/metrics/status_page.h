#pragma once

#include "platform/metrics/status_snapshot.h"

#include <string>

namespace velmora::platform {

// The status page: one HTML document that needs no script and loads nothing from elsewhere
// (its plots are inline SVG), readable from a phone's width up. Every text from outside (names,
// failure reasons) is escaped. Pure.
std::string RenderStatusPage(const StatusSnapshot& status);

// The same content as JSON: times in RFC 3339 (UTC), ages in seconds, absent values null. Pure.
std::string RenderStatusJson(const StatusSnapshot& status);

// "42 s", "5 min 3 s", "2 h 10 min", "3 d 4 h". Pure.
std::string ShownAge(StatusSnapshot::Seconds age);

} // namespace velmora::platform
