#include "platform/config/toml_tables.h"

// toml++ compiled here alone, without exceptions: its parse errors come back as values. Debian
// also ships it as a shared library, which would load a second C++ runtime beside the one the
// release build links in.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <fmt/core.h>

#include <algorithm>

namespace velmora::platform {
namespace {

int lineOf(const toml::source_region& source) {
    return static_cast<int>(source.begin.line);
}

std::string typeName(toml::node_type type) {
    switch (type) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        return "a date or time";
    default:
        return "a value of another kind";
    }
}

TomlValue valueOf(const toml::node& node) {
    if (const auto* integer = node.as_integer())
        return integer->get();
    if (const auto* string = node.as_string())
        return string->get();
    if (const auto* boolean = node.as_boolean())
        return boolean->get();
    return TomlOther{typeName(node.type())};
}

} // namespace

Result<std::vector<TomlTable>> ParseTomlTables(std::string_view text, std::string_view arrayName) {
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        return Error::Fail(
            fmt::format("line {}: {}", lineOf(error.source()), std::string(error.description())));
    }
    std::vector<TomlTable> tables;
    for (auto&& [key, node] : parsed.table()) {
        if (key.str() != arrayName) {
            return Error::Fail(fmt::format("line {}: unknown key \"{}\"; expected [[{}]] tables",
                                           lineOf(key.source()), std::string(key.str()),
                                           arrayName));
        }
        const toml::array* array = node.as_array();
        if (!array || !array->is_array_of_tables()) {
            return Error::Fail(fmt::format("line {}: {} is not an array of tables; write each as "
                                           "[[{}]]",
                                           lineOf(key.source()), arrayName, arrayName));
        }
        for (const toml::node& element : *array) {
            const toml::table& table = *element.as_table();
            TomlTable out;
            out.Line = lineOf(table.source());
            for (auto&& [entryKey, value] : table) {
                out.Entries.push_back(
                    {std::string(entryKey.str()), valueOf(value), lineOf(entryKey.source())});
            }
            // toml++ keeps a table's keys sorted; the errors read better in the order written.
            std::ranges::stable_sort(out.Entries, {}, &TomlEntry::Line);
            tables.push_back(std::move(out));
        }
    }
    return tables;
}

} // namespace velmora::platform
