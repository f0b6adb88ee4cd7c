#include "src/formatting/entities_to_markdown.h"

#include "platform/base/text.h"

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
    return spans;
}

bool isCode(Style style) {
    return style == Style::Code || style == Style::Pre;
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

std::string inlineCode(std::string_view content) {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < content.size();) {
        std::size_t run = 0;
        while (i < content.size() && content[i] == '`') {
            ++run;
            ++i;
        }
        longest = std::max(longest, run);
        if (run == 0)
            ++i;
    }
    // A longer fence than any run inside; a space keeps an edge backtick off the fence, and
    // Discord takes that one space away again.
    const std::string marks = fence(longest + 1);
    std::string out = marks;
    if (content.front() == '`')
        out += ' ';
    out += content;
    if (content.back() == '`')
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
        content.insert(at + 2, "\u200B");
    std::string out = "```";
    // A name Discord would not take for a language would become the block's first line.
    if (validLanguage(language))
        out += language;
    out += '\n';
    out += content;
    out += "\n```";
    return out;
}

std::vector<Token> tokenize(const FormattedText& text) {
    std::vector<Span> spans = spansOf(text);
    // Code takes its text whole: the first of overlapping code spans wins, the others go.
    std::vector<const Span*> codes;
    std::vector<const Span*> styles;
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    for (const Span& span : spans) {
        if (!isCode(span.style)) {
            styles.push_back(&span);
        } else if (codes.empty() || codes.back()->end <= span.begin) {
            codes.push_back(&span);
        }
    }
    std::vector<std::size_t> cuts{0, text.Text.size()};
    for (const Span* span : styles) {
        cuts.push_back(span->begin);
        cuts.push_back(span->end);
    }
    for (const Span* code : codes) {
        cuts.push_back(code->begin);
        cuts.push_back(code->end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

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
                std::string content = text.Text.substr(code.begin, code.end - code.begin);
                tokens.push_back(
                    textToken(Token::Raw, code.style == Style::Pre
                                              ? codeBlock(std::move(content), code.language)
                                              : inlineCode(content)));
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
        std::erase_if(tokens,
                      [](const Token& t) { return t.type == Token::Plain && t.text.empty(); });
    }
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

// An autolink, "<scheme:/...>", which Discord shows without its angle brackets.
bool startsAutolink(std::string_view text) {
    if (text.size() < 2 || text[0] != '<')
        return false;
    std::size_t at = 1;
    while (at < text.size() && text[at] != ':' && text[at] != ' ' && text[at] != '>')
        ++at;
    if (at == 1 || at + 2 >= text.size() || text[at] != ':' || text[at + 1] != '/')
        return false;
    at += 2;
    const std::size_t rest = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '>')
        ++at;
    return at > rest && at < text.size() && text[at] == '>';
}

struct EscapeState {
    bool lineStart = true;
};

void appendEscaped(std::string& out, std::string_view text, EscapeState& state, bool markerNext) {
    constexpr std::string_view kAlways = "\\*_~`|[]";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        if (const std::size_t url = DiscordUrlLength(rest)) {
            // Discord's link would run on into a marker opened right after it.
            const bool fenced = at + url == text.size() && markerNext;
            if (fenced)
                out += '<';
            out += rest.substr(0, url);
            if (fenced)
                out += '>';
            at += url;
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
            (state.lineStart && (c == '#' || c == '>' || c == '-')) ||
            (c == '<' && startsAutolink(rest)))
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
        // Parentheses and spaces would end the address early.
        std::string url = "](";
        for (char c : token.url) {
            if (c == '(')
                url += "%28";
            else if (c == ')')
                url += "%29";
            else if (c == ' ')
                url += "%20";
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                continue;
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
    chooseItalics(tokens);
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
            out += token.text;
            state.lineStart = false;
            break;
        case Token::Open:
        case Token::Close:
            out += marker(token);
            break;
        }
    }
    return out;
}

std::string EscapeMarkdown(std::string_view text) {
    std::string out;
    EscapeState state;
    appendEscaped(out, text, state, false);
    return out;
}

} // namespace velmora
