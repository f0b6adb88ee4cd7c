#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at the start of input. Returns the code point and the bytes it
// used; an ill-formed sequence (overlong, surrogate, above U+10FFFF, truncated) yields
// kReplacementChar with a length of 1. Empty input yields kReplacementChar with a length of 0.
struct Decoded {
    char32_t codePoint;
    std::size_t length;
    bool valid;
};
Decoded DecodeUtf8(std::string_view input);
void AppendUtf8(std::string& out, char32_t codePoint);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t codePoint);

// Removes leading and trailing Unicode white space. Invalid UTF-8 is kept as it is.
std::string TrimSpace(std::string_view input);

// Printable: Unicode categories L, M, N, P, S, and the ASCII space.
bool IsPrintable(char32_t codePoint);

// A name as one line: control characters (U+0000..U+001F, U+007F..U+009F) and the line and
// paragraph separators U+2028 and U+2029 become spaces, so a name can never start a line of
// its own in a post or a log. Invalid UTF-8 is kept as it is.
std::string NameAsOneLine(std::string_view name);

// The %q form: a double-quoted string in which ", \ and non-printable characters are escaped
// (\a \b \f \n \r \t \v, \xNN below U+0080, \uNNNN, \UNNNNNNNN; invalid bytes as \xNN) and
// printable non-ASCII characters stay as they are.
std::string Quote(std::string_view input);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int HexValue(char c);

// "true" or "false", the %t form.
inline std::string_view BoolText(bool value) {
    return value ? "true" : "false";
}

} // namespace velmora::text
