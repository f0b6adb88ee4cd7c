#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform {

// Splitting of JSON text without building a tree, so one element nested beyond the decoder's
// depth limit fails alone instead of taking its whole batch down. Nested values are checked
// only for balanced brackets and terminated strings; callers decode each piece themselves.

// The texts of a JSON array's elements, in order.
Result<std::vector<std::string_view>> SplitJsonArray(std::string_view text);
// The same, failing as soon as the array turns out to hold more than maxElements, so a hostile
// array of millions costs no more than its text.
Result<std::vector<std::string_view>> SplitJsonArray(std::string_view text,
                                                     std::size_t maxElements);

// The members of a JSON object: the decoded key and the value's text, in order.
Result<std::vector<std::pair<std::string, std::string_view>>>
SplitJsonObject(std::string_view text);

// True when the text is the literal null (surrounding white space allowed).
bool IsJsonNull(std::string_view text);

// Replaces each \u escape of an unpaired UTF-16 surrogate inside strings by \ufffd, as other
// decoders do; the JSON library refuses them outright.
std::string ReplaceLoneSurrogates(std::string_view text);

} // namespace velmora::platform
