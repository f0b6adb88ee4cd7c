#include "src/app/route_reload.h"

#include "platform/base/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

bool samePair(const Route& a, const Route& b) {
    return a.Chat == b.Chat && a.ChannelID == b.ChannelID;
}

const Route* findPair(const RouteTable& table, const Route& route) {
    auto found = std::ranges::find_if(table.Routes(),
                                      [&](const Route& other) { return samePair(other, route); });
    return found == table.Routes().end() ? nullptr : &*found;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : std::string(separator)) + item;
    return out;
}

const char* onOff(bool value) {
    return value ? "on" : "off";
}

std::string orNone(const std::string& value) {
    return value.empty() ? "none" : value;
}

// "edits off to on, trigger 👍 to 🔥": each option the route changed.
std::string optionChanges(const Route& before, const Route& after) {
    std::vector<std::string> changes;
    if (before.Direction != after.Direction)
        changes.push_back(fmt::format("was {}", routePair(before)));
    if (before.ReactionChannelID != after.ReactionChannelID) {
        changes.push_back(fmt::format("reactions {} to {}", orNone(before.ReactionChannelID),
                                      orNone(after.ReactionChannelID)));
    }
    if (before.Trigger != after.Trigger) {
        changes.push_back(fmt::format("trigger {} to {}", text::Quote(before.Trigger),
                                      text::Quote(after.Trigger)));
    }
    for (const auto& [name, was, is] :
         {std::tuple{"webhook", before.Webhook, after.Webhook},
          std::tuple{"edits", before.Edits, after.Edits},
          std::tuple{"replies", before.Replies, after.Replies},
          std::tuple{"formatting", before.Formatting, after.Formatting}}) {
        if (was != is)
            changes.push_back(fmt::format("{} {} to {}", name, onOff(was), onOff(is)));
    }
    return joined(changes, ", ");
}

std::string routeCount(std::size_t count) {
    return fmt::format("{} route{} in force", count, count == 1 ? "" : "s");
}

} // namespace

std::string routeChanges(const RouteTable& before, const RouteTable& after) {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> changed;
    for (const Route& route : after.Routes()) {
        const Route* was = findPair(before, route);
        if (!was)
            added.push_back(routePair(route));
        else if (!(*was == route))
            changed.push_back(fmt::format("{} ({})", routePair(route), optionChanges(*was, route)));
    }
    for (const Route& route : before.Routes()) {
        if (!findPair(after, route))
            removed.push_back(routePair(route));
    }
    std::vector<std::string> parts;
    for (const auto& [what, routes] : {std::pair{"added", &added}, std::pair{"removed", &removed},
                                       std::pair{"changed", &changed}}) {
        if (!routes->empty())
            parts.push_back(fmt::format("{} {}", what, joined(*routes, ", ")));
    }
    return joined(parts, "; ");
}

ReloadOutcome reloadRoutes(const std::string& routesFile, const RouteDefaults& defaults,
                           CurrentRoutes& routes) {
    if (routesFile.empty()) {
        return {log::Level::Warning, "[Routes] SIGHUP: nothing to reload, ROUTES_FILE is not set "
                                     "(the other settings are read at start only)"};
    }
    const std::shared_ptr<const RouteTable> before = routes.Get();
    auto read = readRoutesFile(routesFile, defaults);
    if (!read) {
        return {log::Level::Error,
                fmt::format("[Routes] SIGHUP: the routes file is refused and the {} kept: {}",
                            routeCount(before->Routes().size()), read.error().Text())};
    }
    auto after = std::make_shared<const RouteTable>(std::move(*read));
    std::string changes = routeChanges(*before, *after);
    routes.Set(after);
    return {log::Level::Info,
            fmt::format("[Routes] SIGHUP: ROUTES_FILE {} read again: {}; {}", routesFile,
                        changes.empty() ? "no route changed" : changes,
                        routeCount(after->Routes().size()))};
}

} // namespace velmora
