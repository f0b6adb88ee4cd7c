#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// How a service counts the length of a text: Discord in code points, Telegram in UTF-16 code
// units (a character beyond U+FFFF counts twice).
enum class TextMeasure { CodePoints, Utf16Units };

// Length of text in the given measure; an ill-formed UTF-8 byte counts as one character.
std::size_t TextLength(std::string_view text, TextMeasure measure);

// Where SplitText makes its first cut in a text longer than limit: the piece is text[0, End),
// the rest starts at Resume (past a line break or space dropped at the cut).
struct TextCut {
    std::size_t End;
    std::size_t Resume;
};
TextCut CutText(std::string_view text, std::size_t limit, TextMeasure measure,
                std::size_t keepWhole = 0);

// Splits text into pieces of at most limit (in measure), each cut at the last line break
// within the limit, else the last space, else the last code point boundary that does not
// break an emoji sequence (ZWJ, variation selector, skin tone, keycap, flag pair), else the
// last code point boundary. The line break or space at a cut is dropped; nothing else is lost
// or repeated, and no cut falls inside a UTF-8 sequence. The first keepWhole bytes (a
// "[TG] name: " head) are not cut unless nothing else fits. A piece of white space alone is
// left out (no service posts one). A text within the limit comes back as the only piece, an
// empty one included.
// A text that would need more than maxPieces comes back whole, for the service to refuse:
// no message either service carries comes near it, and it must not turn into a flood of posts.
std::vector<std::string> SplitText(std::string_view text, std::size_t limit, TextMeasure measure,
                                   std::size_t keepWhole = 0, std::size_t maxPieces = SIZE_MAX);

} // namespace velmora
