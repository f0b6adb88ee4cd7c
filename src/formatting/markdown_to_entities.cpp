/*
 * Turns Discord markdown into plain text and Telegram entities in one pass from left to right. At
 * each position markdownReader::rule picks a matcher by the character found there; the matchers
 * only look at the source and return offsets, while the reader appends to out_ and records spans_.
 * The content of styles and links goes back through read one level deeper, and code is copied as
 * it is. A character that no rule takes is copied, so an unmatched marker stays visible. Spans
 * count output bytes until take converts them, so take is called once, after reading.
 */
#include "src/formatting/markdown_to_entities.h"

#include "platform/base/text.h"

#include <algorithm>
#include <optional>

namespace velmora {
namespace {

// Deeper nesting is read as plain text: it bounds the recursion a hostile message can cause.
constexpr int kMaxDepth = 12;

// Offsets are positions in out_, not in the source, whose markers are gone from the output. url is
// filled only for a text_link and language only for a code block that names one.
struct Span {
    std::string type;
    std::size_t begin; // bytes of the output
    std::size_t end;
    std::string url;
    std::string language;
};

// At least 1 even if the decoder reports no length, because the scanning loops advance by this
// value and would otherwise never end.
std::size_t charLength(std::string_view s, std::size_t at) {
    return std::max<std::size_t>(text::DecodeUtf8(s.substr(at)).length, 1);
}

// False at the end of s, so loops that skip white space stop there without a check of their own.
bool isSpace(std::string_view s, std::size_t at) {
    return at < s.size() && text::IsUnicodeSpace(text::DecodeUtf8(s.substr(at)).codePoint);
}

// ASCII only: a byte of a multi-byte character is no word character, so in _a_é the second
// underscore still closes.
bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAlnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bound comes first because substr throws when i is past the end.
bool at(std::string_view s, std::size_t i, std::string_view what) {
    return i <= s.size() && s.substr(i).starts_with(what);
}

// A match of one rule: the source [Begin, End) and its content [ContentBegin, ContentEnd).
struct Match {
    std::size_t ContentBegin;
    std::size_t ContentEnd;
    std::size_t End;
};

// **x** or __x__: content of escapes and other characters, closed by the first pair not followed
// by a third.
std::optional<Match> pairMatch(std::string_view s, std::size_t i, char mark) {
    const std::string pair(2, mark);
    std::size_t j = i + 2;
    bool any = false;
    while (j < s.size()) {
        // any keeps the content from being empty. In **a*** the pair at 3 is followed by a third
        // star, so that star becomes content and the pair at 4 closes, giving a* as the content.
        if (any && at(s, j, pair) && (j + 2 == s.size() || s[j + 2] != mark))
            return Match{i + 2, j, j + 2};
        // The backslash and the character after it are stepped over together, so an escaped mark
        // cannot close the pair.
        if (s[j] == '\\') {
            if (j + 1 >= s.size())
                return std::nullopt;
            j += 1 + charLength(s, j + 1);
        } else {
            j += charLength(s, j);
        }
        any = true;
    }
    return std::nullopt;
}

// *x*: no white space after the opening star or before the closing one, which no star follows.
std::optional<Match> starItalic(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    if (j >= s.size() || isSpace(s, j))
        return std::nullopt;
    bool any = false;
    while (j < s.size()) {
        if (any && s[j] == '*' && (j + 1 == s.size() || s[j + 1] != '*'))
            return Match{i + 1, j, j + 1};
        // A double star is skipped as a unit, so bold may sit inside italic: in *a**b**c* only the
        // last star closes.
        if (at(s, j, "**")) {
            j += 2;
        } else if (s[j] == '\\') {
            if (j + 1 >= s.size())
                return std::nullopt;
            j += 1 + charLength(s, j + 1);
        } else if (isSpace(s, j)) {
            // White space is consumed together with the unit after it, so the test for a closing
            // star never runs right after a space: *a * is rejected at its last star.
            while (isSpace(s, j))
                j += charLength(s, j);
            if (j >= s.size())
                return std::nullopt;
            if (at(s, j, "**")) {
                j += 2;
            } else if (s[j] == '\\') {
                if (j + 1 >= s.size())
                    return std::nullopt;
                j += 1 + charLength(s, j + 1);
            } else if (s[j] != '*') {
                j += charLength(s, j);
            } else {
                return std::nullopt;
            }
        } else if (s[j] != '*') {
            j += charLength(s, j);
        } else {
            return std::nullopt;
        }
        any = true;
    }
    return std::nullopt;
}

// _x_: no single underscore inside, and the closing one ends a word.
std::optional<Match> underscoreItalic(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    bool any = false;
    while (j < s.size()) {
        // A single underscore before a word character does not close here and fails the match in
        // the last branch, so a_b_c stays as written.
        if (any && s[j] == '_' && (j + 1 == s.size() || !isWordChar(s[j + 1])))
            return Match{i + 1, j, j + 1};
        if (at(s, j, "__")) {
            j += 2;
        } else if (s[j] == '\\') {
            if (j + 1 >= s.size())
                return std::nullopt;
            j += 1 + charLength(s, j + 1);
        } else if (s[j] != '_') {
            j += charLength(s, j);
        } else {
            return std::nullopt;
        }
        any = true;
    }
    return std::nullopt;
}

// ~~x~~ and ||x||: the first closing pair after at least one character; escapes do not count.
std::optional<Match> plainPair(std::string_view s, std::size_t i, std::string_view pair,
                               bool notBeforeUnderscore) {
    // Starting past the first content character rules out empty content: in ~~~~~ the search
    // begins at 3 and the content is one ~. The caller makes sure that s[i + 2] exists.
    for (std::size_t j = i + 2 + charLength(s, i + 2); j + 1 < s.size() + 1;) {
        const std::size_t found = s.find(pair, j);
        if (found == std::string_view::npos)
            return std::nullopt;
        if (!notBeforeUnderscore || found + 2 == s.size() || s[found + 2] != '_')
            return Match{i + 2, found, found + 2};
        j = found + 1;
    }
    return std::nullopt;
}

std::size_t backtickRun(std::string_view s, std::size_t i) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] == '`')
        ++n;
    return n;
}

