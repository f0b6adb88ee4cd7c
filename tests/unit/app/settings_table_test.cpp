/*
 * Holds the places where settings are documented, the README table, the help text and the example
 * env file, to the entries of kSettings. Each test cuts its document into names, defaults and
 * ranges and compares them with the definition and with what shownDefault and rangeText give for
 * it. The two files are read at run time from below VELMORA_SOURCE_DIR. One that can't be opened
 * reads as empty text, so it shows up as a failed count and not as an I/O error.
 */
#include "src/app/command_line.h"
#include "src/app/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

std::string sourceFile(const std::string& path) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string withoutBackticks(std::string cell) {
    std::erase(cell, '`');
    return cell;
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(' ');
    // A cell of spaces only has no first character to start from, and substr would throw on npos.
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

struct ReadmeRow {
    std::string Name;
    std::string Default;
    std::string Effect;
};

// The rows of the table under "## Configuration" (the one whose first column is Variable).
std::vector<ReadmeRow> readmeConfigurationTable() {
    std::string readme = sourceFile("README.md");
    auto section = readme.find("\n## Configuration\n");
    auto table = readme.find("\n| Variable |", section);
    if (section == std::string::npos || table == std::string::npos)
        return {};
    // The match starts at the line feed before the header, so one is added to begin with the
    // header itself.
    std::istringstream lines(readme.substr(table + 1));
    std::string line;
    std::getline(lines, line); // header
    std::getline(lines, line); // |---|
    std::vector<ReadmeRow> rows;
    while (std::getline(lines, line) && line.starts_with('|')) {
        std::vector<std::string> cells;
        // The leading bar is dropped so that the first cell isn't empty: "| `A` | 1 | x |" gives
        // A, 1 and x.
        std::istringstream cellStream(line.substr(1));
        std::string cell;
        while (std::getline(cellStream, cell, '|'))
            cells.push_back(trimmed(cell));
        // A row of fewer than three cells ends the reading; the caller then sees too few rows.
        if (cells.size() < 3)
            return rows;
        rows.push_back({withoutBackticks(cells[0]), withoutBackticks(cells[1]), cells[2]});
    }
    return rows;
}

TEST(SettingsTable, ReadmeTableListsEverySettingWithItsDefaultAndRange) {
    auto rows = readmeConfigurationTable();
    // The sizes must match before the loop, which uses the row number as an index into kSettings.
    // Rows are compared by position, so the README has to keep the order of kSettings.
    ASSERT_EQ(rows.size(), kSettings.size()) << "README.md: the configuration table";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SettingDefinition& definition = *kSettings[i];
        EXPECT_EQ(rows[i].Name, definition.Name) << "row " << i + 1;
        EXPECT_EQ(rows[i].Default, shownDefault(definition)) << definition.Name;
        if (std::string range = rangeText(definition); !range.empty()) {
            EXPECT_NE(rows[i].Effect.find(range), std::string::npos)
                << definition.Name << ": the README should state " << range;
        }
    }
}

TEST(SettingsTable, HelpShowsEachSettingWithItsDefaultAndRange) {
    const std::string help = helpText();
    for (const SettingDefinition* definition : kSettings) {
        // The line feed and the indent tie the match to a whole heading line, so a name mentioned
        // inside another help text isn't taken for it.
        std::string heading = "\n  " + std::string(definition->Name) + " [" +
                              std::string(shownDefault(*definition)) + "]\n      ";
        auto at = help.find(heading);
        ASSERT_NE(at, std::string::npos) << definition->Name;
        std::string line = help.substr(at + heading.size());
        line = line.substr(0, line.find('\n'));
        std::string range = rangeText(*definition);
        EXPECT_EQ(line, std::string(definition->Help) + (range.empty() ? "" : " (" + range + ")"));
    }
}

// The example env file may leave a setting empty or give an example for one whose default is
// empty; a value shown for any other is its default.
TEST(SettingsTable, ExampleEnvFileShowsTheDefaults) {
    std::map<std::string, const SettingDefinition*> byName;
    for (const SettingDefinition* definition : kSettings) {
        // One definition may hold several names separated by commas; each leads to the same
        // definition.
        std::istringstream names{std::string(definition->Name)};
        std::string name;
        while (std::getline(names, name, ','))
            byName[trimmed(name)] = definition;
    }
    std::istringstream lines(sourceFile("packaging/velmora.env"));
    std::string line;
    int settings = 0;
    while (std::getline(lines, line)) {
        // A setting that is commented out, such as "#NAME=value", is checked like an active one.
        if (line.starts_with('#'))
            line.erase(0, 1);
        auto equals = line.find('=');
        // A space before the equals sign marks prose: "# Use A=1" starts with a space once its #
        // is gone.
        if (line.empty() || equals == std::string::npos || line.find(' ') < equals)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        auto known = byName.find(name);
        ASSERT_NE(known, byName.end()) << "packaging/velmora.env: unknown setting " << name;
        ++settings;
        const SettingDefinition& definition = *known->second;
        if (value.empty() || definition.Default.empty() || definition.Kind == SettingKind::Platform)
            continue;
        EXPECT_EQ(value, definition.Default) << "packaging/velmora.env: " << name;
    }
    // Without a lower bound, a file in which no setting was recognised would pass.
    EXPECT_GE(settings, 10);
}

} // namespace
} // namespace velmora
