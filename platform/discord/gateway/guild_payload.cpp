/*
 * Turns the JSON of a guild, channel, thread or role dispatch into a DiscordGuildEvent listing
 * names to store and IDs to remove. DecodeGuildEvent first settles which guild is concerned, then
 * picks the members to read by event type. The small helpers treat missing, null and wrongly typed
 * members alike, so one bad entry is skipped without failing the whole event. Channels and threads
 * share one list.
 */
#include "platform/discord/gateway/guild_payload.h"

#include <boost/json/object.hpp>

#include <array>
#include <string>

namespace velmora::platform {

namespace json = boost::json;

namespace {

// Returns null for both an absent key and a JSON null, so callers need a single check.
const json::value* member(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

// An empty result stands for absent, null or not a string; callers test for emptiness instead of
// handling a separate error.
std::string stringMember(const json::object& object, std::string_view key) {
    const json::value* value = member(object, key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

void addNamed(const json::value& value, std::vector<DiscordNamedID>& out) {
    const json::object* object = value.if_object();
    if (!object)
        return;
    DiscordNamedID named{stringMember(*object, "id"), stringMember(*object, "name")};
    // Both parts are required: an entry with an id but a null name, for example, is dropped.
    if (!named.ID.empty() && !named.Name.empty())
        out.push_back(std::move(named));
}

void addEach(const json::object& object, std::string_view key, std::vector<DiscordNamedID>& out) {
    const json::value* array = member(object, key);
    if (!array || !array->is_array())
        return;
    for (const json::value& value : array->get_array())
        addNamed(value, out);
}

void addID(const json::object& object, std::string_view key, std::vector<std::string>& out) {
    std::string id = stringMember(object, key);
    if (!id.empty())
        out.push_back(std::move(id));
}

bool unavailable(const json::object& guild) {
    const json::value* value = member(guild, "unavailable");
    return value && value->is_bool() && value->get_bool();
}

} // namespace

// The comparison is exact and case-sensitive. DecodeGuildEvent does not call this, and its last
// branch takes any remaining type as a channel, so callers should filter with this first.
bool IsGuildEvent(std::string_view type) {
    static constexpr std::array<std::string_view, 12> kTypes = {
        "GUILD_CREATE",     "GUILD_DELETE",      "CHANNEL_CREATE",    "CHANNEL_UPDATE",
        "CHANNEL_DELETE",   "THREAD_CREATE",     "THREAD_UPDATE",     "THREAD_DELETE",
        "THREAD_LIST_SYNC", "GUILD_ROLE_CREATE", "GUILD_ROLE_UPDATE", "GUILD_ROLE_DELETE",
    };
    for (std::string_view known : kTypes) {
        if (type == known)
            return true;
    }
    return false;
}

Result<DiscordGuildEvent> DecodeGuildEvent(std::string_view type, const json::value& data) {
    const json::object* d = data.if_object();
    if (!d)
        return Error::Fail(std::string(type) + ": \"d\" is not an object");
    const bool isGuild = type == "GUILD_CREATE" || type == "GUILD_DELETE";
    DiscordGuildEvent event;
    // Guild events carry the guild itself, so its ID is under "id"; in the others "id" would be
    // the channel's or thread's.
    event.GuildID = stringMember(*d, isGuild ? "id" : "guild_id");
    // A numeric guild_id also ends up here, but it counts as present, so it fails even for a
    // channel event. Only an absent or null one yields the empty event.
    if (event.GuildID.empty()) {
        // A direct-message channel belongs to no guild and has no name to keep.
        if (type.starts_with("CHANNEL_") && !member(*d, "guild_id"))
            return event;
        return Error::Fail(std::string(type) + " has no string guild id");
    }
    if (isGuild) {
        // An outage: the names known stay true, and the guild comes back with a GUILD_CREATE.
        if (unavailable(*d))
            return event;
        event.Whole = type == "GUILD_CREATE";
        // Reached only when the guild is not marked unavailable, so a GUILD_DELETE here is a real
        // removal and not an outage.
        event.Gone = !event.Whole;
        if (event.Whole) {
            addEach(*d, "channels", event.Channels);
            addEach(*d, "threads", event.Channels);
            addEach(*d, "roles", event.Roles);
        }
    } else if (type == "CHANNEL_DELETE" || type == "THREAD_DELETE") {
        addID(*d, "id", event.RemovedChannels);
    } else if (type == "THREAD_LIST_SYNC") {
        // Whole stays false, since the threads listed here do not replace everything known about
        // the guild.
        addEach(*d, "threads", event.Channels);
    } else if (type == "GUILD_ROLE_DELETE") {
        addID(*d, "role_id", event.RemovedRoles);
    } else if (type.starts_with("GUILD_ROLE_")) {
        // Only create and update get here, as the delete was taken by the branch above; the role
        // is a nested object.
        if (const json::value* role = member(*d, "role"))
            addNamed(*role, event.Roles);
    } else {
        // For the remaining channel and thread events the payload is itself the channel, with its
        // own "id" and "name".
        addNamed(data, event.Channels);
    }
    return event;
}

} // namespace velmora::platform
