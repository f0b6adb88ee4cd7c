#include "src/formatting/entities_to_markdown.h"

#include "platform/base/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

namespace velmora {
namespace {

enum class Style { Bold, Italic, Underline, Strike, Spoiler, Link, Code, Pre };

struct Span {
    Style style;
    std::size_t begin; // bytes
    std::size_t end;
    std::string url;
    std::string language;
};

std::optional<Style> styleOf(const platform::telegramMessageEntity& entity) {
    const std::string& type = entity.Type;
    if (type == "bold")
        return Style::Bold;
    if (type == "italic")
        return Style::Italic;
    if (type == "underline")
        return Style::Underline;
    if (type == "strikethrough")
        return Style::Strike;
    if (type == "spoiler")
        return Style::Spoiler;
    if (type == "code")
        return Style::Code;
    if (type == "pre")
        return Style::Pre;
    // Discord makes masked links of web addresses only.
    if (type == "text_link" &&
        (entity.Url.starts_with("http://") || entity.Url.starts_with("https://")))
        return Style::Link;
    return std::nullopt;
}

// Byte offset of each UTF-16 offset; one inside a surrogate pair moves to the character's end.
std::vector<std::size_t> byteOffsets(std::string_view text) {
    std::vector<std::size_t> bytes;
    std::size_t at = 0;
    while (at < text.size()) {
        const text::Decoded decoded = text::DecodeUtf8(text.substr(at));
        bytes.push_back(at);
        if (decoded.codePoint > 0xFFFF)
            bytes.push_back(at + decoded.length);
        at += decoded.length;
    }
    bytes.push_back(text.size());
    return bytes;
}

bool isCode(Style style) {
    return style == Style::Code || style == Style::Pre;
}

std::vector<Span> spansOf(const FormattedText& text) {
    const std::vector<std::size_t> bytes = byteOffsets(text.Text);
    const auto units = static_cast<std::int64_t>(bytes.size() - 1);
    std::vector<Span> spans;
    for (const platform::telegramMessageEntity& entity : text.Entities) {
        const auto style = styleOf(entity);
        if (!style || entity.Length <= 0 || entity.Offset >= units)
            continue;
        const std::int64_t start = std::max<std::int64_t>(entity.Offset, 0);
        // Written so that a hostile offset plus length cannot overflow.
        const std::int64_t stop =
            entity.Offset < 0
                ? std::min(units, std::max<std::int64_t>(entity.Offset + entity.Length, 0))
            : entity.Length > units - entity.Offset ? units
                                                    : entity.Offset + entity.Length;
        const std::size_t begin = bytes[static_cast<std::size_t>(start)];
        const std::size_t end = bytes[static_cast<std::size_t>(stop)];
        if (end <= begin)
            continue;
        spans.push_back({*style, begin, end, entity.Url, entity.Language});
    }
    // A style over text it already covers (nested in itself, overlapping or touching) is one
    // span: markers of one style inside each other would read as another.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.style != b.style ? a.style < b.style : a.begin < b.begin;
    });
    std::vector<Span> merged;
    for (Span& span : spans) {
        if (!merged.empty() && !isCode(span.style) && merged.back().style == span.style &&
            merged.back().url == span.url && span.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, span.end);
            continue;
        }
        merged.push_back(std::move(span));
    }
    return merged;
}

// One step of the output: plain text (escaped when written), finished markdown (code), or a
// marker of one stretch of a style (a style crossed by another is split into stretches).
struct Token {
    enum Type { Plain, Raw, Open, Close } type;
    std::string text;
    Style style = Style::Bold;
    std::size_t stretch = 0; // Open and Close of one stretch share it
    std::string url;
    char italic = '*'; // the italic marker chosen for the stretch
};

Token textToken(Token::Type type, std::string text) {
    Token token;
    token.type = type;
    token.text = std::move(text);
    return token;
}

Token markerToken(Token::Type type, const Span& span, std::size_t stretch) {
    Token token;
    token.type = type;
    token.style = span.style;
    token.stretch = stretch;
    token.url = span.url;
    return token;
}

std::string fence(std::size_t count) {
    return std::string(count, '`');
}

constexpr std::string_view kZeroWidthSpace = "\u200B";

