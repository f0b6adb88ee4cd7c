#pragma once

#include "src/relay/relay.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A relay as the state file keeps it (its outbox row's payload): the kind, then its fields by
// name, so a field added later reads as absent from an older row.
std::string encodeRelay(const Relay& relay);
// The rows of this build and those of earlier ones (a list of fields by position, its kind a
// letter); nothing when the text is no relay.
std::optional<Relay> decodeRelay(std::string_view payload);

} // namespace velmora
