#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace velmora {

// The display name of a media URL: the last element of its decoded path, trailing slashes
// ignored, query and fragment left out; "file" when that element is empty, "/" or ".". Fails
// for a URL that cannot be parsed (control characters, a malformed percent escape).
Result<std::string> mediaDisplayName(std::string_view url);

// The suffix of name from its last "." (dot included), empty when there is none.
std::string mediaExtension(std::string_view name);

} // namespace velmora
