#pragma once

#include "src/delivery/text_split.h"
#include "src/formatting/formatted_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// SplitText's pieces of text.Text, each with the entities that fall in it: an entity crossing a
// cut becomes one per piece, offsets counted from each piece's start.
std::vector<FormattedText> SplitFormatted(const FormattedText& text, std::size_t limit,
                                          TextMeasure measure, std::size_t keepWhole = 0,
                                          std::size_t maxPieces = SIZE_MAX);

// SplitText for Discord markdown (counted in code points): a text within the limit comes back
// as it is; a longer one is cut where SplitText would cut the text it shows, and every style
// open at a cut is closed at the end of its piece and opened again in the next, so no piece
// starts or ends inside a marker. The first keepWhole bytes (the "[TG] name: " head) stay as
// they are. More than maxPieces: the text whole, as SplitText does.
std::vector<std::string> SplitMarkdown(std::string_view markdown, std::size_t limit,
                                       std::size_t keepWhole = 0, std::size_t maxPieces = SIZE_MAX);

} // namespace velmora
