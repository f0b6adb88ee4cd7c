#include "platform/base/json_scan.h"

#include "platform/base/text.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/core.h>

#include <limits>
#include <optional>

namespace velmora::platform {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at]))
        ++at;
    return at;
}

// Index just past the string that starts at text[at] == '"'.
std::optional<std::size_t> skipString(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        } else if (static_cast<unsigned char>(text[at]) < 0x20) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Index just past the value starting at text[at]; iterative, so any depth is fine.
Result<std::size_t> skipValue(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return Error::Fail("unexpected end of JSON input");
    char first = text[at];
    if (first == '"') {
        auto end = skipString(text, at);
        if (!end)
            return Error::Fail("unterminated string");
        return *end;
    }
    if (first != '{' && first != '[') {
        std::size_t end = at;
        while (end < text.size() && !isSpace(text[end]) && text[end] != ',' && text[end] != ']' &&
               text[end] != '}' && text[end] != ':') {
            ++end;
        }
        if (end == at)
            return Error::Fail("invalid character in JSON");
        return end;
    }
    std::string open; // the brackets still open, innermost last
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            auto end = skipString(text, at);
            if (!end)
                return Error::Fail("unterminated string");
            at = *end - 1;
        } else if (c == '{' || c == '[') {
            open.push_back(c);
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back() != (c == '}' ? '{' : '[')) {
                return Error::Fail("mismatched brackets");
            }
            open.pop_back();
            if (open.empty())
                return at + 1;
        }
    }
    return Error::Fail("unexpected end of JSON input");
}

// Walks "open value (, value)* close" at the top level, calling each(valueStart) which returns
// the index past what it consumed.
template <typename Each>
Error walkTopLevel(std::string_view text, char openChar, char closeChar, Each each) {
    std::size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != openChar) {
        return Error::Fail(openChar == '[' ? "not a JSON array" : "not a JSON object");
    }
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == closeChar) {
        at = skipSpace(text, at + 1);
        return at == text.size() ? Error() : Error::Fail("text after the JSON value");
    }
    for (;;) {
        auto next = each(at);
        if (!next)
            return next.error();
        at = skipSpace(text, *next);
        if (at >= text.size())
            return Error::Fail("unexpected end of JSON input");
        if (text[at] == closeChar)
            break;
        if (text[at] != ',')
            return Error::Fail("expected , in JSON");
        at = skipSpace(text, at + 1);
    }
    at = skipSpace(text, at + 1);
    return at == text.size() ? Error() : Error::Fail("text after the JSON value");
}

// The code unit of a \uXXXX escape at text[at] (pointing at the backslash), if it is one.
std::optional<unsigned> unicodeEscape(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = text::HexValue(text[i]);
        if (digit < 0)
            return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

} // namespace

Result<std::vector<std::string_view>> SplitJsonArray(std::string_view text) {
    return SplitJsonArray(text, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::string_view>> SplitJsonArray(std::string_view text,
                                                     std::size_t maxElements) {
    std::vector<std::string_view> elements;
    Error error = walkTopLevel(text, '[', ']', [&](std::size_t at) -> Result<std::size_t> {
        if (elements.size() == maxElements)
            return Error::Fail(fmt::format("more than {} elements", maxElements));
        auto end = skipValue(text, at);
        if (end)
            elements.push_back(text.substr(at, *end - at));
        return end;
    });
    if (error)
        return error;
    return elements;
}

Result<std::vector<std::pair<std::string, std::string_view>>>
SplitJsonObject(std::string_view text) {
    std::vector<std::pair<std::string, std::string_view>> members;
    Error error = walkTopLevel(text, '{', '}', [&](std::size_t at) -> Result<std::size_t> {
        if (at >= text.size() || text[at] != '"')
            return Error::Fail("expected a key in JSON");
        auto keyEnd = skipString(text, at);
        if (!keyEnd)
            return Error::Fail("unterminated string");
        boost::system::error_code ec;
        boost::json::value key = boost::json::parse(text.substr(at, *keyEnd - at), ec);
        if (ec || !key.is_string())
            return Error::Fail("invalid key in JSON");
        std::size_t colon = skipSpace(text, *keyEnd);
        if (colon >= text.size() || text[colon] != ':')
            return Error::Fail("expected : in JSON");
        std::size_t valueStart = skipSpace(text, colon + 1);
        auto end = skipValue(text, valueStart);
        if (end) {
            members.emplace_back(std::string(key.as_string()),
                                 text.substr(valueStart, *end - valueStart));
        }
        return end;
    });
    if (error)
        return error;
    return members;
}

bool IsJsonNull(std::string_view text) {
    std::size_t start = skipSpace(text, 0);
    std::size_t end = text.size();
    while (end > start && isSpace(text[end - 1]))
        --end;
    return text.substr(start, end - start) == "null";
}

std::string ReplaceLoneSurrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (!inString) {
            inString = c == '"';
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            inString = false;
            out.push_back(c);
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        auto unit = unicodeEscape(text, at);
        if (!unit) {
            // Any other escape: copy it with its escaped character.
            out.push_back(c);
            if (at + 1 < text.size())
                out.push_back(text[++at]);
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            auto low = unicodeEscape(text, at + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text.substr(at, 12));
                at += 11;
                continue;
            }
            out.append("\\ufffd");
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
            out.append("\\ufffd");
        } else {
            out.append(text.substr(at, 6));
        }
        at += 5;
    }
    return out;
}

} // namespace velmora::platform
