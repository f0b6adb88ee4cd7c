#include "src/relay/upload_batches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velmora {
namespace {

struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t limit;
    std::vector<std::size_t> batches;
};

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

const Case kCases[] = {
    {"no files", {}, 100, {}},
    {"all within the limit", {30, 30, 40}, 100, {3}},
    {"the sum past the limit starts the next post", {60, 30, 20, 90}, 100, {2, 1, 1}},
    {"a file alone past the limit still gets its post", {150, 10, 10}, 100, {1, 2}},
    {"files of unknown size (0) never split", {0, 0, 0}, 100, {3}},
    {"ten files at most in a post", std::vector<std::uint64_t>(12, 1), 100, {10, 2}},
    {"sizes near the top of the range do not wrap", {kHuge - 1, kHuge - 1, 1}, kHuge, {1, 2}},
};

TEST(UploadBatchesTest, FilesGoInOrderInAsFewPostsAsHoldThem) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UploadBatches(c.sizes, c.limit), c.batches);
    }
}

} // namespace
} // namespace velmora