std::string inlineCode(std::string content) {
    // A fence of three would open a code block: a zero width space splits longer runs inside,
    // so that a fence of two always does.
    for (std::size_t at = 0; (at = content.find("``", at)) != std::string::npos;)
        content.insert(at + 1, kZeroWidthSpace);
    const bool backtick = content.find('`') != std::string::npos;
    // Discord drops one space at an edge where spaces then a backtick follow it: a space added
    // there keeps the code as it was (and an edge backtick off the fence).
    const std::size_t first = content.find_first_not_of(' ');
    const std::size_t last = content.find_last_not_of(' ');
    const std::string marks = fence(backtick ? 2 : 1);
    std::string out = marks;
    if (first != std::string::npos && content[first] == '`')
        out += ' ';
    out += content;
    if (last != std::string::npos && content[last] == '`')
        out += ' ';
    out += marks;
    return out;
}

bool validLanguage(std::string_view language) {
    if (language.empty())
        return false;
    return std::all_of(language.begin(), language.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '+' || c == '-' || c == '.' || c == '#';
    });
}

std::string codeBlock(std::string content, std::string_view language) {
    // Nothing can escape a fence inside a block: a zero width space breaks every run of three.
    for (std::size_t at = 0; (at = content.find("```", at)) != std::string::npos;)
        content.insert(at + 2, kZeroWidthSpace);
    std::string out = "```";
    // A name Discord would not take for a language would become the block's first line.
    if (validLanguage(language))
        out += language;
    out += '\n';
    out += content;
    out += "\n```";
    return out;
}

// Whether Discord takes text[begin, end) as a link's text: each '[' in it must be closed by a
// later ']', and any other ']' followed by a ']' (the link's own at the latest) before a '['.
bool bracketsClose(std::string_view text, std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) {
        if (text[at] == '[') {
            const std::size_t close = text.find(']', at + 1);
            if (close == std::string_view::npos || close >= end)
                return false;
            at = close;
        } else if (text[at] == ']') {
            const std::size_t next = text.find_first_of("[]", at + 1);
            if (next < end && text[next] == '[')
                return false;
        }
    }
    return true;
}

// A code span as finished markdown, or a code block with the line breaks at its edges outside
// it (Discord drops them inside).
void appendCode(std::vector<Token>& tokens, const std::string& text, const Span& code) {
    std::string content = text.substr(code.begin, code.end - code.begin);
    if (code.style == Style::Code) {
        tokens.push_back(textToken(Token::Raw, inlineCode(std::move(content))));
        return;
    }
    const std::size_t first = content.find_first_not_of('\n');
    const std::size_t last = content.find_last_not_of('\n');
    if (first == std::string::npos) {
        tokens.push_back(textToken(Token::Plain, std::move(content)));
        return;
    }
    if (first > 0)
        tokens.push_back(textToken(Token::Plain, content.substr(0, first)));
    tokens.push_back(
        textToken(Token::Raw, codeBlock(content.substr(first, last + 1 - first), code.language)));
    if (last + 1 < content.size())
        tokens.push_back(textToken(Token::Plain, content.substr(last + 1)));
}

