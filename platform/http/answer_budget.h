#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::platform {

// Memory that the answers of several transfers may hold together while they arrive: one slow
// answer is bounded by its own limit, many at once by this. Safe for concurrent use.
class AnswerBudget {
public:
    explicit AnswerBudget(std::uint64_t limit) : limit_(limit) {}

    // Takes `bytes`; false (and nothing taken) when that would pass the limit.
    bool Take(std::uint64_t bytes);
    void Give(std::uint64_t bytes) { used_.fetch_sub(bytes); }
    std::uint64_t Limit() const { return limit_; }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

} // namespace velmora::platform
