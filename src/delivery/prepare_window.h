#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora {

// How far an outbox fetches files ahead of the relay it delivers. Constants, not settings: the
// descriptors follow the process's own limit (see DescriptorReserve), and these two only bound
// how many downloads of one destination run at once and what they hold on disk meanwhile.
inline constexpr std::size_t kRelaysAhead = 8; // as many as the HTTP client keeps handles for
inline constexpr std::uint64_t kBytesAhead = 64ull << 20;
// A download in progress holds its temporary file, its connection and, when it needs a transfer
// handle of its own, the handle's wake-up pair.
inline constexpr std::size_t kDescriptorsPerPreparation = 4;
// Left to the rest of the process however much is fetched ahead: the delivery's upload (its
// socket and the files it opens), the listeners' reconnections, the state file's journal.
inline constexpr std::size_t kDescriptorsKeptFree = 8;

// Descriptors the outboxes' preparations ahead hold together, within the process's limit (the
// soft RLIMIT_NOFILE). The relay being delivered is never held back by it. Safe for concurrent
// use; one for the process, shared by its outboxes.
class DescriptorReserve {
public:
    struct Reading {
        std::size_t Open = 0;
        std::size_t Limit = 0;
    };
    // The process's descriptors now; nothing when there is no limit (then nothing is held
    // back).
    using Reader = std::function<std::optional<Reading>()>;

    // reclaim, when given, frees descriptors held without use (idle connections); it is called
    // when a take would be refused, and the descriptors are read again.
    explicit DescriptorReserve(Reader reader = ProcessReading, std::function<void()> reclaim = {});
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Takes n for one preparation; false when that would leave fewer than kDescriptorsKeptFree
    // free (logged, at most once a minute). The open descriptors are counted when nothing is
    // taken, so those the preparations hold are not counted twice, and again after a reclaim
    // (keeping the lower count).
    bool TryTake(std::size_t n);
    void Give(std::size_t n);

    static std::optional<Reading> ProcessReading();

private:
    bool fits(std::size_t n) const;

    Reader reader_;
    std::function<void()> reclaim_;
    std::mutex mu_;
    std::size_t taken_ = 0;       // guarded by mu_
    std::optional<Reading> base_; // guarded by mu_; read when taken_ was 0
    std::optional<std::chrono::steady_clock::time_point> lastShortage_; // guarded by mu_
};

// What an outbox's preparations ahead may hold: relays, their bytes (known sizes, then what was
// fetched) and, through the reserve (null: no bound), descriptors.
struct PrepareWindow {
    std::size_t Relays = kRelaysAhead;
    std::uint64_t Bytes = kBytesAhead;
    DescriptorReserve* Descriptors = nullptr;
};

// What is prepared or being prepared ahead of the relay being delivered.
struct WindowLoad {
    std::size_t Relays = 0;
    std::uint64_t Bytes = 0;
};

// Whether one more relay, expecting `bytes`, may be prepared ahead: fewer than window.Relays
// ahead, and within window.Bytes unless nothing is ahead (a relay larger than the window still
// goes ahead alone).
bool FitsWindow(const PrepareWindow& window, const WindowLoad& ahead, std::uint64_t bytes);

} // namespace velmora
