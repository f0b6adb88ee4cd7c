/*
 * Formats a setting's default and range as display text.
 */
#include "src/app/settings_table.h"

#include <fmt/core.h>

namespace velmora {

std::string_view shownDefault(const SettingDefinition& definition) {
    // Comes first because tokens have an empty Default too.
    if (definition.Kind == SettingKind::Token)
        return "(required)";
    if (definition.Default.empty())
        return "empty";
    return definition.Default;
}

std::string rangeText(const SettingDefinition& definition) {
    // Other kinds leave both bounds at 0, which would print "0 to 0".
    if (definition.Kind != SettingKind::Number)
        return {};
    return fmt::format("{} to {}", definition.Min, definition.Max);
}

} // namespace velmora
