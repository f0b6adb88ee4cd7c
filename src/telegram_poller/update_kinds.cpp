/*
 * Lists the keys of a raw update other than its id, in sorted order, or a single marker word when
 * there are none to list.
 */
#include "src/telegram_poller/update_kinds.h"

#include "platform/telegram/telegram_json.h"

#include <algorithm>
#include <utility>

namespace velmora {

std::vector<std::string> detectTelegramUpdateKinds(std::string_view raw) {
    Result<std::vector<std::string>> keys = platform::ObjectKeys(raw);
    if (!keys) {
        return {"unmarshal_error"};
    }
    std::vector<std::string> kinds;
    for (std::string& key : *keys) {
        if (key != "update_id") {
            // The key list is local and not read again, so its strings can be moved out.
            kinds.push_back(std::move(key));
        }
    }
    if (kinds.empty()) {
        return {"none"};
    }
    // std::string compares its chars as unsigned, which is byte order.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

} // namespace velmora
