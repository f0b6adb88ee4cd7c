#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace velmora::testsupport {

// A parameterised test's name from its case's description ("a member overwrite is ignored" ->
// "AMemberOverwriteIsIgnored"): the same on every run, where GoogleTest's default is the index
// and its printout of a case a dump of its bytes (pointers included).
inline std::string CaseName(std::string_view description) {
    std::string name;
    bool wordStart = true;
    for (unsigned char c : description) {
        if (!std::isalnum(c)) {
            wordStart = true;
            continue;
        }
        name += static_cast<char>(wordStart ? std::toupper(c) : c);
        wordStart = false;
    }
    return name.empty() ? "Unnamed" : name;
}

} // namespace velmora::testsupport
