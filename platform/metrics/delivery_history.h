#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform {

// The two directions as the metrics' direction label and the status page name them, in the order
// platform::Direction numbers them.
inline constexpr std::array<const char*, 2> kDirectionLabels{"telegram_to_discord",
                                                             "discord_to_telegram"};

// Relays delivered and lost, counted by minute of the wall clock, for one series.
class MinuteCounts {
public:
    explicit MinuteCounts(std::size_t minutes) : slots_(minutes) {}

    void Add(std::int64_t minute, bool lost);
    // The counts of the `minutes` minutes that end with `lastMinute`, oldest first; minutes
    // further back than the series keeps read as 0.
    void Read(std::int64_t lastMinute, std::vector<std::uint32_t>& delivered,
              std::vector<std::uint32_t>& lost) const;
    // Totals over the same minutes.
    std::pair<std::uint64_t, std::uint64_t> Sum(std::int64_t lastMinute) const;

private:
    struct Slot {
        std::int64_t Minute = -1;
        std::uint32_t Delivered = 0;
        std::uint32_t Lost = 0;
    };
    const Slot* current(std::int64_t minute) const;
    std::vector<Slot> slots_;
};

// A failure or fallback as the status page lists it: names and ids, never a message's text.
struct DeliveryFailure {
    std::chrono::system_clock::time_point Time;
    std::string Destination; // an outbox's name
    std::string Kind;        // "lost" or "fallback"
    std::string What;        // the relay: its kind, ids and sender name
    std::string Reason;      // one line, secrets redacted
};

// What the status page shows of the deliveries: per-minute counts each way over a day, per
// destination over the last hour, and the latest failures and fallbacks. Times are passed in, so
// tests move them. Safe for concurrent use.
class DeliveryHistory {
public:
    static constexpr std::size_t kDayMinutes = std::size_t{24} * 60;
    static constexpr std::size_t kHourMinutes = 60;
    static constexpr std::size_t kFailuresKept = 20;
    static constexpr std::size_t kReasonLimit = 200; // bytes

    // direction: 0 or 1 (as platform::Direction numbers them); destination may be empty when
    // the caller does not know it (the direction's series still counts it).
    void Delivered(std::chrono::system_clock::time_point now, int direction,
                   const std::string& destination);
    void Lost(std::chrono::system_clock::time_point now, int direction,
              const std::string& destination, const std::string& what, const std::string& reason);
    void Fallback(std::chrono::system_clock::time_point now, const std::string& destination,
                  const std::string& what, const std::string& reason);

    struct Totals {
        std::uint64_t Delivered = 0;
        std::uint64_t Lost = 0;
    };
    struct Day {
        std::int64_t FirstMinute = 0; // Unix minutes of the first entry
        std::array<std::vector<std::uint32_t>, 2> Delivered;
        std::array<std::vector<std::uint32_t>, 2> Lost;
    };
    Day LastDay(std::chrono::system_clock::time_point now) const;
    // Over the 60 minutes that end with now's; zero for a destination never seen.
    Totals LastHour(std::chrono::system_clock::time_point now,
                    const std::string& destination) const;
    // Newest first.
    std::vector<DeliveryFailure> Failures() const;

    // A failure's text as it may be shown: the first line, redacted, cut to kReasonLimit at a
    // character boundary. Pure but for the log's secrets.
    static std::string ShownReason(const std::string& text);

private:
    void count(std::chrono::system_clock::time_point now, int direction,
               const std::string& destination, bool lost);
    void note(DeliveryFailure failure);

    mutable std::mutex mu_; // guards the three below
    std::array<MinuteCounts, 2> day_{MinuteCounts(kDayMinutes), MinuteCounts(kDayMinutes)};
    std::map<std::string, MinuteCounts> hour_;
    std::deque<DeliveryFailure> failures_;
};

} // namespace velmora::platform
