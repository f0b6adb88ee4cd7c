#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::platform {

// A value of a TOML key as the settings read it: an integer, a string, a boolean, or the name of
// any other kind (a float, an array, a table, a date) for the error that refuses it.
struct TomlOther {
    std::string TypeName;
    bool operator==(const TomlOther&) const = default;
};
using TomlValue = std::variant<std::int64_t, std::string, bool, TomlOther>;

struct TomlEntry {
    std::string Key;
    TomlValue Value;
    int Line = 0; // 1-based, of the key
};

// One table of an array of tables ([[name]]), its keys in the order written.
struct TomlTable {
    int Line = 0; // of its [[name]] header
    std::vector<TomlEntry> Entries;
};

// Parses a TOML document that holds only tables of the array `arrayName` ([[arrayName]]) and
// returns them in the order written. The error names the line: a document that does not parse
// ("line 3: ..."), a key outside the array, or `arrayName` given as anything but tables.
// Safe to call from several threads.
Result<std::vector<TomlTable>> ParseTomlTables(std::string_view text, std::string_view arrayName);

} // namespace velmora::platform
