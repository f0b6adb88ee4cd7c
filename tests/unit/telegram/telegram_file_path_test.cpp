#include "platform/telegram/telegram_file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

struct PathCase {
    std::string path;
    bool usable;
};

const PathCase kPathCases[] = {
    {"photos/file_0.jpg", true},
    {"documents/file_12.tar.gz", true},
    {"videos/file_3.MP4", true},
    {"voice/file_1.oga", true},
    {"a..b/file...jpg", true},  // dots inside names are fine
    {".hidden/x", true},        // so is a leading dot in a longer name
    {"photos/%2e%2ejpg", true}, // an escape that is not a whole dot segment
    {"", false},
    {"/etc/passwd", false},
    {"../../bot123:abc/getMe", false},
    {"photos/../../bot123:abc/getMe", false},
    {"photos/./file.jpg", false},
    {".", false},
    {"..", false},
    {"photos/..", false},
    {"%2e%2e/%2E%2E/bot1/getMe", false},
    {"photos/.%2E/x", false},
    {"photos/file.jpg?x=1", false},
    {"photos/file.jpg#top", false},
    {"photos\\..\\..\\getMe", false},
    {"photos/file 1.jpg", false},
    {"photos/file\r\nHost: x", false},
    {std::string("photos/\0x", 9), false},
    {"photos/\x7f", false},
    // Encoded separators: a server that decodes them first sees other segments.
    {"..%2f..%2fbot123:abc%2fsendMessage", false},
    {"photos%2F..%2F..%2Fbot1%2FgetMe", false},
    {"photos%5c..%5C..%5cgetMe", false},
    {"photos/%2", true},
    {"photos/file%20.jpg", true},
};

TEST(IsTelegramFilePath, RefusesPathsThatLeaveTheFileArea) {
    for (const PathCase& c : kPathCases) {
        EXPECT_EQ(IsTelegramFilePath(c.path), c.usable) << '"' << c.path << '"';
    }
}

} // namespace
} // namespace velmora::platform
