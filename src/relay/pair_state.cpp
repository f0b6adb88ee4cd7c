#include "src/relay/pair_state.h"

#include "platform/base/log.h"
#include "platform/state/pair_destinations.h"
#include "src/relay/destinations.h"
#include "src/relay/outcomes.h"
#include "src/relay/reply_target.h"

namespace velmora {
namespace {

const Route* pairRouteOf(const RouteTable& routes, bool toTelegram) {
    for (const Route& route : routes.Routes()) {
        if (toTelegram ? route.ToTelegram() && route.Chat : !route.Chat)
            return &route;
    }
    return nullptr;
}

} // namespace

void adoptPairState(platform::StateStore& state, const RouteTable& routes) {
    if (isPairTable(routes)) {
        const Route* fromChats = pairRouteOf(routes, false);
        const Route* toChat = pairRouteOf(routes, true);
        platform::PairTargets targets;
        if (fromChats) {
            targets[kMainChannelDestination] = fromChats->ChannelID;
            targets[kReactionChannelDestination] = fromChats->ReactionChannelID;
        }
        if (toChat)
            targets[kTelegramChatDestination] = toChat->Chat->Text();
        if (Error error = platform::RecordPairTargets(state, targets))
            log::Errorf("[State] what the channel and the chat stand for cannot be written to {}: "
                        "{}",
                        state.Path(), error.Text());
        return;
    }
    auto recorded = platform::ReadPairTargets(state);
    if (!recorded) {
        log::Errorf("[State] {} cannot be read: {}", state.Path(), recorded.error().Text());
        return;
    }
    platform::PairTargets targets = std::move(*recorded);
    if (!targets.contains(kMainChannelDestination)) {
        if (auto noted = platform::NotedDiscordChannels(state); noted && noted->size() == 1)
            targets[kMainChannelDestination] = noted->front();
    }
    // The one route with the pair's channel (or the one route of the table) took the pair's
    // place: what was not recorded is its.
    const Route* took = nullptr;
    if (const auto main = targets.find(kMainChannelDestination); main != targets.end()) {
        std::size_t with = 0;
        for (const Route& route : routes.Routes()) {
            if (route.ChannelID == main->second && ++with == 1)
                took = &route;
        }
        if (with != 1)
            took = nullptr;
    } else if (routes.Routes().size() == 1) {
        took = &routes.Routes().front();
    }
    if (took) {
        targets.try_emplace(kMainChannelDestination, took->ChannelID);
        targets.try_emplace(kTelegramChatDestination, took->Chat->Text());
        if (!took->ReactionChannelID.empty())
            targets.try_emplace(kReactionChannelDestination, took->ReactionChannelID);
    }
    platform::PairAdoption adoption;
    adoption.Separator = std::string(kMapKeyDestination);
    const auto name = [&](const std::string& pairName, bool telegram) {
        const std::string& target = targets.at(pairName);
        return (telegram ? "telegram:" : "discord:") + target;
    };
    for (const std::string* pairName : {&kMainChannelDestination, &kReactionChannelDestination}) {
        if (targets.contains(*pairName))
            adoption.Renames.emplace_back(*pairName, name(*pairName, false));
    }
    if (targets.contains(kTelegramChatDestination))
        adoption.Renames.emplace_back(kTelegramChatDestination,
                                      name(kTelegramChatDestination, true));
    if (targets.contains(kMainChannelDestination))
        adoption.MapSuffixes.emplace_back("tg:", adoption.Separator +
                                                     name(kMainChannelDestination, false));
    if (targets.contains(kTelegramChatDestination))
        adoption.MapSuffixes.emplace_back("ds:", adoption.Separator +
                                                     name(kTelegramChatDestination, true));
    auto changed = platform::AdoptPairRows(state, adoption);
    if (!changed) {
        log::Errorf("[State] the one pair's relays and messages in {} stay as they were: {}",
                    state.Path(), changed.error().Text());
    } else if (*changed > 0) {
        const auto shown = [&](const std::string& pairName) {
            const auto found = targets.find(pairName);
            return found == targets.end() ? std::string("(not known)") : found->second;
        };
        log::Logf("[State] {} waiting relay(s) and mapping(s) of the one pair in {} now belong to "
                  "channel {} and chat {}",
                  *changed, state.Path(), shown(kMainChannelDestination),
                  shown(kTelegramChatDestination));
    }
}

} // namespace velmora
