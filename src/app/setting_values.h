#pragma once

#include "platform/base/result.h"

#include <optional>
#include <string_view>

namespace velmora {

// The rules for one value, shared by a setting and a route's option of the same kind.

// true, yes, on, 1 / false, no, off, 0, in any case; nothing for anything else.
std::optional<bool> parseFlagValue(std::string_view value);

// A trigger reaction some reaction can match: an emoji, or custom_emoji:<id>. The error says what
// is expected, as "expected ..." completes it.
Error checkTriggerValue(std::string_view value);

} // namespace velmora
