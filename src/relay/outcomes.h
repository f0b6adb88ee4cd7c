#pragma once

#include "platform/metrics/metrics.h"

#include <fmt/core.h>

#include <string>
#include <utility>

namespace velmora {

// The outbox names of the destinations, as the state file and the metrics' labels have them.
inline const std::string kMainChannelDestination = "main_channel";
inline const std::string kReactionChannelDestination = "reaction_channel";
inline const std::string kTelegramChatDestination = "telegram_chat";

// One relay's outcome, counted for the metrics and the status page, which names the relay by its
// source and sender only, never by its text.
struct Outcomes {
    platform::Metrics& Metrics;
    const platform::Direction Direction;
    const std::string& Destination;
    const std::string& Sender;

    void Relayed() const { Metrics.Relayed(Direction, Destination); }
    void MayHaveArrived() const { Metrics.MayHaveArrived(Direction); }
    void Lost(std::string why) const {
        Metrics.Lost(Direction, {Destination, what(), std::move(why)});
    }
    void Fallback(std::string why) const {
        Metrics.Fallback(Direction, {Destination, what(), std::move(why)});
    }

private:
    // Named only for a failure or a fallback, not for every relay delivered.
    std::string what() const {
        return fmt::format(
            "{} message from {}",
            Direction == platform::Direction::TelegramToDiscord ? "Telegram" : "Discord", Sender);
    }
};

} // namespace velmora