// Where any span starts or ends, and the text's ends, in order.
std::vector<std::size_t> cutsOf(std::size_t size, const std::vector<const Span*>& styles,
                                const std::vector<const Span*>& codes) {
    std::vector<std::size_t> cuts{0, size};
    for (const auto* list : {&styles, &codes}) {
        for (const Span* span : *list) {
            cuts.push_back(span->begin);
            cuts.push_back(span->end);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

std::vector<Token> tokenize(const FormattedText& text) {
    std::vector<Span> spans = spansOf(text);
    // Code takes its text whole: the first of overlapping code spans wins, the others go.
    std::vector<const Span*> codes;
    std::vector<const Span*> styles;
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    // A link cannot hold another either: the first of overlapping links wins too.
    std::size_t linksEnd = 0;
    for (const Span& span : spans) {
        if (span.style == Style::Link) {
            if (span.begin < linksEnd)
                continue;
            linksEnd = span.end;
        }
        if (!isCode(span.style)) {
            styles.push_back(&span);
        } else if (codes.empty() || codes.back()->end <= span.begin) {
            codes.push_back(&span);
        }
    }
    const std::vector<std::size_t> cuts = cutsOf(text.Text.size(), styles, codes);

    std::vector<Token> tokens;
    std::vector<const Span*> open; // innermost last
    std::size_t stretches = 0;
    std::vector<std::size_t> openStretch;
    auto closeFrom = [&](std::size_t depth) {
        while (open.size() > depth) {
            tokens.push_back(markerToken(Token::Close, *open.back(), openStretch.back()));
            open.pop_back();
            openStretch.pop_back();
        }
    };
    std::size_t nextCode = 0;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const std::size_t at = cuts[c];
        if (nextCode < codes.size() && codes[nextCode]->end <= at)
            ++nextCode;
        if (nextCode < codes.size() && codes[nextCode]->begin < cuts[c + 1] &&
            codes[nextCode]->begin <= at) {
            const Span& code = *codes[nextCode];
            if (code.begin == at) {
                // Markdown cannot style the inside of code: the styles close around it.
                closeFrom(0);
                appendCode(tokens, text.Text, code);
            }
            continue;
        }
        std::vector<const Span*> active;
        for (const Span* span : styles) {
            if (span->begin <= at && at < span->end)
                active.push_back(span);
        }
        std::size_t keep = 0;
        while (keep < open.size() &&
               std::find(active.begin(), active.end(), open[keep]) != active.end())
            ++keep;
        closeFrom(keep);
        std::vector<const Span*> opening;
        for (const Span* span : active) {
            if (std::find(open.begin(), open.end(), span) == open.end())
                opening.push_back(span);
        }
        // The longest lasting outermost, so that fewer stretches close and reopen.
        std::stable_sort(opening.begin(), opening.end(),
                         [](const Span* a, const Span* b) { return a->end > b->end; });
        for (const Span* span : opening) {
            open.push_back(span);
            openStretch.push_back(stretches);
            tokens.push_back(markerToken(Token::Open, *span, stretches++));
        }
        tokens.push_back(textToken(Token::Plain, text.Text.substr(at, cuts[c + 1] - at)));
    }
    closeFrom(0);
    return tokens;
}

bool isSpaceAt(std::string_view text, std::size_t at, std::size_t* length) {
    const text::Decoded decoded = text::DecodeUtf8(text.substr(at));
    *length = decoded.length;
    return text::IsUnicodeSpace(decoded.codePoint);
}

// Moves white space at a stretch's edges outside its markers, and drops stretches left empty.
void tidyEdges(std::vector<Token>& tokens) {
    for (bool changed = true; changed;) {
        changed = false;
        std::erase_if(tokens,
                      [](const Token& t) { return t.type == Token::Plain && t.text.empty(); });
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
            Token& marker = tokens[i];
            Token& next = tokens[i + 1];
            if (marker.type == Token::Open && next.type == Token::Close &&
                marker.stretch == next.stretch) {
                tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                             tokens.begin() + static_cast<std::ptrdiff_t>(i) + 2);
                changed = true;
                break;
            }
            if (marker.type == Token::Open && next.type == Token::Plain && !next.text.empty()) {
                std::size_t length = 0, lead = 0;
                while (lead < next.text.size() && isSpaceAt(next.text, lead, &length))
                    lead += length;
                if (lead == 0)
                    continue;
                Token space = textToken(Token::Plain, next.text.substr(0, lead));
                next.text.erase(0, lead);
                tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i), std::move(space));
                changed = true;
                break;
            }
            if (marker.type == Token::Plain && next.type == Token::Close && !marker.text.empty()) {
                std::size_t length = 0, at = 0, keep = 0;
                while (at < marker.text.size()) {
                    if (!isSpaceAt(marker.text, at, &length))
                        keep = at + length;
                    at += length;
                }
                if (keep == marker.text.size())
                    continue;
                Token space = textToken(Token::Plain, marker.text.substr(keep));
                marker.text.erase(keep);
                tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                              std::move(space));
                changed = true;
                break;
            }
        }
    }
}

// A link whose text Discord would not take as one (brackets that do not close, escaped or not)
// loses its markers: its text shows alone.
void dropBrokenLinks(std::vector<Token>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].type != Token::Open || tokens[i].style != Style::Link)
            continue;
        std::size_t close = i + 1;
        std::string shown;
        for (; close < tokens.size() &&
               !(tokens[close].type == Token::Close && tokens[close].stretch == tokens[i].stretch);
             ++close)
            shown += tokens[close].text;
        if (close == tokens.size() || bracketsClose(shown, 0, shown.size()))
            continue;
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(close));
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
    }
}

