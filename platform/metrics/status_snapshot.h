#pragma once

#include "platform/metrics/delivery_history.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// Everything the status page and its JSON twin show, read at one moment.
struct StatusSnapshot {
    using Seconds = std::chrono::duration<double>;

    std::string Version;
    std::chrono::system_clock::time_point Now;
    Seconds Uptime{0};
    // The /healthz verdict, filled in by the server.
    bool Healthy = false;
    std::string HealthReason;

    struct Telegram {
        std::optional<std::chrono::system_clock::time_point> LastPoll; // an answer read
        std::optional<Seconds> LastPollAge;
        std::optional<Seconds> OpenPollAge; // a long poll the server holds now
        std::uint64_t ErrorsInRow = 0;
        std::uint64_t Errors = 0;
    } TelegramPoll;

    struct Discord {
        bool Connected = false;
        std::optional<Seconds> SessionAge; // since the session was identified; while connected
        std::uint64_t Reconnects = 0;
        std::uint64_t Resumes = 0;
    } DiscordGateway;

    struct Outbox {
        std::string Destination;
        std::size_t Waiting = 0;
        double OldestAgeSeconds = 0;
        std::uint64_t DeliveredLastHour = 0;
        std::uint64_t LostLastHour = 0;
    };
    std::vector<Outbox> Outboxes;

    std::vector<DeliveryFailure> Failures; // newest first
    DeliveryHistory::Day PerMinute;        // [0] Telegram to Discord, [1] Discord to Telegram
};

} // namespace velmora::platform
