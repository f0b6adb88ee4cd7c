#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A list of texts as one text and back, each field as its decimal length, ":" and its bytes,
// so that any byte may occur in a field. What the state file keeps of a relay or a media item.
std::string packFields(const std::vector<std::string>& fields);
// Nothing when the text is not such a list.
std::optional<std::vector<std::string>> unpackFields(std::string_view packed);

} // namespace velmora