struct CodeMatch {
    std::size_t End;
    std::string Content;
    std::string Language;
};

// ```language\ncode``` or ```code```: the language only when a line break follows it.
std::optional<CodeMatch> codeBlock(std::string_view s, std::size_t i) {
    const std::size_t afterFence = i + 3;
    std::optional<std::size_t> languageEnd;
    {
        std::size_t j = afterFence;
        while (j < s.size() && (isAlnum(static_cast<unsigned char>(s[j])) || s[j] == '_' ||
                                s[j] == '+' || s[j] == '-' || s[j] == '.' || s[j] == '#'))
            ++j;
        // Without a line break right after it the word is code, not a language: ```cpp``` shows
        // cpp.
        if (j > afterFence && j < s.size() && s[j] == '\n')
            languageEnd = j;
    }
    // The reading with a language goes first, and the plain one is used if that finds no code. In
    // ```js\n``` only the closing fence follows the line break, so js itself becomes the content.
    for (const bool withLanguage : {true, false}) {
        if (withLanguage && !languageEnd)
            continue;
        std::size_t p = withLanguage ? *languageEnd + 1 : afterFence;
        while (p < s.size() && s[p] == '\n')
            ++p;
        if (p >= s.size())
            continue;
        // Searching from p + 1 leaves at least one character of content, and the trimming below
        // stops at the same bound.
        const std::size_t close = s.find("```", p + 1);
        if (close == std::string_view::npos)
            continue;
        std::size_t end = close;
        while (end > p + 1 && s[end - 1] == '\n')
            --end;
        CodeMatch match{close + 3, std::string(s.substr(p, end - p)), ""};
        if (withLanguage)
            match.Language = std::string(s.substr(afterFence, *languageEnd - afterFence));
        return match;
    }
    return std::nullopt;
}

// `code`, ``code``: a fence of n backticks closed by the next run of exactly n; one space
// next to a backtick at either edge is dropped.
std::optional<CodeMatch> inlineCode(std::string_view s, std::size_t i) {
    const std::size_t run = backtickRun(s, i);
    // If no run closes the whole fence, a shorter fence is tried and the spare backticks join the
    // content: ``a` gives the code `a.
    for (std::size_t n = run; n >= 1; --n) {
        for (std::size_t j = i + n + 1; j < s.size(); ++j) {
            // Only the first backtick of a run is measured; otherwise the tail of a longer run
            // would pass for a shorter fence.
            if (s[j] != '`' || s[j - 1] == '`' || backtickRun(s, j) != n)
                continue;
            std::string content(s.substr(i + n, j - i - n));
            const std::size_t firstOther = content.find_first_not_of(' ');
            // `` `a` `` gives `a`, while ` a ` keeps both spaces because no backtick is next to
            // them.
            if (content.size() > 1 && content.front() == ' ' && firstOther != std::string::npos &&
                content[firstOther] == '`')
                content.erase(0, 1);
            const std::size_t lastOther = content.find_last_not_of(' ');
            if (content.size() > 1 && content.back() == ' ' && lastOther != std::string::npos &&
                content[lastOther] == '`')
                content.pop_back();
            return CodeMatch{j + n, std::move(content), ""};
        }
    }
    return std::nullopt;
}

