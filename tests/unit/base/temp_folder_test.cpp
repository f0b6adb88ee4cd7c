/*
 * Exercises TempFolder against a real directory tree that is made anew for each test. Folders are
 * prepared by hand under root_ in some state (missing, too open, a link, holding leftovers), then
 * opened, and what TempFolder reports is compared with what is on the disk. How long the opened
 * objects live matters, since a folder still held by one must not be emptied by another.
 */
#include "platform/base/temp_file.h"
#include "platform/base/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at once out of each other's
        // tree; the removal below clears what an earlier process with the same id left.
        root_ =
            fs::path(::testing::TempDir()) / ("velmora_temp_folder_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(TempFolderTest, LeftoversGoUnlessAnotherRunHoldsTheFolder) {
    const fs::path folder = root_ / "velmora-42";
    fs::create_directories(folder / "not-ours-to-empty");
    std::ofstream(folder / "bridge_1.jpg") << "left";
    std::ofstream(folder / "bridge_2.pdf") << "left";

    auto first = TempFolder::Open(root_.string() + "/", "42");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->Path(), folder.string());
    // Two files count; the subfolder neither counts nor goes.
    EXPECT_EQ(first->LeftoversRemoved(), 2U);
    EXPECT_FALSE(first->Shared());
    EXPECT_TRUE(fs::is_directory(folder / "not-ours-to-empty"));

    // A second run of the same instance while the first runs: the first's files stay.
    auto file = TempFile::Create(*first, "bridge_", ".png");
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(fs::path(file->Path()).parent_path(), folder);
    // `first` is still alive here, so this Open finds the folder held, although both are in one
    // process.
    auto second = TempFolder::Open(root_.string(), "42");
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_TRUE(second->Shared());
    EXPECT_EQ(second->LeftoversRemoved(), 0U);
    EXPECT_TRUE(fs::exists(file->Path()));
}

TEST_F(TempFolderTest, OnlyAPrivateFolderOfThisUsersIsUsed) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& folder);
        const char* error; // nullptr: opened, and made 0700
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, nullptr},
        {"open to others",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::all);
         },
         nullptr},
        {"a link",
         [](const fs::path& f) {
             // The target is a real folder, so a test that followed the link would accept it.
             fs::create_directory(f.parent_path() / "elsewhere");
             fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
         },
         "not a folder (a link or a file)"},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; },
         "not a folder (a link or a file)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string instance = "case" + std::to_string(n++);
        const fs::path folder = root_ / ("velmora-" + instance);
        c.prepare(folder);
        // The check changes nothing and says what opening would.
        Error checked = TempFolder::Check(root_.string(), instance);
        if (c.error)
            EXPECT_NE(checked.Text().find(c.error), std::string::npos) << c.what;
        else
            EXPECT_FALSE(checked) << c.what << ": " << checked.Text();
        // Open must come after Check: it creates a missing folder and narrows the mode, which
        // would hide what Check says about the prepared state.
        auto opened = TempFolder::Open(root_.string(), instance);
        if (c.error) {
            ASSERT_FALSE(opened) << c.what;
            EXPECT_NE(opened.error().Text().find(c.error), std::string::npos)
                << c.what << ": " << opened.error().Text();
            continue;
        }
        ASSERT_TRUE(opened) << c.what << ": " << opened.error().Text();
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.what;
        // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
        // 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700U) << c.what;
    }
    // The instance becomes part of the folder's name, so one that climbs out of the root or is
    // empty is refused.
    EXPECT_FALSE(TempFolder::Open(root_.string(), "../escape"));
    EXPECT_FALSE(TempFolder::Open(root_.string(), ""));
}

} // namespace
} // namespace velmora::platform
