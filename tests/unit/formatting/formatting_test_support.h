#pragma once

#include "src/formatting/formatted_text.h"

#include <map>
#include <string>
#include <vector>

namespace velmora::testsupport {

inline platform::telegramMessageEntity entity(std::string type, std::int64_t offset,
                                              std::int64_t length, std::string extra = "") {
    platform::telegramMessageEntity e;
    e.Type = std::move(type);
    e.Offset = offset;
    e.Length = length;
    (e.Type == "pre" ? e.Language : e.Url) = std::move(extra);
    return e;
}

// Entities as "type@offset+length", url or language after a space, in their order.
inline std::string describe(const std::vector<platform::telegramMessageEntity>& entities) {
    std::string out;
    for (const auto& e : entities) {
        if (!out.empty())
            out += ", ";
        out += e.Type + "@" + std::to_string(e.Offset) + "+" + std::to_string(e.Length);
        if (!e.Url.empty())
            out += " " + e.Url;
        if (!e.Language.empty())
            out += " " + e.Language;
    }
    return out;
}

// Which styles cover each UTF-16 unit: two entity lists that style the same units alike are
// equal here, however they are cut into stretches.
inline std::vector<std::map<std::string, std::string>> coverage(const FormattedText& text,
                                                                std::size_t units) {
    std::vector<std::map<std::string, std::string>> styles(units);
    for (const auto& e : text.Entities) {
        for (std::int64_t u = e.Offset; u < e.Offset + e.Length && u < std::int64_t(units); ++u)
            styles[std::size_t(u)][e.Type] = e.Url + e.Language;
    }
    return styles;
}

} // namespace velmora::testsupport