// <scheme:/...>: shown as the address alone.
std::optional<Match> autolink(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] != ':' && s[j] != ' ' && s[j] != '>')
        ++j;
    // Any non-empty run may stand before the colon, but a slash has to follow it, so <x:1> stays
    // as text.
    if (j == i + 1 || j + 1 >= s.size() || s[j] != ':' || s[j + 1] != '/')
        return std::nullopt;
    j += 2;
    const std::size_t rest = j;
    while (j < s.size() && s[j] != ' ' && s[j] != '>')
        ++j;
    if (j == rest || j >= s.size() || s[j] != '>')
        return std::nullopt;
    return Match{i + 1, j, j + 1};
}

struct LinkMatch {
    std::size_t TextBegin;
    std::size_t TextEnd;
    std::size_t End;
    std::string Url;
};

// The address of a masked link from just after "](": up to the closing parenthesis, one level of
// parentheses inside, optionally in angle brackets. Discord links web addresses only.
std::optional<std::pair<std::string, std::size_t>> linkTarget(std::string_view s, std::size_t j) {
    while (isSpace(s, j))
        j += charLength(s, j);
    const bool angled = j < s.size() && s[j] == '<';
    if (angled)
        ++j;
    const std::size_t begin = j;
    while (j < s.size() && s[j] != ')' && !(angled && s[j] == '>')) {
        if (s[j] == '(') {
            const std::size_t close = s.find(')', j);
            if (close == std::string_view::npos)
                return std::nullopt;
            j = close + 1;
        } else if (s[j] == '\\' && j + 1 < s.size()) {
            j += 2;
        } else if (isSpace(s, j)) {
            break;
        } else {
            j += charLength(s, j);
        }
    }
    std::string url(s.substr(begin, j - begin));
    if (angled && j < s.size() && s[j] == '>')
        ++j;
    while (isSpace(s, j))
        j += charLength(s, j);
    if (j >= s.size() || s[j] != ')')
        return std::nullopt;
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::nullopt;
    return std::pair{std::move(url), j + 1};
}

std::optional<LinkMatch> maskedLink(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (s[j] == '[') {
            const std::size_t close = s.find(']', j + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            j = close + 1;
            continue;
        }
        if (s[j] == ']') {
            if (j > i + 1 && at(s, j + 1, "(")) {
                if (auto target = linkTarget(s, j + 2))
                    return LinkMatch{i + 1, j, target->second, std::move(target->first)};
            }
            // A bracket may stay in the text when another one closes it further on.
            const std::size_t nextOpen = s.find('[', j + 1);
            const std::size_t nextClose = s.find(']', j + 1);
            if (nextClose == std::string_view::npos || nextOpen < nextClose)
                return std::nullopt;
            ++j;
            continue;
        }
        j += charLength(s, j);
    }
    return std::nullopt;
}

class markdownReader {
public:
    FormattedText take() {
        FormattedText result;
        // Telegram counts in UTF-16 units, not bytes: for é**b** the b is at byte 2 of the output
        // but at unit 1. This has to run before out_ is moved away below.
        const std::vector<std::size_t> units = Utf16Offsets(out_);
        // Sorted by start, the longer span first. The sort is stable, so spans over the same range
        // keep the order of recording, outer before inner.
        std::stable_sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) {
            return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
        });
        for (Span& span : spans_) {
            // Bytes of an ill-formed sequence may become one character once the markers
            // between them are gone: an entity inside it is empty.
            if (span.end <= span.begin || units[span.end] == units[span.begin])
                continue;
            platform::telegramMessageEntity entity;
            entity.Type = std::move(span.type);
            entity.Offset = static_cast<std::int64_t>(units[span.begin]);
            entity.Length = static_cast<std::int64_t>(units[span.end] - units[span.begin]);
            entity.Url = std::move(span.url);
            entity.Language = std::move(span.language);
            result.Entities.push_back(std::move(entity));
        }
        result.Text = std::move(out_);
        return result;
    }

    // s is the content of one level only, so an inner marker cannot find its partner outside the
    // style that holds it. i grows on each pass, by a whole match or by one character.
    void read(std::string_view s, int depth) {
        std::size_t i = 0;
        while (i < s.size()) {
            if (std::optional<std::size_t> next = rule(s, i, depth)) {
                i = *next;
                continue;
            }
            const std::size_t length = charLength(s, i);
            out_ += s.substr(i, length);
            i += length;
        }
    }

