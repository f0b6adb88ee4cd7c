#include "src/discord_listener/mentions_as_names.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace velmora {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Emoji names are letters, digits and underscores.
bool isNameChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Reads what `accept` takes from the front of `rest`; empty when nothing.
template <typename Accept> std::string_view take(std::string_view& rest, Accept accept) {
    std::size_t n = 0;
    while (n < rest.size() && accept(rest[n]))
        ++n;
    std::string_view taken = rest.substr(0, n);
    rest.remove_prefix(n);
    return taken;
}

bool skip(std::string_view& rest, std::string_view prefix) {
    if (!rest.starts_with(prefix))
        return false;
    rest.remove_prefix(prefix.size());
    return true;
}

std::optional<std::string> lookUp(const MentionNames::Lookup& lookup, std::string_view id) {
    if (!lookup)
        return std::nullopt;
    auto name = lookup(id);
    if (name && name->empty())
        return std::nullopt;
    return name;
}

std::optional<std::string> timestamp(std::string_view& rest) {
    const bool negative = skip(rest, "-");
    std::string_view digits = take(rest, isDigit);
    if (digits.empty())
        return std::nullopt;
    if (skip(rest, ":")) {
        if (rest.empty() ||
            std::string_view("tTdDfFR").find(rest.front()) == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(1);
    }
    if (!skip(rest, ">"))
        return std::nullopt;
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return utcTimeText(negative ? -seconds : seconds);
}

// The markup at the front of `rest` ("<" already read) as its replacement; `rest` then starts
// after it. Nothing when it is not markup this knows, or names nothing known.
std::optional<std::string> replacement(std::string_view& rest, const MentionNames& names) {
    if (skip(rest, "@&")) {
        std::string_view id = take(rest, isDigit);
        if (id.empty() || !skip(rest, ">"))
            return std::nullopt;
        auto name = lookUp(names.Role, id);
        if (!name)
            return std::nullopt;
        // The guild's own role is named "@everyone", and shows so.
        return name->starts_with('@') ? *name : "@" + *name;
    }
    if (skip(rest, "@")) {
        skip(rest, "!");
        std::string_view id = take(rest, isDigit);
        if (id.empty() || !skip(rest, ">"))
            return std::nullopt;
        auto name = lookUp(names.User, id);
        return name ? std::optional("@" + *name) : std::nullopt;
    }
    if (skip(rest, "#")) {
        std::string_view id = take(rest, isDigit);
        if (id.empty() || !skip(rest, ">"))
            return std::nullopt;
        auto name = lookUp(names.Channel, id);
        return name ? std::optional("#" + *name) : std::nullopt;
    }
    if (skip(rest, "t:"))
        return timestamp(rest);
    skip(rest, "a");
    if (!skip(rest, ":"))
        return std::nullopt;
    std::string_view name = take(rest, isNameChar);
    if (name.empty() || !skip(rest, ":") || take(rest, isDigit).empty() || !skip(rest, ">"))
        return std::nullopt;
    return ":" + std::string(name) + ":";
}

// Where the code that starts with the run of backticks at `open` ends: after the next run of as
// many backticks, or after the run itself when there is none.
std::size_t codeEnd(std::string_view content, std::size_t open) {
    const auto runEnd = [&](std::size_t from) {
        const std::size_t end = content.find_first_not_of('`', from);
        return end == std::string_view::npos ? content.size() : end;
    };
    const std::size_t afterOpen = runEnd(open);
    const std::size_t length = afterOpen - open;
    for (std::size_t at = content.find('`', afterOpen); at != std::string_view::npos;) {
        const std::size_t end = runEnd(at);
        if (end - at == length)
            return end;
        at = content.find('`', end);
    }
    return afterOpen;
}

} // namespace

std::string mentionsAsNames(std::string_view content, const MentionNames& names) {
    std::string out;
    out.reserve(content.size());
    std::size_t at = 0;
    while (at < content.size()) {
        const std::size_t next = content.find_first_of("<`\\", at);
        if (next == std::string_view::npos)
            break;
        out.append(content.substr(at, next - at));
        if (content[next] == '\\') {
            // An escaped character shows as itself in Discord: "\<@1>" is no mention.
            const std::size_t end = std::min(next + 2, content.size());
            out.append(content.substr(next, end - next));
            at = end;
            continue;
        }
        if (content[next] == '`') {
            // Code shows its markup as typed; a run of backticks without its closing run of the
            // same length is plain text.
            const std::size_t end = codeEnd(content, next);
            out.append(content.substr(next, end - next));
            at = end;
            continue;
        }
        std::string_view rest = content.substr(next + 1);
        if (auto text = replacement(rest, names)) {
            out += *text;
            at = content.size() - rest.size();
        } else {
            // Not markup: the "<" stays, and the scan goes on right after it, so that a "<"
            // inside a broken one can still start markup.
            out += '<';
            at = next + 1;
        }
    }
    out.append(content.substr(at));
    return out;
}

std::string mentionDisplayName(const platform::DiscordUserMention& user) {
    if (!user.Nick.empty())
        return user.Nick;
    if (!user.GlobalName.empty())
        return user.GlobalName;
    return user.Username;
}

std::optional<std::string> utcTimeText(std::int64_t seconds) {
    using namespace std::chrono;
    // 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
    constexpr std::int64_t kFirst = -62'135'596'800;
    constexpr std::int64_t kLast = 253'402'300'799;
    if (seconds < kFirst || seconds > kLast)
        return std::nullopt;
    const sys_seconds time{std::chrono::seconds(seconds)};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count());
}

} // namespace velmora