// Plain text left side by side (where a stretch was dropped) is one text: a URL in it must see
// what follows.
void joinPlainText(std::vector<Token>& tokens) {
    std::vector<Token> joined;
    joined.reserve(tokens.size());
    for (Token& token : tokens) {
        if (token.type == Token::Plain && !joined.empty() && joined.back().type == Token::Plain)
            joined.back().text += token.text;
        else
            joined.push_back(std::move(token));
    }
    tokens = std::move(joined);
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Italic is "*" unless a "*" marker touches it, where Discord would read the stars together;
// then "_", when no "_" marker touches it, nothing raw inside holds one and no letter follows.
void chooseItalics(std::vector<Token>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].type != Token::Open || tokens[i].style != Style::Italic)
            continue;
        std::size_t close = i + 1;
        while (close < tokens.size() &&
               !(tokens[close].type == Token::Close && tokens[close].stretch == tokens[i].stretch))
            ++close;
        if (close == tokens.size())
            continue;
        bool touchesStar = false, touchesUnderscore = false;
        for (std::size_t n : {i - 1, i + 1, close - 1, close + 1}) {
            if (n >= tokens.size() || n == i || n == close)
                continue;
            const Token& t = tokens[n];
            if (t.type != Token::Open && t.type != Token::Close)
                continue;
            if (t.style == Style::Bold || (t.style == Style::Italic && t.italic == '*'))
                touchesStar = true;
            if (t.style == Style::Underline || (t.style == Style::Italic && t.italic == '_'))
                touchesUnderscore = true;
        }
        if (!touchesStar || touchesUnderscore)
            continue;
        bool rawUnderscore = false;
        for (std::size_t n = i + 1; n < close; ++n) {
            const Token& t = tokens[n];
            if ((t.type == Token::Raw ||
                 (t.type == Token::Plain && t.text.find("http") != std::string::npos)) &&
                t.text.find('_') != std::string::npos)
                rawUnderscore = true;
        }
        const bool letterFollows = close + 1 < tokens.size() &&
                                   tokens[close + 1].type == Token::Plain &&
                                   isWordChar(tokens[close + 1].text.front());
        if (!rawUnderscore && !letterFollows) {
            tokens[i].italic = '_';
            tokens[close].italic = '_';
        }
    }
}

// Which marker character a token is written with: 0 for none of the two.
char markerFamily(const Token& token) {
    if (token.type != Token::Open && token.type != Token::Close)
        return 0;
    if (token.style == Style::Bold)
        return '*';
    if (token.style == Style::Underline)
        return '_';
    if (token.style == Style::Italic)
        return token.italic;
    return 0;
}

// Discord reads a marker closed right before one of the same character opens as one run of
// stars or underscores ("*a***b**"); a zero width space keeps the two apart where the choice of
// italic marker could not.
void separateRuns(std::vector<Token>& tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const Token& before = tokens[i - 1];
        const Token& token = tokens[i];
        const char family = markerFamily(token);
        const bool sameRun = family != 0 && token.type == Token::Open &&
                             before.type == Token::Close && markerFamily(before) == family;
        // Discord's strikethrough does not end where an underscore follows.
        const bool strikeThenUnderscore = before.type == Token::Close &&
                                          before.style == Style::Strike &&
                                          token.type == Token::Open && family == '_';
        // Nor do its strikethrough and spoiler heed escapes: "~~a\~~~" ends after the
        // backslash.
        const bool escapedBeforeClose =
            token.type == Token::Close && before.type == Token::Plain &&
            ((token.style == Style::Strike && before.text.ends_with('~')) ||
             (token.style == Style::Spoiler && before.text.ends_with('|')));
        if (sameRun || strikeThenUnderscore || escapedBeforeClose) {
            tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                          textToken(Token::Raw, std::string(kZeroWidthSpace)));
            ++i;
        }
    }
}

struct EscapeState {
    bool lineStart = true;
    int openStyles = 0; // markers open around the text being written
};

