#include "src/relay/edit_target.h"

#include "platform/base/log.h"

namespace velmora {

std::optional<MessageMapping> editTarget(const MessageMap* map, const std::string& source,
                                         const std::string& description) {
    auto found = map ? map->Lookup(source) : std::nullopt;
    if (!found || found->AsCopy || found->Mapping.Copies.empty()) {
        log::Logf("[Bridge] {} skipped: it is not in the message map", description);
        return std::nullopt;
    }
    return std::move(found->Mapping);
}

} // namespace velmora
