/*
 * Checks the table that maps file extensions to media types, as built from its own entries and
 * from database files. Load takes two lists of paths, glob files first and mime.types files
 * second, and the tests show which source wins for an extension. The fixture writes the files the
 * tests need and keeps their paths for removal, and expectLookups compares a built table with
 * pairs of extension and type, where an empty type means unknown.
 */
#include "platform/media/media_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora::platform {
namespace {

struct Case {
    std::string ext;
    std::string want;
};

void expectLookups(const MediaTypeTable& table, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(table.Lookup(c.ext), c.want) << c.ext;
    }
}

// Writes database files into the temporary directory and removes them afterwards.
class MediaTypeFiles : public ::testing::Test {
protected:
    void TearDown() override {
        // A path from missing() is in the list too; its second unlink fails, and the result is
        // ignored.
        for (const std::string& path : paths_) {
            ::unlink(path.c_str());
        }
    }

    std::string write(const std::string& content) {
        // An unset and an empty TMPDIR both lead to /tmp.
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                           "/velmora_media_types_XXXXXX";
        // mkstemp replaces the six X in place, so path holds the real name afterwards.
        const int fd = ::mkstemp(path.data());
        // ASSERT_GE cannot be used here because it returns without a value, hence the separate
        // test below.
        EXPECT_GE(fd, 0) << path;
        if (fd < 0) {
            return path;
        }
        // Recorded before writing, so the file is removed even if the write fails.
        paths_.push_back(path);
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
        return path;
    }

    // A path that names no file: a removed temporary file.
    std::string missing() {
        // Creating the file first yields a name that was unused a moment ago.
        std::string path = write("");
        ::unlink(path.c_str());
        return path;
    }

private:
    std::vector<std::string> paths_;
};

TEST(MediaTypeTable, BuiltInsWithoutHostFiles) {
    // With no files, just the built-in entries answer. Case is ignored, the leading dot is
    // required, and .mp4 is unknown, so the tests below that find it must have read it from a
    // file.
    const MediaTypeTable table = MediaTypeTable::Load({}, {});
    expectLookups(table, {
                             {".avif", "image/avif"},
                             {".css", "text/css; charset=utf-8"},
                             {".gif", "image/gif"},
                             {".htm", "text/html; charset=utf-8"},
                             {".html", "text/html; charset=utf-8"},
                             {".jpeg", "image/jpeg"},
                             {".jpg", "image/jpeg"},
                             {".js", "text/javascript; charset=utf-8"},
                             {".mjs", "text/javascript; charset=utf-8"},
                             {".json", "application/json"},
                             {".pdf", "application/pdf"},
                             {".png", "image/png"},
                             {".svg", "image/svg+xml"},
                             {".wasm", "application/wasm"},
                             {".webp", "image/webp"},
                             {".xml", "text/xml; charset=utf-8"},
                             {".JPG", "image/jpeg"},
                             {".Svg", "image/svg+xml"},
                             {".mp4", ""},
                             {"png", ""},
                             {"", ""},
                         });
}

TEST_F(MediaTypeFiles, GlobsAddExtensionsInWeightOrder) {
    // Fields are weight, type, pattern and optional flags. The built-in .png holds against a line
    // of weight 90, and .mp4 keeps the first and heavier of its two lines. Patterns with wildcards
    // in the extension, names without a star, a bare dot, short lines and comments add nothing.
    // The cs flag keeps .C apart from .c, while .UPX without it answers in any case. Text types
    // gain a charset.
    const std::string globs = "# generated\n"
                              "90:image/x-not-png:*.png\n"
                              "80:video/mp4:*.mp4\n"
                              "50:video/x-later:*.mp4\n"
                              "60:application/x-sharedlib:*.so.[0-9]*\n"
                              "50:text/x-chdr:*.[ch]\n"
                              "50:application/x-q:*.a?c\n"
                              "50:text/plain:README\n"
                              "50:text/plain:*.\n"
                              "50:only-two-fields\n"
                              "#50:image/x-commented:*.cmt\n"
                              "50:text/x-csrc:*.c\n"
                              "50:text/x-c++src:*.C:cs\n"
                              "50:audio/flac:*.flac\r\n"
                              "50:application/x-upper:*.UPX\n";
    const MediaTypeTable table = MediaTypeTable::Load({write(globs)}, {});
    expectLookups(table, {
                             {".png", "image/png"},
                             {".mp4", "video/mp4"},
                             {".so.[0-9]*", ""},
                             {".[ch]", ""},
                             {".a?c", ""},
                             {".", ""},
                             {".cmt", ""},
                             {".c", "text/x-csrc; charset=utf-8"},
                             {".C", "text/x-c++src; charset=utf-8"},
                             {".flac", "audio/flac"},
                             {".FLAC", "audio/flac"},
                             {".UPX", "application/x-upper"},
                             {".upx", "application/x-upper"},
                             {".Upx", "application/x-upper"},
                         });
}

TEST_F(MediaTypeFiles, FirstReadableGlobFileWinsAndMimeTypesAreThenIgnored) {
    const std::string first = write("50:video/mp4:*.mp4\n");
    const std::string second = write("50:audio/flac:*.flac\n");
    const std::string mimeTypes = write("image/x-replaced png\n");
    // The missing path is passed over and the first file is used. The second is not merged in, so
    // .flac stays unknown, and the mime.types file does not touch .png.
    const MediaTypeTable table = MediaTypeTable::Load({missing(), first, second}, {mimeTypes});
    expectLookups(table, {
                             {".mp4", "video/mp4"},
                             {".flac", ""},
                             {".png", "image/png"},
                         });
}

TEST_F(MediaTypeFiles, MimeTypesReplaceBuiltInsWhenNoGlobFileExists) {
    // The type comes first and its extensions follow without dots. A # ends the line, so neither
    // it nor the words after it become extensions. A type that already has a charset keeps it.
    const std::string earlier = write("# comment line\n"
                                      "image/x-replaced png\n"
                                      "video/x-first mp4 m4v\n"
                                      "application/x-lonely\n"
                                      "text/x-rst rst # trailing words ignored\n"
                                      "text/plain;charset=latin1 lat\n"
                                      "\t application/x-upper   UPX  \r\n");
    const std::string later = write("video/mp4 mp4\n");
    // Later files override earlier ones per extension: .mp4 changes to video/mp4, while .m4v from
    // the same earlier line stays.
    const MediaTypeTable table = MediaTypeTable::Load({missing()}, {earlier, missing(), later});
    expectLookups(table, {
                             {".png", "image/x-replaced"},
                             {".PNG", "image/x-replaced"},
                             {".mp4", "video/mp4"},
                             {".m4v", "video/x-first"},
                             {".rst", "text/x-rst; charset=utf-8"},
                             {".#", ""},
                             {".trailing", ""},
                             {".lat", "text/plain;charset=latin1"},
                             {".UPX", "application/x-upper"},
                             {".upx", "application/x-upper"},
                             {".jpg", "image/jpeg"},
                         });
}

TEST(MediaTypeTable, HostTableKnowsPng) {
    // What the host has installed varies, so a single common extension is checked.
    EXPECT_EQ(MediaTypeTable::LoadFromHost().Lookup(".png"), "image/png");
}

} // namespace
} // namespace velmora::platform
