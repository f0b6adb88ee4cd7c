/*
 * Reserves bytes with a compare-and-swap loop that rechecks the limit after each lost race.
 */
#include "platform/http/answer_budget.h"

namespace velmora::platform {

bool AnswerBudget::Take(std::uint64_t bytes) {
    std::uint64_t used = used_.load();
    do {
        // Testing bytes first keeps the subtraction from wrapping; with limit 10, used 8 and bytes
        // 3, 8 > 7 refuses.
        if (bytes > limit_ || used > limit_ - bytes)
            return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

} // namespace velmora::platform
