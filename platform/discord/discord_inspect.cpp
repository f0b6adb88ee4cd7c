#include "platform/discord/discord_inspect.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace velmora::platform {
namespace json = boost::json;
namespace {

Result<json::value> parse(std::string_view body, std::string_view what) {
    boost::system::error_code ec;
    json::value value = json::parse(body, ec);
    if (ec)
        return Error::Fail(std::string("cannot read the ") + std::string(what) + ": " +
                           ec.message());
    return value;
}

Result<json::object> parseObject(std::string_view body, std::string_view what) {
    auto value = parse(body, what);
    if (!value)
        return value.error();
    if (!value->is_object())
        return Error::Fail(std::string("the ") + std::string(what) + " is not a JSON object");
    return std::move(value->as_object());
}

std::string text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Flags come as numbers, or as decimal strings in newer answers.
std::uint64_t bits(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value)
        return 0;
    if (value->is_uint64())
        return value->as_uint64();
    if (value->is_int64())
        return static_cast<std::uint64_t>(value->as_int64());
    if (value->is_string()) {
        std::string_view digits = value->as_string();
        std::uint64_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (ec == std::errc() && end == digits.data() + digits.size())
            return out;
    }
    return 0;
}

// A permission set is a decimal string of at most 64 bits (API v8 and later). Anything else
// cannot be judged, so it is not taken for "no permissions".
Result<std::uint64_t> permissionSet(const json::object& object, std::string_view key,
                                    const std::string& owner) {
    const json::value* value = object.if_contains(key);
    std::uint64_t out = 0;
    if (value && value->is_string()) {
        std::string_view digits = value->as_string();
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (!digits.empty() && digits.front() != '-' && ec == std::errc() &&
            end == digits.data() + digits.size())
            return out;
    }
    std::string shown = !value ? "missing" : json::serialize(*value);
    if (shown.size() > 40)
        shown = shown.substr(0, 40) + "...";
    return Error::Fail("Discord's answer is malformed: the " + std::string(key) + " of " + owner +
                       " is not a permission set (" + shown + ")");
}

int integer(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value && value->is_int64())
        return static_cast<int>(value->as_int64());
    if (value && value->is_string())
        return std::string_view(value->as_string()) == "1" ? 1 : 0; // overwrite types in v6 style
    return 0;
}

} // namespace

Result<DiscordUser> DecodeDiscordUser(std::string_view body) {
    auto object = parseObject(body, "user");
    if (!object)
        return object.error();
    return DiscordUser{text(*object, "id"), text(*object, "username")};
}

Result<DiscordApplication> DecodeDiscordApplication(std::string_view body) {
    auto object = parseObject(body, "application");
    if (!object)
        return object.error();
    return DiscordApplication{text(*object, "name"), bits(*object, "flags")};
}

Result<DiscordChannel> DecodeDiscordChannel(std::string_view body) {
    auto object = parseObject(body, "channel");
    if (!object)
        return object.error();
    DiscordChannel channel;
    channel.Name = text(*object, "name");
    channel.Type = integer(*object, "type");
    channel.GuildID = text(*object, "guild_id");
    if (const json::value* list = object->if_contains("permission_overwrites");
        list && list->is_array()) {
        for (const json::value& item : list->as_array()) {
            if (!item.is_object())
                return Error::Fail("Discord's answer is malformed: a permission overwrite of the "
                                   "channel is not a JSON object");
            const json::object& entry = item.as_object();
            const std::string owner = "overwrite " + text(entry, "id");
            auto allow = permissionSet(entry, "allow", owner);
            if (!allow)
                return allow.error();
            auto deny = permissionSet(entry, "deny", owner);
            if (!deny)
                return deny.error();
            channel.Overwrites.push_back(
                {text(entry, "id"), integer(entry, "type"), *allow, *deny});
        }
    }
    return channel;
}

Result<DiscordGuild> DecodeDiscordGuild(std::string_view body) {
    auto object = parseObject(body, "server");
    if (!object)
        return object.error();
    return DiscordGuild{text(*object, "name"), text(*object, "owner_id")};
}

Result<std::vector<DiscordRole>> DecodeDiscordRoles(std::string_view body) {
    auto value = parse(body, "roles");
    if (!value)
        return value.error();
    if (!value->is_array())
        return Error::Fail("the roles are not a JSON array");
    std::vector<DiscordRole> roles;
    roles.reserve(value->as_array().size());
    for (const json::value& item : value->as_array()) {
        if (!item.is_object())
            return Error::Fail("Discord's answer is malformed: a role is not a JSON object");
        std::string id = text(item.as_object(), "id");
        auto permissions = permissionSet(item.as_object(), "permissions", "role " + id);
        if (!permissions)
            return permissions.error();
        roles.push_back({std::move(id), *permissions});
    }
    return roles;
}

Result<std::vector<std::string>> DecodeDiscordMemberRoles(std::string_view body) {
    auto object = parseObject(body, "server member");
    if (!object)
        return object.error();
    std::vector<std::string> roles;
    if (const json::value* list = object->if_contains("roles"); list && list->is_array()) {
        for (const json::value& item : list->as_array()) {
            if (item.is_string())
                roles.emplace_back(item.as_string());
        }
    }
    return roles;
}

bool IsDiscordID(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace velmora::platform
