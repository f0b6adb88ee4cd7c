/*
 * Packs a list of texts into one and reads it back by length, so the content needs no escaping:
 * "ab", "" and "c:d" become "2:ab0:3:c:d".
 */
#include "src/delivery/field_pack.h"

#include <charconv>

namespace velmora {

std::string packFields(const std::vector<std::string>& fields) {
    std::string packed;
    for (const std::string& field : fields) {
        packed += std::to_string(field.size());
        packed += ':';
        packed += field;
    }
    return packed;
}

std::optional<std::vector<std::string>> unpackFields(std::string_view packed) {
    std::vector<std::string> fields;
    // Empty input gives an empty list, not a failure.
    while (!packed.empty()) {
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(packed.data(), packed.data() + packed.size(), length);
        // The end is tested before the colon is read; a missing, negative or overflowing length is
        // rejected as well.
        if (ec != std::errc() || end == packed.data() + packed.size() || *end != ':')
            return std::nullopt;
        packed.remove_prefix(static_cast<std::size_t>(end - packed.data()) + 1);
        if (length > packed.size())
            return std::nullopt;
        fields.emplace_back(packed.substr(0, length));
        packed.remove_prefix(length);
    }
    return fields;
}

} // namespace velmora
