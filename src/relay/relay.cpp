#include "src/relay/relay.h"

namespace velmora {

const std::string& descriptionOf(const Relay& relay) {
    return std::visit([](const auto& r) -> const std::string& { return r.Description; }, relay);
}

} // namespace velmora
