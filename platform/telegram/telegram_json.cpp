#include "platform/telegram/telegram_json.h"

#include "platform/base/json_scan.h"
#include "platform/base/text.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace velmora::platform {
namespace {

namespace json = boost::json;

// The parser keeps its own stack, but destroying and walking the tree recurse. Real updates nest
// about ten levels deep; the library's default of 32 leaves too little room for future fields.
constexpr std::size_t kMaxDepth = 512;

// Parses text into storage owned by the caller; the tree must not outlive it.
Result<json::value> parseJson(std::string_view text, json::monotonic_resource& storage) {
    json::parse_options options;
    options.max_depth = kMaxDepth;
    json::error_code ec;
    json::value value = json::parse(json::string_view(text.data(), text.size()), ec,
                                    json::storage_ptr(&storage), options);
    if (ec) {
        return Error::Fail("invalid JSON: " + ec.message());
    }
    return value;
}

std::string childPath(const std::string& parent, std::string_view key) {
    if (parent.empty()) {
        return std::string(key);
    }
    std::string path = parent;
    path += '.';
    path += key;
    return path;
}

Error expected(const std::string& path, std::string_view what) {
    return Error::Fail(path + ": expected " + std::string(what));
}

// decode() reads one JSON value into a field. A null leaves the field as it is, which for a
// freshly built record is its zero value. The overloads are declared first so that the
// container templates below see all of them.
Error decode(const json::value& value, const std::string& path, std::int64_t& out);
Error decode(const json::value& value, const std::string& path, double& out);
Error decode(const json::value& value, const std::string& path, bool& out);
Error decode(const json::value& value, const std::string& path, std::string& out);
Error decode(const json::value& value, const std::string& path, telegramReactionType& out);
Error decode(const json::value& value, const std::string& path, telegramUser& out);
Error decode(const json::value& value, const std::string& path, telegramChat& out);
Error decode(const json::value& value, const std::string& path, telegramFile& out);
Error decode(const json::value& value, const std::string& path, telegramSticker& out);
Error decode(const json::value& value, const std::string& path, telegramLocation& out);
Error decode(const json::value& value, const std::string& path, telegramVenue& out);
Error decode(const json::value& value, const std::string& path, telegramContact& out);
Error decode(const json::value& value, const std::string& path, telegramPoll& out);
Error decode(const json::value& value, const std::string& path, telegramDice& out);
Error decode(const json::value& value, const std::string& path, telegramMessageOrigin& out);
Error decode(const json::value& value, const std::string& path, telegramRepliedMessage& out);
Error decode(const json::value& value, const std::string& path, telegramMessage& out);
Error decode(const json::value& value, const std::string& path,
             telegramMessageReactionUpdated& out);
Error decode(const json::value& value, const std::string& path, telegramReactionCount& out);
Error decode(const json::value& value, const std::string& path,
             telegramMessageReactionCountUpdated& out);
Error decode(const json::value& value, const std::string& path, telegramRawUpdate& out);

template <typename T>
Error decode(const json::value& value, const std::string& path, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T item{};
    if (Error error = decode(value, path, item)) {
        return error;
    }
    out = std::move(item);
    return {};
}

template <typename T>
Error decode(const json::value& value, const std::string& path, std::vector<T>& out) {
    if (value.is_null()) {
        out.clear();
        return {};
    }
    const json::array* array = value.if_array();
    if (array == nullptr) {
        return expected(path, "array");
    }
    std::vector<T> items(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (Error error = decode((*array)[i], path + "[" + std::to_string(i) + "]", items[i])) {
            return error;
        }
    }
    out = std::move(items);
    return {};
}

// Reads the known keys of one object; the first failure sticks and later reads are skipped.
class objectReader {
public:
    objectReader(const json::object& object, const std::string& path)
        : object_(object), path_(path) {}

    template <typename T> objectReader& read(std::string_view key, T& out) {
        if (error_) {
            return *this;
        }
        if (const json::value* value =
                object_.if_contains(json::string_view(key.data(), key.size()))) {
            error_ = decode(*value, childPath(path_, key), out);
        }
        return *this;
    }

    // For parts only the conversation features read: one of the wrong shape is left absent
    // rather than costing the whole update.
    template <typename T> objectReader& readIfSound(std::string_view key, T& out) {
        if (const json::value* value =
                object_.if_contains(json::string_view(key.data(), key.size()))) {
            T item{};
            if (!decode(*value, childPath(path_, key), item))
                out = std::move(item);
        }
        return *this;
    }