private:
    void styled(std::string_view s, const Match& match, const char* type, int depth) {
        // Recorded before its content, so that outer entities come first.
        const std::size_t index = spans_.size();
        spans_.push_back({type, out_.size(), out_.size(), "", ""});
        read(s.substr(match.ContentBegin, match.ContentEnd - match.ContentBegin), depth + 1);
        // Reached through the index because nested reads append to spans_, which may reallocate
        // and would leave a reference dangling.
        spans_[index].end = out_.size();
    }

    void code(const CodeMatch& match, const char* type) {
        const std::size_t begin = out_.size();
        out_ += match.Content;
        spans_.push_back({type, begin, out_.size(), "", match.Language});
    }

    // Where reading goes on after the rule matching at s[i], if one does.
    std::optional<std::size_t> rule(std::string_view s, std::size_t i, int depth) {
        const char c = s[i];
        if (c == '`') {
            if (at(s, i, "```")) {
                if (auto block = codeBlock(s, i)) {
                    code(*block, "pre");
                    return block->End;
                }
            }
            if (auto span = inlineCode(s, i)) {
                code(*span, "code");
                return span->End;
            }
            return std::nullopt;
        }
        // For \* the star is written and stepped over, so it cannot open a style. Before an ASCII
        // letter or digit, or white space, the backslash itself stays in the text.
        if (c == '\\' && i + 1 < s.size()) {
            const text::Decoded next = text::DecodeUtf8(s.substr(i + 1));
            if (!isAlnum(next.codePoint) && !text::IsUnicodeSpace(next.codePoint)) {
                out_ += s.substr(i + 1, std::max<std::size_t>(next.length, 1));
                return i + 1 + std::max<std::size_t>(next.length, 1);
            }
            return std::nullopt;
        }
        if (c == '<') {
            if (auto link = autolink(s, i)) {
                out_ += s.substr(link->ContentBegin, link->ContentEnd - link->ContentBegin);
                return link->End;
            }
            return std::nullopt;
        }
        if (c == 'h') {
            // A URL is copied whole, so underscores and stars inside it are not taken for markers.
            // A length of 0 means that none starts here.
            if (const std::size_t url = DiscordUrlLength(s.substr(i))) {
                out_ += s.substr(i, url);
                return i + url;
            }
            return std::nullopt;
        }
        // Only rules that call read again come after this check, so code, escapes and addresses
        // still work at the deepest level. The message itself is depth 0, so styles and links can
        // open at depths 0 to 11.
        if (depth >= kMaxDepth)
            return std::nullopt;
        if (c == '[') {
            if (auto link = maskedLink(s, i)) {
                const std::size_t index = spans_.size();
                spans_.push_back({"text_link", out_.size(), out_.size(), std::move(link->Url), ""});
                read(s.substr(link->TextBegin, link->TextEnd - link->TextBegin), depth + 1);
                spans_[index].end = out_.size();
                return link->End;
            }
            return std::nullopt;
        }
        if (c == '*' || c == '_') {
            // Discord takes the longer of the two readings; italic when they are as long.
            auto italic = c == '*' ? starItalic(s, i) : underscoreItalic(s, i);
            auto pair = at(s, i, c == '*' ? "**" : "__") ? pairMatch(s, i, c) : std::nullopt;
            // For ***a*** both readings end at 7, so italic wins and its content **a** is read
            // again as bold. For **a** the italic reading fails at the second star, which leaves
            // bold.
            if (pair && (!italic || pair->End > italic->End)) {
                styled(s, *pair, c == '*' ? "bold" : "underline", depth);
                return pair->End;
            }
            if (italic) {
                styled(s, *italic, "italic", depth);
                return italic->End;
            }
            return std::nullopt;
        }
        if ((c == '~' && at(s, i, "~~")) || (c == '|' && at(s, i, "||"))) {
            if (i + 2 >= s.size())
                return std::nullopt;
            if (auto pair = plainPair(s, i, c == '~' ? "~~" : "||", c == '~')) {
                styled(s, *pair, c == '~' ? "strikethrough" : "spoiler", depth);
                return pair->End;
            }
        }
        return std::nullopt;
    }

    // Only appended to while reading, so the offsets in spans_ stay valid.
    std::string out_;
    std::vector<Span> spans_;
};

} // namespace

FormattedText FormattedForTelegram(bool formatting, std::string_view prefix,
                                   std::string_view markdown) {
    if (!formatting)
        return {std::string(prefix) + std::string(markdown), {}};
    // The prefix is joined after the parse, so stars or underscores in it stay as written.
    return PrependPlain(prefix, MarkdownToEntities(markdown));
}

FormattedText MarkdownToEntities(std::string_view markdown) {
    markdownReader reader;
    reader.read(markdown, 0);
    return reader.take();
}

} // namespace velmora
