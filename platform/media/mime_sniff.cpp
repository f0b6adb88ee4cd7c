#include "platform/media/mime_sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::platform {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kMaxHead = 512;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kMpeg = "audio/mpeg";

std::uint8_t byteAt(std::string_view input, std::size_t index) {
    return static_cast<std::uint8_t>(input[index]);
}

bool isWhitespaceByte(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isTagTerminatingByte(std::uint8_t b) {
    return b == 0x20 || b == 0x3E;
}

bool isBinaryDataByte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::size_t skipWhitespace(std::string_view input) {
    std::size_t s = 0;
    while (s < input.size() && isWhitespaceByte(byteAt(input, s))) {
        ++s;
    }
    return s;
}

// One row of the standard's tables: a byte pattern, its mask (0xFF significant, 0x00 ignored)
// and whether leading whitespace bytes are skipped first. An empty mask means all 0xFF.
struct Signature {
    std::string_view pattern;
    std::string_view mask;
    bool skipsWhitespace;
    std::string_view type;
};

bool matchesSignature(std::string_view input, const Signature& sig) {
    if (input.size() < sig.pattern.size()) {
        return false;
    }
    const std::size_t s = sig.skipsWhitespace ? skipWhitespace(input) : 0;
    if (input.size() - s < sig.pattern.size()) {
        return false;
    }
    for (std::size_t p = 0; p < sig.pattern.size(); ++p) {
        const std::uint8_t mask = sig.mask.empty() ? 0xFF : byteAt(sig.mask, p);
        if ((byteAt(input, s + p) & mask) != byteAt(sig.pattern, p)) {
            return false;
        }
    }
    return true;
}

// The HTML rows: after leading whitespace, the tag (letters in any case), then a
// tag-terminating byte.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool matchesHtmlTag(std::string_view input, std::string_view tag) {
    const std::size_t s = skipWhitespace(input);
    if (input.size() - s < tag.size() + 1) {
        return false;
    }
    for (std::size_t p = 0; p < tag.size(); ++p) {
        const std::uint8_t want = byteAt(tag, p);
        const bool letter = want >= 'A' && want <= 'Z';
        const std::uint8_t got = byteAt(input, s + p);
        // 0xDF folds an ASCII lower-case letter onto its upper-case form, as the mask does.
        if ((letter ? (got & 0xDF) : got) != want) {
            return false;
        }
    }
    return isTagTerminatingByte(byteAt(input, s + tag.size()));
}

// Rows checked before images: XML and PDF (scriptable), then PostScript and the BOMs. The BOM
// rows need four bytes; shorter inputs fall through to the text check.
constexpr std::array<Signature, 6> kDocumentSignatures = {{
    {"<?xml"sv, ""sv, true, kXml},
    {"%PDF-"sv, ""sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kText},
}};

constexpr std::array<Signature, 8> kImageSignatures = {{
    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"},
    {"BM"sv, ""sv, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"},
}};

// The literals are split where a hex escape would otherwise swallow the next letter.
constexpr std::array<Signature, 6> kAudioVideoSignatures = {{
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, ""sv, false, kMpeg},
    {"OggS\x00"sv, ""sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
}};

constexpr std::array<Signature, 6> kFontSignatures = {{
    // Embedded OpenType: 34 bytes of anything, then "LP".
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"},
    {"OTTO"sv, ""sv, false, "font/otf"},
    {"ttcf"sv, ""sv, false, "font/collection"},
    {"wOFF"sv, ""sv, false, "font/woff"},
    {"wOF2"sv, ""sv, false, "font/woff2"},
}};

constexpr std::array<Signature, 3> kArchiveSignatures = {{
    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"},
}};

template <std::size_t N> constexpr bool masksFit(const std::array<Signature, N>& table) {
    for (const Signature& sig : table) {
        if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) {
            return false;
        }
    }
    return true;
}
static_assert(masksFit(kDocumentSignatures) && masksFit(kImageSignatures) &&
              masksFit(kAudioVideoSignatures) && masksFit(kFontSignatures) &&
              masksFit(kArchiveSignatures));
static_assert(kFontSignatures[0].pattern.size() == 36);

template <std::size_t N>
std::string_view firstMatch(std::string_view input, const std::array<Signature, N>& table) {
    for (const Signature& sig : table) {
        if (matchesSignature(input, sig)) {
            return sig.type;
        }
    }
    return {};
}

std::uint32_t readBigEndian32(std::string_view input, std::size_t offset) {
    return (std::uint32_t{byteAt(input, offset)} << 24) |
           (std::uint32_t{byteAt(input, offset + 1)} << 16) |
           (std::uint32_t{byteAt(input, offset + 2)} << 8) |
           std::uint32_t{byteAt(input, offset + 3)};
}

