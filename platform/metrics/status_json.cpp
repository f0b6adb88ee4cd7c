#include "platform/metrics/status_page.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <ctime>

namespace velmora::platform {

namespace {

namespace json = boost::json;

json::value rfc3339(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    char text[32];
    if (!::gmtime_r(&seconds, &parts) ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return nullptr;
    return json::string(text);
}

template <typename T> json::value orNull(const std::optional<T>& value) {
    if (!value)
        return nullptr;
    if constexpr (std::is_same_v<T, StatusSnapshot::Seconds>)
        return value->count();
    else
        return rfc3339(*value);
}

json::array numbers(const std::vector<std::uint32_t>& counts) {
    json::array out;
    out.reserve(counts.size());
    for (std::uint32_t count : counts)
        out.emplace_back(count);
    return out;
}

} // namespace

std::string RenderStatusJson(const StatusSnapshot& status) {
    json::object out;
    out["version"] = status.Version;
    out["now"] = rfc3339(status.Now);
    out["uptime_seconds"] = status.Uptime.count();
    out["healthy"] = status.Healthy;
    out["health_reason"] = status.HealthReason;

    const auto& poll = status.TelegramPoll;
    out["telegram"] = json::object{{"last_poll", orNull(poll.LastPoll)},
                                   {"last_poll_age_seconds", orNull(poll.LastPollAge)},
                                   {"open_poll_age_seconds", orNull(poll.OpenPollAge)},
                                   {"errors_in_a_row", poll.ErrorsInRow},
                                   {"errors", poll.Errors}};
    const auto& gateway = status.DiscordGateway;
    out["discord"] = json::object{{"connected", gateway.Connected},
                                  {"session_age_seconds", orNull(gateway.SessionAge)},
                                  {"reconnects", gateway.Reconnects},
                                  {"resumes", gateway.Resumes}};

    json::array outboxes;
    for (const auto& outbox : status.Outboxes) {
        outboxes.push_back(json::object{{"destination", outbox.Destination},
                                        {"waiting", outbox.Waiting},
                                        {"oldest_age_seconds", outbox.OldestAgeSeconds},
                                        {"delivered_last_hour", outbox.DeliveredLastHour},
                                        {"lost_last_hour", outbox.LostLastHour}});
    }
    out["outboxes"] = std::move(outboxes);

    json::array failures;
    for (const auto& failure : status.Failures) {
        failures.push_back(json::object{{"time", rfc3339(failure.Time)},
                                        {"destination", failure.Destination},
                                        {"kind", failure.Kind},
                                        {"what", failure.What},
                                        {"reason", failure.Reason}});
    }
    out["failures"] = std::move(failures);

    json::object perMinute;
    perMinute["first_minute"] = rfc3339(
        std::chrono::system_clock::time_point(std::chrono::minutes(status.PerMinute.FirstMinute)));
    for (std::size_t direction = 0; direction < kDirectionLabels.size(); ++direction) {
        perMinute[kDirectionLabels[direction]] =
            json::object{{"delivered", numbers(status.PerMinute.Delivered[direction])},
                         {"lost", numbers(status.PerMinute.Lost[direction])}};
    }
    out["per_minute"] = std::move(perMinute);
    return json::serialize(out) + "\n";
}

} // namespace velmora::platform