    Error take() { return std::move(error_); }

private:
    const json::object& object_;
    const std::string& path_;
    Error error_;
};

// Runs fill(reader) for an object; a null leaves the record untouched.
template <typename Fill>
Error decodeObject(const json::value& value, const std::string& path, Fill fill) {
    if (value.is_null()) {
        return {};
    }
    const json::object* object = value.if_object();
    if (object == nullptr) {
        return expected(path, "object");
    }
    objectReader reader(*object, path);
    fill(reader);
    return reader.take();
}

Error decode(const json::value& value, const std::string& path, std::int64_t& out) {
    switch (value.kind()) {
    case json::kind::null:
        return {};
    case json::kind::int64:
        out = value.get_int64();
        return {};
    case json::kind::uint64:
        // The parser only picks uint64 for values above the int64 range.
        if (value.get_uint64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Error::Fail(path + ": integer out of range");
        }
        out = static_cast<std::int64_t>(value.get_uint64());
        return {};
    default:
        // Fractions, exponents and numbers beyond 64 bits arrive as doubles.
        return expected(path, "integer");
    }
}

Error decode(const json::value& value, const std::string& path, std::string& out) {
    if (value.is_null()) {
        return {};
    }
    const json::string* text = value.if_string();
    if (text == nullptr) {
        return expected(path, "string");
    }
    out.assign(text->data(), text->size());
    return {};
}

Error decode(const json::value& value, const std::string& path, telegramReactionType& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("type", out.Type)
            .read("emoji", out.Emoji)
            .read("custom_emoji_id", out.CustomEmojiID);
    });
}

Error decode(const json::value& value, const std::string& path, telegramUser& out) {
    Error error = decodeObject(value, path, [&](objectReader& r) {
        r.readIfSound("id", out.ID);
        r.readIfSound("last_name", out.LastName);
        r.read("first_name", out.FirstName).read("username", out.Username);
    });
    // Names go into posts, webhook names and log lines: a line break there would forge a line.
    out.FirstName = text::NameAsOneLine(out.FirstName);
    out.Username = text::NameAsOneLine(out.Username);
    out.LastName = text::NameAsOneLine(out.LastName);
    return error;
}

Error decode(const json::value& value, const std::string& path, telegramChat& out) {
    return decodeObject(value, path,
                        [&](objectReader& r) { r.read("id", out.ID).read("title", out.Title); });
}

Error decode(const json::value& value, const std::string& path, telegramFile& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("file_id", out.FileID);
        // Only used to name a file that cannot be carried: a malformed one is left out.
        const json::object& object = value.as_object();
        if (const json::value* name = object.if_contains("file_name"); name && name->is_string())
            out.FileName = std::string(name->as_string());
        if (const json::value* size = object.if_contains("file_size")) {
            if (size->is_int64() && size->as_int64() >= 0)
                out.FileSize = static_cast<std::uint64_t>(size->as_int64());
            else if (size->is_uint64())
                out.FileSize = size->as_uint64();
        }
    });
}

// Entities only shape the text, so a malformed one is dropped instead of failing the update.
std::vector<telegramMessageEntity> lenientEntities(const json::value& value) {
    std::vector<telegramMessageEntity> entities;
    const json::array* array = value.if_array();
    if (array == nullptr)
        return entities;
    for (const json::value& item : *array) {
        const json::object* object = item.if_object();
        if (object == nullptr)
            continue;
        telegramMessageEntity entity;
        const json::value* type = object->if_contains("type");
        const json::value* offset = object->if_contains("offset");
        const json::value* length = object->if_contains("length");
        if (!type || !type->is_string() || !offset || !offset->is_int64() || !length ||
            !length->is_int64())
            continue;
        entity.Type = std::string(type->as_string());
        entity.Offset = offset->as_int64();
        entity.Length = length->as_int64();
        if (const json::value* url = object->if_contains("url"); url && url->is_string())
            entity.Url = std::string(url->as_string());
        if (const json::value* language = object->if_contains("language");
            language && language->is_string())
            entity.Language = std::string(language->as_string());
        entities.push_back(std::move(entity));
    }
    return entities;
}

