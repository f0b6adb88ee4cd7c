#pragma once

#include "src/message_map/message_map.h"

#include <optional>
#include <string>

namespace velmora {

// What an edit of the message relayed from `source` changes: its mapping, or nothing (with the
// line "<description> skipped: it is not in the message map") when the map is off, does not know
// it, knows it only as a copy, or holds no copy of it.
std::optional<MessageMapping> editTarget(const MessageMap* map, const std::string& source,
                                         const std::string& description);

} // namespace velmora
