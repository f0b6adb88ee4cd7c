#include "src/relay/relay.h"

#include <fmt/core.h>

namespace velmora {

std::string discordDescription(std::string_view what, const std::string& messageID,
                               const std::string& sender) {
    return fmt::format("{}Discord message {}{}from {}", what, messageID,
                       messageID.empty() ? "" : " ", sender);
}

const std::string& descriptionOf(const Relay& relay) {
    return std::visit([](const auto& r) -> const std::string& { return r.Description; }, relay);
}

} // namespace velmora