Error decode(const json::value& value, const std::string& path, bool& out) {
    if (value.is_null()) {
        return {};
    }
    if (!value.is_bool()) {
        return expected(path, "boolean");
    }
    out = value.get_bool();
    return {};
}

Error decode(const json::value& value, const std::string& path, telegramSticker& out) {
    if (Error error = decode(value, path, out.File)) {
        return error;
    }
    // "thumb" is the name before Bot API 6.6.
    return decodeObject(value, path, [&](objectReader& r) {
        r.readIfSound("emoji", out.Emoji);
        r.read("is_animated", out.IsAnimated)
            .read("is_video", out.IsVideo)
            .read("thumb", out.Thumbnail)
            .read("thumbnail", out.Thumbnail);
    });
}

Error decode(const json::value& value, const std::string& path, double& out) {
    switch (value.kind()) {
    case json::kind::null:
        return {};
    case json::kind::double_:
        out = value.get_double();
        return {};
    case json::kind::int64:
        out = static_cast<double>(value.get_int64());
        return {};
    case json::kind::uint64:
        out = static_cast<double>(value.get_uint64());
        return {};
    default:
        return expected(path, "number");
    }
}

Error decode(const json::value& value, const std::string& path, telegramLocation& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("latitude", out.Latitude)
            .read("longitude", out.Longitude)
            .read("live_period", out.LivePeriod);
    });
}

Error decode(const json::value& value, const std::string& path, telegramVenue& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("location", out.Location).read("title", out.Title).read("address", out.Address);
    });
}

Error decode(const json::value& value, const std::string& path, telegramContact& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("phone_number", out.PhoneNumber)
            .read("first_name", out.FirstName)
            .read("last_name", out.LastName);
    });
}

// A poll option: only its text is read.
struct pollOption {
    std::string Text;
};

Error decode(const json::value& value, const std::string& path, pollOption& out) {
    return decodeObject(value, path, [&](objectReader& r) { r.read("text", out.Text); });
}

Error decode(const json::value& value, const std::string& path, telegramPoll& out) {
    std::vector<pollOption> options;
    Error error = decodeObject(value, path, [&](objectReader& r) {
        r.read("question", out.Question)
            .read("options", options)
            .read("type", out.Type)
            .read("allows_multiple_answers", out.AllowsMultipleAnswers)
            .read("explanation", out.Explanation);
    });
    for (pollOption& option : options)
        out.Options.push_back(std::move(option.Text));
    return error;
}

Error decode(const json::value& value, const std::string& path, telegramDice& out) {
    return decodeObject(
        value, path, [&](objectReader& r) { r.read("emoji", out.Emoji).read("value", out.Value); });
}

// The chat of a forward's origin: only its title is read.
struct originChat {
    std::string Title;
};

Error decode(const json::value& value, const std::string& path, originChat& out) {
    return decodeObject(value, path, [&](objectReader& r) { r.read("title", out.Title); });
}

Error decode(const json::value& value, const std::string& path, telegramMessageOrigin& out) {
    originChat chat;
    Error error = decodeObject(value, path, [&](objectReader& r) {
        r.read("type", out.Type)
            .read("sender_user", out.User)
            .read("sender_user_name", out.SenderUserName)
            .read("sender_chat", chat) // "chat"
            .read("chat", chat);       // "channel"
    });
    // Shown as a name in the post's first line.
    out.SenderUserName = text::NameAsOneLine(out.SenderUserName);
    out.ChatTitle = text::NameAsOneLine(chat.Title);
    return error;
}

// The message kinds that tell of a change in the chat rather than say something: not relayed.
// Sorted, for the binary search.
constexpr std::string_view kServiceKinds[] = {
    "boost_added",
    "channel_chat_created",
    "chat_background_set",
    "chat_shared",
    "checklist_tasks_added",
    "checklist_tasks_done",
    "connected_website",
    "delete_chat_photo",
    "direct_message_price_changed",
    "forum_topic_closed",
    "forum_topic_created",
    "forum_topic_edited",
    "forum_topic_reopened",
    "general_forum_topic_hidden",
    "general_forum_topic_unhidden",
    "gift",
    "giveaway_completed",
    "giveaway_created",
    "group_chat_created",
    "left_chat_member",
    "message_auto_delete_timer_changed",
    "migrate_from_chat_id",
    "migrate_to_chat_id",
    "new_chat_members",
    "new_chat_photo",
    "new_chat_title",
    "paid_message_price_changed",
    "passport_data",
    "pinned_message",
    "proximity_alert_triggered",
    "refunded_payment",
    "successful_payment",
    "supergroup_chat_created",
    "unique_gift",
    "users_shared",
    "video_chat_ended",
    "video_chat_participants_invited",
    "video_chat_scheduled",
    "video_chat_started",
    "web_app_data",
    "write_access_allowed",
};
static_assert(std::is_sorted(std::begin(kServiceKinds), std::end(kServiceKinds)));

