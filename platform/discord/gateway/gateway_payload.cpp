#include "platform/discord/gateway/gateway_payload.h"

#include "platform/base/json_scan.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/discord/discord_limits.h"
#include "platform/discord/gateway/message_forms_payload.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

namespace velmora::platform {

namespace json = boost::json;

namespace {

// The member `key` of an object, or nullptr when absent or null.
const json::value* member(const json::object& object, std::string_view key) {
    // The result points into the object, so it is valid only while that object lives and is not
    // changed.
    const json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

// Absent or null counts as success and leaves out untouched, so a caller that requires the field
// must test for empty afterwards, as DecodeReady does with session_id.
Error readString(const json::object& object, std::string_view key, std::string& out) {
    const json::value* value = member(object, key);
    if (!value) {
        return {};
    }
    if (!value->is_string()) {
        return Error::Fail("\"" + std::string(key) + "\" is not a string");
    }
    out = std::string(value->get_string());
    return {};
}

// Same contract as readString: a missing flag keeps the caller's default. Numbers such as 0 or 1
// are refused, not converted.
Error readBool(const json::object& object, std::string_view key, bool& out) {
    const json::value* value = member(object, key);
    if (!value) {
        return {};
    }
    if (!value->is_bool()) {
        return Error::Fail("\"" + std::string(key) + "\" is not a boolean");
    }
    out = value->get_bool();
    return {};
}

// The parser stores an integer as unsigned only when it is too large for int64, but a value built
// in code may hold a small unsigned one, so both kinds are accepted. Floating-point numbers, even
// 5.0, give nothing.
std::optional<std::int64_t> asInt64(const json::value& value) {
    if (value.is_int64()) {
        return value.get_int64();
    }
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(
                                                       std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

// Hands back a pointer into data instead of a copy, so data must outlive its use. The name in what
// starts the error text.
Result<const json::object*> asObject(const json::value& data, std::string_view what) {
    if (!data.is_object()) {
        return Error::Fail(std::string(what) + ": \"d\" is not an object");
    }
    return &data.get_object();
}

// A user of "mentions"; nothing without a string id. Other fields of the wrong type read as
// empty: the mention then falls back to the next name, or its markup stays.
std::optional<DiscordUserMention> decodeMention(const json::value& entry) {
    const json::object* user = entry.if_object();
    if (!user)
        return std::nullopt;
    const auto field = [](const json::object& object, std::string_view key) {
        const json::value* value = member(object, key);
        return value && value->is_string() ? std::string(value->get_string()) : std::string();
    };
    DiscordUserMention mention{field(*user, "id"),
                               text::NameAsOneLine(field(*user, "username")),
                               text::NameAsOneLine(field(*user, "global_name")),
                               {}};
    if (mention.ID.empty())
        return std::nullopt;
    if (const json::value* partial = member(*user, "member"); partial && partial->is_object())
        mention.Nick = text::NameAsOneLine(field(partial->get_object(), "nick"));
    return mention;
}

// Takes data by value so that callers can move a finished object in without copying its tree.
std::string serialize(int op, json::value data) {
    json::object payload;
    payload["op"] = op;
    payload["d"] = std::move(data);
    return json::serialize(payload);
}

} // namespace

Result<GatewayEnvelope> DecodeGatewayEnvelope(std::string_view text) {
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 64; // message objects nest embeds and referenced messages
    // Unpaired surrogate escapes become U+FFFD instead of losing the whole message.
    json::value parsed = json::parse(ReplaceLoneSurrogates(text), ec, {}, options);
    if (ec) {
        return Error::Fail("payload is not JSON: " + ec.message());
    }
    if (!parsed.is_object()) {
        return Error::Fail("payload is not a JSON object");
    }
    // Not const, because "d" is moved out of it at the end.
    json::object& object = parsed.get_object();
    GatewayEnvelope envelope;
    const json::value* op = member(object, "op");
    // The range check guards the narrowing to int below: 4294967297 could otherwise wrap to 1 and
    // pass for a heartbeat request.
    const auto opValue = op ? asInt64(*op) : std::nullopt;
    if (!opValue || *opValue < 0 || *opValue > std::numeric_limits<int>::max()) {
        return Error::Fail("payload has no integer \"op\"");
    }
    envelope.Op = static_cast<int>(*opValue);
    // A null "s" leaves Sequence unset, while one of the wrong type fails the payload instead of
    // passing for a payload without a number.
    if (const json::value* s = member(object, "s")) {
        envelope.Sequence = asInt64(*s);
        if (!envelope.Sequence) {
            return Error::Fail("payload \"s\" is not an integer");
        }
    }
    if (Error error = readString(object, "t", envelope.Type)) {
        return Error::Fail("payload " + error.Text());
    }
    // Moved last, once the other fields have been read, which spares a copy of what may be a large
    // tree. With no "d", Data stays null and the decoders that need an object report it.
    if (json::value* d = object.if_contains("d")) {
        envelope.Data = std::move(*d);
    }
    return envelope;
}

Result<std::chrono::milliseconds> DecodeHello(const json::value& data) {
    auto object = asObject(data, "Hello");
    if (!object) {
        return object.error();
    }
    const json::value* interval = member(**object, "heartbeat_interval");
    if (!interval || !interval->is_number()) {
        return Error::Fail("Hello has no numeric heartbeat_interval");
    }
    boost::system::error_code ec;
    // Accepts integer and floating-point forms alike; a fraction of a millisecond is cut off on
    // return, so 41250.7 becomes 41250. The range test is written as a negated "inside" so that a
    // NaN would fail it too.
    const double ms = interval->to_number<double>(ec);
    // Discord sends about 41 s. Below a second the client would flood the gateway; above ten
    // minutes a dead connection would go unnoticed for most of an hour.
    if (ec || !(ms >= 1'000.0 && ms <= 600'000.0)) {
        return Error::Fail("Hello has an unusable heartbeat_interval (" +
                           boost::json::serialize(*interval) +
                           " ms; it must be between 1 s and 10 minutes)");
    }
    return std::chrono::milliseconds{static_cast<std::int64_t>(ms)};
}

Result<GatewayReady> DecodeReady(const json::value& data) {
    auto object = asObject(data, "READY");
    if (!object) {
        return object.error();
    }
    GatewayReady ready;
    if (Error error = readString(**object, "session_id", ready.SessionID)) {
        return Error::Fail("READY " + error.Text());
    }
    if (ready.SessionID.empty()) {
        return Error::Fail("READY has no session_id");
    }
    if (Error error = readString(**object, "resume_gateway_url", ready.ResumeGatewayUrl)) {
        return Error::Fail("READY " + error.Text());
    }
    if (const json::value* user = member(**object, "user"); user && user->is_object()) {
        if (Error error = readString(user->get_object(), "id", ready.UserID))
            return Error::Fail("READY user " + error.Text());
    }
    return ready;
}

namespace {

// A reply (type 19, or a reference without a type) names the message it answers; a forward or
// a crosspost carries a reference too, and is no reply. Malformed parts leave it no reply.
void decodeReply(const json::object& message, DiscordMessageRecord& out) {
    const json::value* reference = member(message, "message_reference");
    if (!reference || !reference->is_object())
        return;
    if (const json::value* type = member(message, "type"); type && asInt64(*type) != 19)
        return;
    const json::value* id = member(reference->get_object(), "message_id");
    if (!id || !id->is_string())
        return;
    out.ReplyToID = std::string(id->get_string());
    const json::value* referenced = member(message, "referenced_message");
    if (!referenced || !referenced->is_object())
        return;
    (void)readString(referenced->get_object(), "content", out.ReplyToContent);
    if (const json::value* author = member(referenced->get_object(), "author");
        author && author->is_object()) {
        (void)readString(author->get_object(), "username", out.ReplyToAuthor);
        out.ReplyToAuthor = text::NameAsOneLine(out.ReplyToAuthor);
    }
    CutToMessageLimit(out.ReplyToContent);
}

Result<DiscordMessageRecord> decodeMessage(const json::value& data, bool withSnapshots);

// A forward's messages: each one that cannot be read is left out with a line, the rest of the
// message still goes.
void decodeSnapshots(const json::object& message, DiscordMessageRecord& out) {
    const json::value* snapshots = member(message, "message_snapshots");
    if (!snapshots || !snapshots->is_array())
        return;
    for (const json::value& snapshot : snapshots->get_array()) {
        const json::value* inner =
            snapshot.is_object() ? member(snapshot.get_object(), "message") : nullptr;
        auto decoded = inner ? decodeMessage(*inner, false)
                             : Result<DiscordMessageRecord>(Error::Fail("it has no message"));
        if (!decoded) {
            log::Warnf("[Discord] forwarded message of message {} skipped: {}", out.ID,
                       decoded.error().Text());
            continue;
        }
        out.Snapshots.push_back(std::move(*decoded));
    }
}

} // namespace

Result<DiscordMessageRecord> DecodeMessageCreate(const json::value& data) {
    return decodeMessage(data, true);
}

namespace {

Result<DiscordMessageRecord> decodeMessage(const json::value& data, bool withSnapshots) {
    auto object = asObject(data, "MESSAGE_CREATE");
    if (!object) {
        return object.error();
    }
    const json::object& message = **object;
    DiscordMessageRecord out;
    const auto fail = [](const Error& error) {
        return Error::Fail("MESSAGE_CREATE " + error.Text());
    };
    // Only used to recognise a replay: an odd id costs the message nothing.
    if (const json::value* id = member(message, "id"); id && id->is_string()) {
        out.ID = std::string(id->get_string());
    }
    if (Error error = readString(message, "channel_id", out.ChannelID)) {
        return fail(error);
    }
    if (const json::value* webhook = member(message, "webhook_id");
        webhook && webhook->is_string()) {
        out.WebhookID = std::string(webhook->get_string());
    }
    if (Error error = readString(message, "content", out.Content)) {
        return fail(error);
    }
    if (const json::value* author = member(message, "author")) {
        if (!author->is_object()) {
            return Error::Fail("MESSAGE_CREATE \"author\" is not an object");
        }
        if (Error error = readString(author->get_object(), "username", out.AuthorUsername)) {
            return Error::Fail("MESSAGE_CREATE author " + error.Text());
        }
        if (Error error = readBool(author->get_object(), "bot", out.AuthorBot)) {
            return Error::Fail("MESSAGE_CREATE author " + error.Text());
        }
        // Names go into posts and log lines: a line break there would forge a line.
        out.AuthorUsername = text::NameAsOneLine(out.AuthorUsername);
    }
    // Discord never sends more; a server that does must not make every later step hold it.
    if (const std::size_t characters = CutToMessageLimit(out.Content)) {
        log::Warnf("[Discord] message {}: content of {} characters cut to the {} Discord allows",
                   out.ID, characters, kMaxMessageCharacters);
    }
    // One malformed attachment costs only itself: the text and the other files still go.
    if (const json::value* attachments = member(message, "attachments")) {
        if (!attachments->is_array()) {
            log::Warnf("[Discord] attachments of a message skipped: \"attachments\" is not an "
                       "array");
        } else {
            std::size_t index = 0;
            for (const json::value& attachment : attachments->get_array()) {
                ++index;
                std::string url;
                Error error = attachment.is_object()
                                  ? readString(attachment.get_object(), "url", url)
                                  : Error::Fail("it is not an object");
                if (error) {
                    log::Warnf("[Discord] attachment {} of a message skipped: {}", index,
                               error.Text());
                    continue;
                }
                out.AttachmentUrls.push_back(std::move(url));
            }
        }
    }
    // Only used to name mentions: one that cannot be read leaves its markup as it is.
    if (const json::value* mentions = member(message, "mentions");
        mentions && mentions->is_array()) {
        for (const json::value& entry : mentions->get_array()) {
            if (auto mention = decodeMention(entry))
                out.Mentions.push_back(std::move(*mention));
        }
    }
    decodeReply(message, out);
    DecodeMessageForms(message, out);
    if (withSnapshots)
        decodeSnapshots(message, out);
    return out;
}

} // namespace

std::size_t MessageBytes(const DiscordMessageRecord& message) {
    std::size_t bytes = sizeof(message);
    for (const std::string* text :
         {&message.ID, &message.ChannelID, &message.Content, &message.AuthorUsername,
          &message.WebhookID, &message.ReplyToID, &message.ReplyToAuthor, &message.ReplyToContent})
        bytes += text->capacity();
    constexpr std::size_t kStringRecord = sizeof(std::string); // each element's own record
    for (const std::string& url : message.AttachmentUrls)
        bytes += kStringRecord + url.capacity();
    for (const std::string& id : message.DeletedIDs)
        bytes += kStringRecord + id.capacity();
    for (const DiscordUserMention& mention : message.Mentions)
        bytes += sizeof(mention) + mention.ID.capacity() + mention.Username.capacity() +
                 mention.GlobalName.capacity() + mention.Nick.capacity();
    for (const DiscordSticker& sticker : message.Stickers)
        bytes += sizeof(sticker) + sticker.ID.capacity() + sticker.Name.capacity();
    for (const DiscordEmbed& embed : message.Embeds)
        bytes += sizeof(embed) + embed.Title.capacity() + embed.Description.capacity() +
                 embed.Url.capacity() + embed.ImageUrl.capacity();
    if (message.Poll) {
        bytes += message.Poll->Question.capacity();
        for (const std::string& answer : message.Poll->Answers)
            bytes += kStringRecord + answer.capacity();
    }
    for (const DiscordMessageRecord& snapshot : message.Snapshots)
        bytes += MessageBytes(snapshot);
    if (const auto& reaction = message.Reaction)
        bytes += reaction->UserID.capacity() + reaction->EmojiID.capacity() +
                 reaction->EmojiName.capacity();
    return bytes;
}

Result<DiscordMessageRecord> DecodeMessageUpdate(const json::value& data) {
    if (!data.is_object())
        return Error::Fail("MESSAGE_UPDATE: \"d\" is not an object");
    auto message = DecodeMessageCreate(data);
    if (!message)
        return Error::Fail("MESSAGE_UPDATE" + message.error().Text().substr(14));
    message->Event = DiscordMessageEvent::Update;
    message->HasContent = member(data.get_object(), "content") != nullptr;
    return message;
}

bool IsReactionEvent(std::string_view type) {
    return type == "MESSAGE_REACTION_ADD" || type == "MESSAGE_REACTION_REMOVE" ||
           type == "MESSAGE_REACTION_REMOVE_EMOJI" || type == "MESSAGE_REACTION_REMOVE_ALL";
}

Result<DiscordMessageRecord> DecodeReaction(const json::value& data, std::string_view type) {
    const std::string name(type);
    auto object = asObject(data, name);
    if (!object)
        return object.error();
    DiscordMessageRecord out;
    out.Event = type == "MESSAGE_REACTION_ADD" ? DiscordMessageEvent::ReactionAdd
                                               : DiscordMessageEvent::ReactionRemove;
    DiscordReaction reaction;
    reaction.Everyone = type.starts_with("MESSAGE_REACTION_REMOVE_");
    Error error = readString(**object, "channel_id", out.ChannelID);
    if (!error)
        error = readString(**object, "message_id", out.ID);
    if (!error && !reaction.Everyone)
        error = readString(**object, "user_id", reaction.UserID);
    const json::value* emoji = member(**object, "emoji");
    if (!error && emoji && !emoji->is_object())
        error = Error::Fail("\"emoji\" is not an object");
    if (!error && emoji) {
        error = readString(emoji->get_object(), "id", reaction.EmojiID);
        if (!error)
            error = readString(emoji->get_object(), "name", reaction.EmojiName);
    }
    if (error)
        return Error::Fail(name + " " + error.Text());
    out.Reaction = std::move(reaction);
    return out;
}

Result<DiscordMessageRecord> DecodeMessageDelete(const json::value& data, bool bulk) {
    const std::string name = bulk ? "MESSAGE_DELETE_BULK" : "MESSAGE_DELETE";
    auto object = asObject(data, name);
    if (!object)
        return object.error();
    DiscordMessageRecord out;
    out.Event = DiscordMessageEvent::Delete;
    if (Error error = readString(**object, "channel_id", out.ChannelID))
        return Error::Fail(name + " " + error.Text());
    if (!bulk) {
        if (Error error = readString(**object, "id", out.ID))
            return Error::Fail(name + " " + error.Text());
        return out;
    }
    if (const json::value* ids = member(**object, "ids"); ids && ids->is_array()) {
        for (const json::value& id : ids->get_array()) {
            if (id.is_string())
                out.DeletedIDs.emplace_back(id.get_string());
        }
    }
    return out;
}

// Anything but a literal true, including null or a missing "d", reads as not resumable, which
// leads to a new session.
bool DecodeInvalidSession(const json::value& data) {
    return data.is_bool() && data.get_bool();
}

std::string EncodeIdentify(const GatewayIdentify& identify) {
    json::object properties;
    properties["os"] = "linux";
    properties["browser"] = "velmora";
    properties["device"] = "velmora";
    json::object d;
    d["token"] = identify.Token;
    // Asks the server to compress payloads, so the receiving side has to inflate them before
    // DecodeGatewayEnvelope sees text.
    d["compress"] = true;
    d["large_threshold"] = identify.LargeThreshold;
    d["properties"] = std::move(properties);
    d["intents"] = identify.Intents;
    return serialize(kOpIdentify, std::move(d));
}

// seq is not optional here, unlike in EncodeHeartbeat: the server replays the events after it, so
// there must have been a dispatch to count from.
std::string EncodeResume(std::string_view token, std::string_view sessionID, std::int64_t seq) {
    json::object d;
    d["token"] = token;
    d["session_id"] = sessionID;
    d["seq"] = seq;
    return serialize(kOpResume, std::move(d));
}

std::string EncodeHeartbeat(std::optional<std::int64_t> seq) {
    // Tests whether a sequence exists, not its value, so 0 is sent as 0 and only a missing one
    // becomes null. Both branches are spelled as json::value to give the conditional one type.
    return serialize(kOpHeartbeat, seq ? json::value(*seq) : json::value(nullptr));
}

} // namespace velmora::platform
