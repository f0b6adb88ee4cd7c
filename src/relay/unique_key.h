#pragma once

#include <string>
#include <string_view>

namespace velmora {

// A source key for an event without an id of its own (a change, a reaction, a message without
// an id): "<what>:<time>:<count>", so each is its own relay and never taken for another.
std::string uniqueKey(std::string_view what);

} // namespace velmora