// An ISO base media file starting with an "ftyp" box whose major or a compatible brand begins
// with "mp4".
bool matchesMp4(std::string_view input) {
    const std::size_t length = input.size();
    if (length < 12) {
        return false;
    }
    const std::size_t boxSize = readBigEndian32(input, 0);
    if (length < boxSize || boxSize % 4 != 0) {
        return false;
    }
    if (input.substr(4, 4) != "ftyp") {
        return false;
    }
    if (input.substr(8, 3) == "mp4") {
        return true;
    }
    // Bytes 12..15 are the major brand's version; compatible brands follow, four bytes each.
    for (std::size_t bytesRead = 16; bytesRead < boxSize; bytesRead += 4) {
        if (input.substr(bytesRead, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Length in bytes of the EBML variable-size integer whose first byte is b: one more than its
// leading zero bits, at most 8.
std::size_t vintSize(std::uint8_t b, std::size_t length) {
    std::uint8_t mask = 0x80;
    std::size_t size = 1;
    while (size < 8 && size < length && (b & mask) == 0) {
        mask = static_cast<std::uint8_t>(mask >> 1);
        ++size;
    }
    return size;
}

// "webm" at offset, possibly preceded by 0x00 padding bytes.
bool matchesPaddedWebm(std::string_view input, std::size_t offset) {
    while (offset < input.size() && input[offset] == '\0') {
        ++offset;
    }
    return input.substr(offset, 4) == "webm";
}

// An EBML header whose DocType element (ID 0x42 0x82), within the first 38 bytes, says "webm".
bool matchesWebm(std::string_view input) {
    const std::size_t length = input.size();
    if (length < 4 || input.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) {
        return false;
    }
    for (std::size_t iter = 4; iter < length && iter < 38; ++iter) {
        if (iter + 1 >= length || byteAt(input, iter) != 0x42 || byteAt(input, iter + 1) != 0x82) {
            continue;
        }
        iter += 2;
        if (iter >= length) {
            return false;
        }
        iter += vintSize(byteAt(input, iter), length);
        // The DocType's value must fit in what was read.
        if (iter + 4 > length) {
            return false;
        }
        if (matchesPaddedWebm(input, iter)) {
            return true;
        }
    }
    return false;
}

// MPEG audio frame headers. The standard's prose for these steps has known slips (operator
// precedence, "and" for "or", swapped rate tables); this follows the MPEG audio header layout
// it describes: 11 sync bits, Layer III only, and the real frame length.
constexpr std::array<std::uint32_t, 15> kMpeg1Layer3Rates = {
    0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
    112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr std::array<std::uint32_t, 15> kMpeg2Layer3Rates = {0,     8000,   16000,  24000,  32000,
                                                             40000, 48000,  56000,  64000,  80000,
                                                             96000, 112000, 128000, 144000, 160000};
constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};

bool matchesMp3Header(std::string_view input, std::size_t s) {
    if (s > input.size() || input.size() - s < 4) {
        return false;
    }
    if (byteAt(input, s) != 0xFF || (byteAt(input, s + 1) & 0xE0) != 0xE0) {
        return false;
    }
    const unsigned layer = (byteAt(input, s + 1) & 0x06u) >> 1;
    const unsigned bitRate = (byteAt(input, s + 2) & 0xF0u) >> 4;
    const unsigned sampleRate = (byteAt(input, s + 2) & 0x0Cu) >> 2;
    // Layer bits 01 are Layer III.
    return layer == 1 && bitRate != 15 && sampleRate != 3;
}

// Length of the frame whose header matchesMp3Header accepted at s; 0 for a reserved version.
std::size_t mp3FrameSize(std::string_view input, std::size_t s) {
    const unsigned version = (byteAt(input, s + 1) & 0x18u) >> 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    if (version == 1) {
        return 0;
    }
    const unsigned bitRateIndex = (byteAt(input, s + 2) & 0xF0u) >> 4;
    const unsigned sampleRateIndex = (byteAt(input, s + 2) & 0x0Cu) >> 2;
    const bool mpeg1 = version == 3;
    const std::uint32_t bitRate =
        mpeg1 ? kMpeg1Layer3Rates[bitRateIndex] : kMpeg2Layer3Rates[bitRateIndex];
    std::uint32_t sampleRate = kSampleRates[sampleRateIndex];
    if (version == 2) {
        sampleRate /= 2;
    } else if (version == 0) {
        sampleRate /= 4;
    }
    const std::uint32_t scale = mpeg1 ? 144 : 72;
    std::size_t size = scale * bitRate / sampleRate;
    if ((byteAt(input, s + 2) & 0x02) != 0) {
        ++size;
    }
    return size;
}

// A frame header at the start and another exactly one frame later.
bool matchesMp3WithoutId3(std::string_view input) {
    if (!matchesMp3Header(input, 0)) {
        return false;
    }
    const std::size_t skipped = mp3FrameSize(input, 0);
    if (skipped < 4 || skipped > input.size()) {
        return false;
    }
    return matchesMp3Header(input, skipped);
}

std::string_view audioVideoType(std::string_view input) {
    if (std::string_view type = firstMatch(input, kAudioVideoSignatures); !type.empty()) {
        return type;
    }
    if (matchesMp4(input)) {
        return "video/mp4";
    }
    if (matchesWebm(input)) {
        return "video/webm";
    }
    if (matchesMp3WithoutId3(input)) {
        return kMpeg;
    }
    return {};
}

std::string_view htmlType(std::string_view input) {
    for (std::string_view tag : kHtmlTags) {
        if (matchesHtmlTag(input, tag)) {
            return kHtml;
        }
    }
    return {};
}

std::string_view documentType(std::string_view input) {
    return firstMatch(input, kDocumentSignatures);
}
std::string_view imageType(std::string_view input) {
    return firstMatch(input, kImageSignatures);
}
std::string_view fontType(std::string_view input) {
    return firstMatch(input, kFontSignatures);
}
std::string_view archiveType(std::string_view input) {
    return firstMatch(input, kArchiveSignatures);
}

// The families in the order the standard tries them; fonts are sniffed too, before archives.
constexpr std::array<std::string_view (*)(std::string_view), 6> kFamilies = {
    htmlType, documentType, imageType, audioVideoType, fontType, archiveType};

std::string_view sniff(std::string_view input) {
    for (auto family : kFamilies) {
        if (std::string_view type = family(input); !type.empty()) {
            return type;
        }
    }
    for (char c : input) {
        if (isBinaryDataByte(static_cast<std::uint8_t>(c))) {
            return kBinary;
        }
    }
    return kText;
}

} // namespace

std::string SniffContentType(std::string_view head) {
    return std::string(sniff(head.substr(0, kMaxHead)));
}

} // namespace velmora::platform