// The string at object[key][field] for an object under key (empty when that has no such
// string); nothing without one.
std::optional<std::string> fieldOf(const json::object& object, std::string_view key,
                                   std::string_view field) {
    const json::value* inner = object.if_contains(json::string_view(key.data(), key.size()));
    if (inner == nullptr || !inner->is_object())
        return std::nullopt;
    const json::value* text =
        inner->as_object().if_contains(json::string_view(field.data(), field.size()));
    if (text == nullptr || !text->is_string())
        return std::string();
    return std::string(text->as_string());
}

bool holdsObject(const json::object& object, std::string_view key) {
    const json::value* inner = object.if_contains(json::string_view(key.data(), key.size()));
    return inner != nullptr && inner->is_object();
}

// The forms are read leniently: one that does not decode is left absent, never costing a
// message that went before they were read.
void decodeForms(const json::value& value, const std::string& path, telegramMessageForms& out) {
    const json::object* object = value.if_object();
    if (object == nullptr)
        return;
    objectReader r(*object, path);
    r.readIfSound("location", out.Location)
        .readIfSound("venue", out.Venue)
        .readIfSound("contact", out.Contact)
        .readIfSound("poll", out.Poll)
        .readIfSound("dice", out.Dice)
        .readIfSound("forward_origin", out.ForwardOrigin);
    out.GameTitle = fieldOf(*object, "game", "title");
    out.InvoiceTitle = fieldOf(*object, "invoice", "title");
    out.Giveaway = holdsObject(*object, "giveaway");
    out.GiveawayWinners = holdsObject(*object, "giveaway_winners");
    out.Story = holdsObject(*object, "story");
    out.PaidMedia = holdsObject(*object, "paid_media");
    out.ChecklistTitle = fieldOf(*object, "checklist", "title");
    // One pass over the message's keys: a message holds a dozen, the table forty.
    for (const json::key_value_pair& entry : *object) {
        const std::string_view key(entry.key().data(), entry.key().size());
        if (!entry.value().is_null() &&
            std::binary_search(std::begin(kServiceKinds), std::end(kServiceKinds), key)) {
            out.ServiceKind = std::string(key);
            break;
        }
    }
}

Error decode(const json::value& value, const std::string& path, telegramRepliedMessage& out) {
    decodeForms(value, path, out.Forms);
    return decodeObject(value, path, [&](objectReader& r) {
        r.readIfSound("sticker", out.Sticker);
        r.read("message_id", out.MessageID)
            .read("from", out.From)
            .read("text", out.Text)
            .read("caption", out.Caption);
    });
}

Error decode(const json::value& value, const std::string& path, telegramMessage& out) {
    if (const json::object* object = value.if_object()) {
        if (const json::value* entities = object->if_contains("entities"))
            out.Entities = lenientEntities(*entities);
        if (const json::value* entities = object->if_contains("caption_entities"))
            out.CaptionEntities = lenientEntities(*entities);
    }
    decodeForms(value, path, out.Forms);
    return decodeObject(value, path, [&](objectReader& r) {
        // Kinds the bridge learned to carry later: one that does not decode is left absent
        // rather than failing an update that was relayed before they were read.
        r.readIfSound("sticker", out.Sticker)
            .readIfSound("video_note", out.VideoNote)
            .readIfSound("reply_to_message", out.ReplyToMessage)
            .readIfSound("is_topic_message", out.IsTopicMessage)
            .readIfSound("message_thread_id", out.MessageThreadID)
            .readIfSound("media_group_id", out.MediaGroupID)
            .readIfSound("caption", out.Caption);
        r.read("message_id", out.MessageID)
            .read("from", out.From)
            .read("chat", out.Chat)
            .read("text", out.Text)
            .read("photo", out.Photo)
            .read("document", out.Document)
            .read("video", out.Video)
            .read("audio", out.Audio)
            .read("voice", out.Voice)
            .read("animation", out.Animation);
    });
}

