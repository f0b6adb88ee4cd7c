/*
 * Checks how a content type is chosen from the first bytes of a body. Tables grouped by format
 * pair inputs with expected types, near misses included, and expectSniffs runs them. Small
 * builders assemble the inputs whose layout depends on sizes: MP4 boxes, WebM headers and pairs of
 * MP3 frames. The last test reuses the tables, cutting their inputs at all lengths, and adds
 * random bytes. An input that matches no signature comes out as plain text or, if it holds certain
 * control bytes, as binary.
 */
#include "platform/media/mime_sniff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::string_literals;

const std::string kHtml = "text/html; charset=utf-8";
const std::string kXml = "text/xml; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

struct Case {
    std::string name;
    // Inputs with NUL bytes need the s suffix, since a plain literal would end at its first NUL
    // when turned into a string.
    std::string input;
    std::string want;
};

void expectSniffs(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(SniffContentType(c.input), c.want) << c.name;
    }
}

// The table is built on the first call and lives until the program ends, so the last test can keep
// pointers to it.
const std::vector<Case>& documentCases() {
    // A tag counts only when a space or > follows it, which is why "<html" at the very end is
    // text, and so is "<!---->", where a dash comes after the opening. The vertical tab row is
    // binary because that byte is itself a binary one, not because of the tag.
    static const std::vector<Case> cases = {
        {"html tag", "<html><body>", kHtml},
        {"doctype", "<!DOCTYPE HTML>", kHtml},
        {"doctype in mixed case after whitespace", " \t\r\n\f<!doctype hTmL>", kHtml},
        {"script followed by a space", "<SCRIPT src=x>", kHtml},
        {"one-letter tag", "<p>hello", kHtml},
        {"br followed by a space", "<br />", kHtml},
        {"h1", "<h1>Title", kHtml},
        {"comment", "<!-- note -->", kHtml},
        {"tag at the very end has no terminator", "<html", kText},
        {"longer tag name", "<htmlx>", kText},
        {"h2 is not a signature", "<h2>Title", kText},
        {"comment needs a terminator", "<!---->", kText},
        {"text before the tag", "x<html>", kText},
        {"vertical tab is not whitespace", "\v<html>", kBinary},
        {"xml declaration", "<?xml version=\"1.0\"?>", kXml},
        {"xml after whitespace", "\n  <?xml version=\"1.0\"?>", kXml},
        {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf does not skip whitespace", " %PDF-1.7\n", kText},
        {"pdf needs the dash", "%PDF1.7\n", kText},
        {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
        {"postscript cut short", "%!PS-Adobe", kText},
    };
    return cases;
}

const std::vector<Case>& bomCases() {
    // The bare UTF-16 mark is text because neither of its bytes counts as binary.
    static const std::vector<Case> cases = {
        {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8", "\xEF\xBB\xBFhello", kText},
        {"utf-8 bom hides a tag", "\xEF\xBB\xBF<html>", kText},
        {"utf-16 bom alone is too short for its row", "\xFE\xFF", kText},
    };
    return cases;
}

const std::vector<Case>& imageCases() {
    // Near misses that hold a NUL fall back to binary, and those of printable characters, such as
    // GIF88a, to text. In the RIFF rows the four bytes after the name are a length and do not
    // affect the match.
    static const std::vector<Case> cases = {
        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"neither icon nor cursor", "\x00\x00\x03\x00\x01\x00"s, kBinary},
        {"bmp", "BM\x36\x00\x0C\x00"s, "image/bmp"},
        {"bmp is case-sensitive", "bm is not a bitmap", kText},
        {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
        {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
        {"gif88a", "GIF88a", kText},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"riff but not webp", "RIFF\x24\x00\x00\x00WEBPXX"s, kBinary},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"png signature broken", "\x89PNG\r\n\x1A\x00"s, kBinary},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"jpeg without a marker", "\xFF\xD8\x00\xE0"s, kBinary},
    };
    return cases;
}

const std::vector<Case>& audioVideoCases() {
    // Some literals are split because a hex escape takes all the hex digits that follow: \x00
    // directly before AIFF or AVI would swallow the A. The s suffix covers the joined whole.
    static const std::vector<Case> cases = {
        {"aiff",
         "FORM\x00\x00\x01\x00"
         "AIFFCOMM"s,
         "audio/aiff"},
        {"aifc",
         "FORM\x00\x00\x01\x00"
         "AIFC"s,
         kBinary},
        {"mp3 with id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
        {"id3 is case-sensitive", "id3 tags", kText},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"ogg needs the nul", "OggS\x01\x02"s, kBinary},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"midi header of the wrong size", "MThd\x00\x00\x00\x07\x00\x01"s, kBinary},
        {"avi",
         "RIFF\x00\x10\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"avi needs the space",
         "RIFF\x00\x10\x00\x00"
         "AVIX"s,
         kBinary},
        {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
        {"wav without e", "RIFF\x24\x08\x00\x00WAV fmt "s, kBinary},
    };
    return cases;
}

std::string bigEndian32(std::uint32_t v) {
    // The casts keep the low eight bits of each shift, so 20 becomes 00 00 00 14.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// An "ftyp" box of the declared size, with the given brands after the header.
std::string ftyp(std::uint32_t declaredSize, const std::string& major, const std::string& minor,
                 const std::vector<std::string>& compatible) {
    // The size is written as given, not computed, so that rows can declare a wrong one. A true
    // size is 16 bytes for size, name, major brand and minor version, plus 4 per compatible brand:
    // one brand makes 20.
    std::string box = bigEndian32(declaredSize) + "ftyp" + major + minor;
    for (const std::string& brand : compatible) {
        box += brand;
    }
    return box;
}

const std::vector<Case>& mp4Cases() {
    const std::string minor = "\x00\x00\x02\x00"s;
    // The minor version sits between the brands but is not one, so mp41 there does not count. In
    // the row with a brand past the box, 24 bytes cover iso2 and avc1, and mp41 begins just after
    // them.
    static const std::vector<Case> cases = {
        {"major brand", ftyp(20, "mp42", minor, {"isom"}), "video/mp4"},
        {"compatible brand", ftyp(32, "isom", minor, {"isom", "iso2", "avc1", "mp41"}),
         "video/mp4"},
        {"box larger than the input", ftyp(64, "mp42", minor, {"isom"}), kBinary},
        {"box size not a multiple of four", ftyp(21, "mp42", minor, {"isom", "x"}), kBinary},
        {"no mp4 brand", ftyp(24, "qt  ", minor, {"qt  ", "isom"}), kBinary},
        {"mp4 only in the minor version", ftyp(20, "isom", "mp41", {"iso2"}), kBinary},
        {"mp4 brand past the box", ftyp(24, "isom", minor, {"iso2", "avc1", "mp41"}), kBinary},
        {"shorter than a box header",
         "\x00\x00\x00\x0B"
         "ftypmp4"s,
         kBinary},
        {"not an ftyp box", "\x00\x00\x00\x14moovmp42\x00\x00\x00\x00isom"s, kBinary},
    };
    return cases;
}

// An EBML header: the magic, its size, then version elements before the DocType.
const std::string kEbmlStart = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01"
                               "\x42\xF2\x81\x04\x42\xF3\x81\x08"s;
// Elements that follow the DocType, so that its value is not the end of the input.
const std::string kEbmlEnd = "\x42\x87\x81\x04\x42\x85\x81\x02"s;

const std::vector<Case>& webmCases() {
    // The bytes 42 82 name the DocType element and its size follows: 84 means 4, 86 means 6 with
    // two NUL bytes as padding, and 40 04 is the two-byte form of 4. In the row past byte 38, the
    // magic and 40 filler bytes put the element at offset 44.
    static const std::vector<Case> cases = {
        {"webm doctype", kEbmlStart + "\x42\x82\x84webm" + kEbmlEnd, "video/webm"},
        {"doctype padded with nul bytes", kEbmlStart + "\x42\x82\x86\x00\x00webm"s + kEbmlEnd,
         "video/webm"},
        {"two-byte size", kEbmlStart + "\x42\x82\x40\x04webm" + kEbmlEnd, "video/webm"},
        {"matroska doctype", kEbmlStart + "\x42\x82\x88matroska" + kEbmlEnd, kBinary},
        {"magic alone", "\x1A\x45\xDF\xA3\x00\x00\x00\x00\x00\x00\x00\x00"s, kBinary},
        {"doctype past byte 38",
         "\x1A\x45\xDF\xA3"s + std::string(40, '\xEC') + "\x42\x82\x84webm" + kEbmlEnd, kBinary},
        {"doctype cut short", kEbmlStart + "\x42\x82\x84we", kBinary},
    };
    return cases;
}

// Two MPEG audio frames: header, filler up to the frame length, then the next header.
std::string mp3Frames(const std::string& header, std::size_t secondAt) {
    // secondAt must be at least the header's length, or the unsigned subtraction wraps to a huge
    // count. With a 4-byte header and 417, the filler is 413 and the second header starts at 417.
    std::string out = header + std::string(secondAt - header.size(), '\0') + header;
    return out + std::string(16, '\0');
}

const std::vector<Case>& mp3Cases() {
    // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 144 * 128000 / 44100 = 417 bytes.
    const std::string mpeg1 = "\xFF\xFB\x90\x00"s;
    // A match needs a second header exactly where the first one's length says, so 416 fails for a
    // frame of 417. Free and bad bit rates give no length to step by. The last row is a valid 320
    // kbit/s frame, 144 * 320000 / 44100 = 1044 bytes, but its successor lies beyond the 512 bytes
    // examined.
    static const std::vector<Case> cases = {
        {"mpeg-1 layer iii", mp3Frames(mpeg1, 417), "audio/mpeg"},
        {"padding bit adds a byte", mp3Frames("\xFF\xFB\x92\x00"s, 418), "audio/mpeg"},
        // MPEG-2 Layer III, 64 kbit/s, 22.05 kHz: 72 * 64000 / 22050 = 208 bytes.
        {"mpeg-2 layer iii", mp3Frames("\xFF\xF3\x80\x64"s, 208), "audio/mpeg"},
        {"second header one byte early", mp3Frames(mpeg1, 416), kBinary},
        {"layer ii", mp3Frames("\xFF\xFD\x90\x00"s, 417), kBinary},
        {"bad bit rate", mp3Frames("\xFF\xFB\xF0\x00"s, 417), kBinary},
        {"free bit rate", mp3Frames("\xFF\xFB\x00\x00"s, 417), kBinary},
        {"reserved version", mp3Frames("\xFF\xEB\x90\x00"s, 417), kBinary},
        {"single frame", mpeg1 + std::string(100, '\0'), kBinary},
        {"second frame past 512 bytes", mp3Frames("\xFF\xFB\xE0\x00"s, 1044), kBinary},
    };
    return cases;
}

const std::vector<Case>& fontCases() {
    // The marker of embedded OpenType stands at offset 34, after bytes that are not checked. The
    // filler is a binary byte, so a misplaced marker gives the binary type.
    static const std::vector<Case> cases = {
        {"embedded opentype", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"eot marker misplaced", std::string(33, '\x01') + "LP", kBinary},
        {"eot wrong marker", std::string(34, '\x01') + "LQ", kBinary},
        {"truetype", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
        {"truetype wrong version", "\x00\x02\x00\x00\x00\x0A"s, kBinary},
        {"opentype", "OTTO\x00\x0A"s, "font/otf"},
        {"collection", "ttcf\x00\x01\x00\x00"s, "font/collection"},
        {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        {"woff3", "wOF3\x00\x01\x00\x00"s, kBinary},
    };
    return cases;
}

const std::vector<Case>& archiveCases() {
    // The third gzip byte is the compression method, and 8, deflate, is the one accepted.
    static const std::vector<Case> cases = {
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"gzip other method", "\x1F\x8B\x09\x00"s, kBinary},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"empty zip archive", "PK\x05\x06\x00\x00"s, kBinary},
        {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar 5 is not in the table", "Rar!\x1A\x07\x01\x00"s, kBinary},
    };
    return cases;
}

const std::vector<Case>& textCases() {
    // Escape is allowed in text, though its neighbours 1A and 1C are not. The last two rows fix
    // the window: after 511 letters the NUL is the last byte looked at, and after 512 it is
    // outside.
    static const std::vector<Case> cases = {
        {"empty", "", kText},
        {"ascii", "Hello, world!\n", kText},
        {"utf-8", "h\xC3\xA9llo w\xC3\xB6rld", kText},
        {"tab, line feed, form feed, carriage return, escape", "a\tb\nc\fd\re\x1B", kText},
        {"nul", "abc\x00"s, kBinary},
        {"backspace", "abc\x08", kBinary},
        {"vertical tab", "abc\x0B", kBinary},
        {"shift out", "abc\x0E", kBinary},
        {"substitute", "abc\x1A", kBinary},
        {"file separator", "abc\x1C", kBinary},
        {"unit separator", "abc\x1F", kBinary},
        {"binary byte as the 512th", std::string(511, 'a') + '\0', kBinary},
        {"bytes past 512 are ignored", std::string(512, 'a') + '\0', kText},
    };
    return cases;
}

TEST(SniffContentType, HtmlXmlPdfPostScript) {
    expectSniffs(documentCases());
}
TEST(SniffContentType, ByteOrderMarks) {
    expectSniffs(bomCases());
}
TEST(SniffContentType, Images) {
    expectSniffs(imageCases());
}
TEST(SniffContentType, AudioVideoPatterns) {
    expectSniffs(audioVideoCases());
}
TEST(SniffContentType, Mp4FtypBox) {
    expectSniffs(mp4Cases());
}
TEST(SniffContentType, WebmDocType) {
    expectSniffs(webmCases());
}
TEST(SniffContentType, Mp3FrameSyncWithoutId3) {
    expectSniffs(mp3Cases());
}
TEST(SniffContentType, Fonts) {
    expectSniffs(fontCases());
}
TEST(SniffContentType, Archives) {
    expectSniffs(archiveCases());
}
TEST(SniffContentType, TextOrBinary) {
    expectSniffs(textCases());
}

// Cut signatures are where a matcher would read past the end; a sanitizer build turns any such
// read into a failure here.
TEST(SniffContentType, TruncatedAndRandomInputsYieldAType) {
    std::vector<std::string> inputs;
    for (const auto* cases :
         {&documentCases(), &bomCases(), &imageCases(), &audioVideoCases(), &mp4Cases(),
          &webmCases(), &mp3Cases(), &fontCases(), &archiveCases(), &textCases()}) {
        for (const Case& c : *cases) {
            // The bound includes the full size, so a row contributes its empty prefix, all the
            // cuts between and the whole input.
            for (std::size_t n = 0; n <= c.input.size(); ++n) {
                inputs.push_back(c.input.substr(0, n));
            }
        }
    }
    // The fixed seed repeats the same inputs from run to run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Drawn as int because the standard does not allow character types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        // Lengths cycle from 0 to 599, which covers the empty input and goes past the 512 bytes
        // examined.
        std::string random(static_cast<std::size_t>(i % 600), '\0');
        for (char& c : random) {
            c = static_cast<char>(byte(rng));
        }
        inputs.push_back(std::move(random));
    }
    for (const std::string& input : inputs) {
        // The right type of random bytes is not known, so having one at all is what is checked.
        EXPECT_FALSE(SniffContentType(input).empty());
    }
}

} // namespace
} // namespace velmora::platform