void appendEscaped(std::string& out, std::string_view text, EscapeState& state, bool markerNext) {
    // "<" too: an address in angle brackets, a mention or a timestamp may span the markers.
    constexpr std::string_view kAlways = "\\*_~`|[]<";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("http://") || rest.starts_with("https://")) {
            // Discord's link takes every character up to white space or '<', so what follows
            // in the markdown decides where it ends.
            const std::size_t run = std::min(rest.find_first_of(" \t\n\r\f\v<"), rest.size());
            const std::string_view raw = rest.substr(0, run);
            const std::size_t url = DiscordUrlLength(rest);
            // A marker opened right after it, or a backslash ending it, would join the link:
            // angle brackets bound it.
            // The escape of a '<' right after it would too.
            const bool fenced = (run == rest.size() && markerNext) || raw.back() == '\\' ||
                                (run < rest.size() && rest[run] == '<');
            // Inside a style, a marker character in the link could close the style there:
            // such a link goes as escaped text.
            const bool markerInside =
                state.openStyles > 0 && raw.find_first_of("*_~|[]`") != std::string_view::npos;
            if (url > 0 && !markerInside && !(fenced && raw.find('>') != std::string_view::npos)) {
                // Unfenced, the punctuation Discord leaves out of the link goes unescaped too,
                // or the backslash of an escape would join the link.
                const std::string_view link = raw;
                if (fenced)
                    out += '<';
                out += link;
                if (fenced)
                    out += '>';
                at += link.size();
                state.lineStart = false;
                continue;
            }
            // No link can be made of it: an escaped colon keeps Discord from starting one.
            const std::size_t colon = rest.find(':');
            out += rest.substr(0, colon);
            out += "\\:";
            at += colon + 1;
            state.lineStart = false;
            continue;
        }
        const char c = rest.front();
        if (state.lineStart && c >= '0' && c <= '9') {
            std::size_t digits = 0;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
                ++digits;
            out += rest.substr(0, digits);
            at += digits;
            // "1. " starts a numbered list.
            if (rest.substr(digits).starts_with(". ")) {
                out += "\\.";
                ++at;
            }
            state.lineStart = false;
            continue;
        }
        if (kAlways.find(c) != std::string_view::npos ||
            (state.lineStart && (c == '#' || c == '>' || c == '-')))
            out += '\\';
        const text::Decoded decoded = text::DecodeUtf8(rest);
        out += rest.substr(0, decoded.length);
        at += decoded.length;
        if (c == '\n')
            state.lineStart = true;
        else if (c != ' ' && c != '\t')
            state.lineStart = false;
    }
}

std::string marker(const Token& token) {
    switch (token.style) {
    case Style::Bold:
        return "**";
    case Style::Italic:
        return std::string(1, token.italic);
    case Style::Underline:
        return "__";
    case Style::Strike:
        return "~~";
    case Style::Spoiler:
        return "||";
    case Style::Link: {
        if (token.type == Token::Open)
            return "[";
        // Parentheses and spaces would end the address early, and a marker character in it
        // could close a style around the link: all go percent-encoded.
        constexpr std::string_view kEncoded = "() *_~|`\\<>";
        std::string url = "](";
        for (char c : token.url) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                continue;
            if (kEncoded.find(c) != std::string_view::npos)
                url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
            else
                url += c;
        }
        return url + ")";
    }
    case Style::Code:
    case Style::Pre:
        break;
    }
    return "";
}

} // namespace

std::string EntitiesToMarkdown(const FormattedText& text) {
    std::vector<Token> tokens = tokenize(text);
    tidyEdges(tokens);
    dropBrokenLinks(tokens);
    joinPlainText(tokens);
    chooseItalics(tokens);
    separateRuns(tokens);
    std::string out;
    EscapeState state;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        switch (token.type) {
        case Token::Plain:
            appendEscaped(out, token.text, state,
                          i + 1 < tokens.size() && (tokens[i + 1].type == Token::Open ||
                                                    tokens[i + 1].type == Token::Raw));
            break;
        case Token::Raw:
            // Code right after code would make one longer fence of their backticks.
            if (!out.empty() && out.back() == '`' && token.text.front() == '`')
                out += kZeroWidthSpace;
            out += token.text;
            state.lineStart = false;
            break;
        case Token::Open:
        case Token::Close:
            out += marker(token);
            state.openStyles += token.type == Token::Open ? 1 : -1;
            break;
        }
    }
    return out;
}

std::string EscapeMarkdownQuote(std::string_view line) {
    if (!line.starts_with("> ") || !line.ends_with('\n'))
        return EscapeMarkdown(line);
    return "> " + EscapeMarkdown(line.substr(2, line.size() - 3)) + "\n";
}

std::string EscapeMarkdown(std::string_view text) {
    std::string out;
    EscapeState state;
    appendEscaped(out, text, state, false);
    return out;
}

} // namespace velmora