Error decode(const json::value& value, const std::string& path,
             telegramMessageReactionUpdated& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.readIfSound("date", out.Date)
            .readIfSound("user", out.User)
            .readIfSound("actor_chat", out.ActorChat);
        r.read("chat", out.Chat)
            .read("message_id", out.MessageID)
            .read("old_reaction", out.OldReaction)
            .read("new_reaction", out.NewReaction);
    });
}

Error decode(const json::value& value, const std::string& path, telegramReactionCount& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("type", out.Type).read("total_count", out.TotalCount);
    });
}

Error decode(const json::value& value, const std::string& path,
             telegramMessageReactionCountUpdated& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.read("chat", out.Chat).read("message_id", out.MessageID).read("reactions", out.Reactions);
    });
}

Error decode(const json::value& value, const std::string& path, telegramRawUpdate& out) {
    return decodeObject(value, path, [&](objectReader& r) {
        r.readIfSound("message_reaction_count", out.MessageReactionCount);
        r.read("update_id", out.UpdateID)
            .read("message", out.Message)
            .readIfSound("edited_message", out.EditedMessage)
            .read("message_reaction", out.MessageReaction);
    });
}

Error caughtException(const std::exception& e) {
    return Error::Fail(std::string("JSON: ") + e.what());
}

} // namespace

Result<std::vector<std::string>> DecodeUpdateArray(std::string_view resultJson) {
    if (IsJsonNull(resultJson)) {
        return std::vector<std::string>{};
    }
    // Split without decoding: an element too deep or malformed then fails on its own.
    auto split = SplitJsonArray(resultJson);
    if (!split) {
        std::string_view trimmed =
            resultJson.substr(std::min(resultJson.find_first_not_of(" \t\r\n"), resultJson.size()));
        if (trimmed.empty() || trimmed.front() != '[') {
            return Error::Fail("result is not a JSON array");
        }
        return Error::Fail("invalid JSON: " + split.error().Text());
    }
    return std::vector<std::string>(split->begin(), split->end());
}

Result<telegramRawUpdate> DecodeRawUpdate(std::string_view raw) {
    try {
        json::monotonic_resource storage;
        Result<json::value> parsed = parseJson(raw, storage);
        if (!parsed) {
            return parsed.error();
        }
        if (!parsed->is_null() && !parsed->is_object()) {
            return Error::Fail("update: expected object");
        }
        telegramRawUpdate update;
        if (Error error = decode(*parsed, "", update)) {
            return error;
        }
        return update;
    } catch (const std::exception& e) {
        return caughtException(e);
    }
}

Result<std::int64_t> DecodeUpdateID(std::string_view raw) {
    try {
        auto members = SplitJsonObject(raw);
        if (!members) {
            return members.error();
        }
        // The decoder keeps the last of repeated keys; so does this.
        const std::string_view* idText = nullptr;
        for (const auto& [key, text] : *members) {
            if (key == "update_id") {
                idText = &text;
            }
        }
        if (idText == nullptr) {
            return Error::Fail("update_id: missing");
        }
        json::monotonic_resource storage;
        Result<json::value> parsed = parseJson(*idText, storage);
        if (!parsed) {
            return Error::Fail("update_id: " + parsed.error().Text());
        }
        if (parsed->is_null()) {
            return Error::Fail("update_id: null");
        }
        std::int64_t id = 0;
        if (Error error = decode(*parsed, "update_id", id)) {
            return error;
        }
        return id;
    } catch (const std::exception& e) {
        return caughtException(e);
    }
}

Result<std::vector<std::string>> ObjectKeys(std::string_view raw) {
    try {
        json::monotonic_resource storage;
        Result<json::value> parsed = parseJson(raw, storage);
        if (!parsed) {
            return parsed.error();
        }
        if (parsed->is_null()) {
            return std::vector<std::string>{};
        }
        const json::object* object = parsed->if_object();
        if (object == nullptr) {
            return Error::Fail("not a JSON object");
        }
        // The parsed object already holds each key once.
        std::vector<std::string> keys;
        keys.reserve(object->size());
        for (const json::key_value_pair& entry : *object) {
            keys.emplace_back(entry.key().data(), entry.key().size());
        }
        return keys;
    } catch (const std::exception& e) {
        return caughtException(e);
    }
}

} // namespace velmora::platform
