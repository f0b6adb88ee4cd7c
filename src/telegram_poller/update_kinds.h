#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Which kinds a raw update holds, for the poller's diagnostic line: its keys other than
// "update_id" in ascending byte order (a key whose value is null still counts), ["none"] when
// there are none (or for the literal null), ["unmarshal_error"] when raw is not a JSON object.
std::vector<std::string> detectTelegramUpdateKinds(std::string_view raw);

} // namespace velmora
