#include "platform/telegram/telegram_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DecodeRawUpdate, MessageUpdateReadsEveryField) {
    const auto update = DecodeRawUpdate(R"({
        "update_id": 900000001,
        "message": {
            "message_id": 42,
            "from": {"id": 7, "is_bot": false, "first_name": "Анна", "last_name": "X",
                     "username": "anna"},
            "chat": {"id": -1001234567890, "type": "supergroup", "title": "t"},
            "date": 1700000000,
            "text": "hi \"there\"\n👍",
            "caption": "ignored",
            "photo": [{"file_id": "small", "width": 90}, {"file_id": "large", "width": 1280}],
            "document": {"file_id": "doc", "file_name": "a.pdf"},
            "video": {"file_id": "vid"},
            "audio": {"file_id": "aud"},
            "voice": {"file_id": "voi"},
            "animation": {"file_id": "ani"}
        }
    })");
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(update->UpdateID, 900000001);
    EXPECT_FALSE(update->MessageReaction);
    ASSERT_TRUE(update->Message);
    const telegramMessage& m = *update->Message;
    EXPECT_EQ(m.MessageID, 42);
    ASSERT_TRUE(m.From);
    EXPECT_EQ(m.From->FirstName, "Анна");
    EXPECT_EQ(m.From->Username, "anna");
    ASSERT_TRUE(m.Chat);
    EXPECT_EQ(m.Chat->ID, -1001234567890);
    EXPECT_EQ(m.Text, "hi \"there\"\n👍");
    ASSERT_EQ(m.Photo.size(), 2u);
    EXPECT_EQ(m.Photo[0].FileID, "small");
    EXPECT_EQ(m.Photo[1].FileID, "large");
    ASSERT_TRUE(m.Document && m.Video && m.Audio && m.Voice && m.Animation);
    EXPECT_EQ(m.Document->FileID, "doc");
    EXPECT_EQ(m.Video->FileID, "vid");
    EXPECT_EQ(m.Audio->FileID, "aud");
    EXPECT_EQ(m.Voice->FileID, "voi");
    EXPECT_EQ(m.Animation->FileID, "ani");
}

TEST(DecodeRawUpdate, ReactionUpdateReadsEveryField) {
    const auto update = DecodeRawUpdate(R"({"update_id": 5, "message_reaction": {
        "chat": {"id": -100, "type": "group"}, "message_id": 77,
        "user": {"id": 1, "first_name": "u"}, "date": 1,
        "old_reaction": [{"type": "emoji", "emoji": "👍"}],
        "new_reaction": [{"type": "custom_emoji", "custom_emoji_id": "5"},
                         {"type": "paid"}, {"type": "emoji", "emoji": "🔥"}]}})");
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(update->UpdateID, 5);
    EXPECT_FALSE(update->Message);
    ASSERT_TRUE(update->MessageReaction);
    const telegramMessageReactionUpdated& r = *update->MessageReaction;
    EXPECT_EQ(r.Chat.ID, -100);
    EXPECT_EQ(r.MessageID, 77);
    ASSERT_EQ(r.OldReaction.size(), 1u);
    EXPECT_EQ(r.OldReaction[0].Type, "emoji");
    EXPECT_EQ(r.OldReaction[0].Emoji, "👍");
    ASSERT_EQ(r.NewReaction.size(), 3u);
    EXPECT_EQ(r.NewReaction[0].Type, "custom_emoji");
    EXPECT_EQ(r.NewReaction[0].CustomEmojiID, "5");
    EXPECT_EQ(r.NewReaction[0].Emoji, "");
    EXPECT_EQ(r.NewReaction[1].Type, "paid");
    EXPECT_EQ(r.NewReaction[2].Emoji, "🔥");
}

// Inputs that decode; check() looks at the fields the case is about.
struct DecodeCase {
    const char* name;
    std::string json;
    void (*check)(const telegramRawUpdate&);
};

const DecodeCase kDecodeCases[] = {
    {"literal null is a zero update", "null",
     [](const telegramRawUpdate& u) {
         EXPECT_EQ(u.UpdateID, 0);
         EXPECT_FALSE(u.Message);
         EXPECT_FALSE(u.MessageReaction);
     }},
    {"empty object", "{}",
     [](const telegramRawUpdate& u) {
         EXPECT_EQ(u.UpdateID, 0);
         EXPECT_FALSE(u.Message);
     }},
    {"unknown keys of any shape are ignored",
     R"({"edited_message": {"text": 5}, "x": [1, {"y": null}], "update_id": 3, "z": 1.5})",
     [](const telegramRawUpdate& u) {
         EXPECT_EQ(u.UpdateID, 3);
         EXPECT_FALSE(u.Message);
     }},
    {"null objects stay absent",
     R"({"update_id": null, "message": null, "message_reaction": null})",
     [](const telegramRawUpdate& u) {
         EXPECT_EQ(u.UpdateID, 0);
         EXPECT_FALSE(u.Message);
         EXPECT_FALSE(u.MessageReaction);
     }},
    {"nulls inside a message leave zero values",
     R"({"message": {"message_id": null, "from": null, "chat": null, "text": null,
                     "photo": null, "document": null, "animation": null}})",
     [](const telegramRawUpdate& u) {
         ASSERT_TRUE(u.Message);
         EXPECT_EQ(u.Message->MessageID, 0);
         EXPECT_FALSE(u.Message->From);
         EXPECT_FALSE(u.Message->Chat);
         EXPECT_EQ(u.Message->Text, "");
         EXPECT_TRUE(u.Message->Photo.empty());
         EXPECT_FALSE(u.Message->Document);
         EXPECT_FALSE(u.Message->Animation);
     }},
    {"empty message object is present", R"({"message": {}})",
     [](const telegramRawUpdate& u) {
         ASSERT_TRUE(u.Message);
         EXPECT_FALSE(u.Message->From);
         EXPECT_TRUE(u.Message->Photo.empty());
     }},
    {"null reaction chat and null list elements give zero records",
     R"({"message_reaction": {"chat": null, "new_reaction": [null, {"type": "emoji"}]}})",
     [](const telegramRawUpdate& u) {
         ASSERT_TRUE(u.MessageReaction);
         EXPECT_EQ(u.MessageReaction->Chat.ID, 0);
         ASSERT_EQ(u.MessageReaction->NewReaction.size(), 2u);
         EXPECT_EQ(u.MessageReaction->NewReaction[0].Type, "");
         EXPECT_EQ(u.MessageReaction->NewReaction[1].Type, "emoji");
     }},
    {"int64 limits", R"({"update_id": 9223372036854775807, "message_reaction":
                          {"chat": {"id": -9223372036854775808}}})",
     [](const telegramRawUpdate& u) {
         EXPECT_EQ(u.UpdateID, INT64_MAX);
         ASSERT_TRUE(u.MessageReaction);
         EXPECT_EQ(u.MessageReaction->Chat.ID, INT64_MIN);
     }},
    {"escapes are decoded", R"({"message": {"text": "a\u00e9\ud83d\udc4d\\\"\n"}})",
     [](const telegramRawUpdate& u) {
         ASSERT_TRUE(u.Message);
         EXPECT_EQ(u.Message->Text, "aé👍\\\"\n");
     }},
    {"duplicate key: the last one wins", R"({"update_id": 1, "update_id": 2})",
     [](const telegramRawUpdate& u) { EXPECT_EQ(u.UpdateID, 2); }},
    {"a reply, in a forum topic", R"({"message": {"message_id": 9, "is_topic_message": true,
        "message_thread_id": 4, "reply_to_message": {"message_id": 4, "text": "t",
        "caption": "c", "from": {"first_name": "Bob"}, "reply_to_message": {"bad": 1}}}})",
     [](const telegramRawUpdate& u) {
         ASSERT_TRUE(u.Message && u.Message->ReplyToMessage);
         EXPECT_EQ(u.Message->ReplyToMessage->MessageID, 4);
         EXPECT_EQ(u.Message->ReplyToMessage->Text, "t");
         EXPECT_EQ(u.Message->ReplyToMessage->Caption, "c");
         EXPECT_EQ(u.Message->ReplyToMessage->From->FirstName, "Bob");
         EXPECT_TRUE(u.Message->IsTopicMessage);
         EXPECT_EQ(u.Message->MessageThreadID, 4);
     }},
    // Read only by the conversation features: a malformed one costs the message nothing.
    {"a malformed reply or edit is left out", R"({"message": {"text": "kept",
        "reply_to_message": {"message_id": "x"}, "is_topic_message": 1},
        "edited_message": {"text": 5}})",
     [](const telegramRawUpdate& u) {
         ASSERT_TRUE(u.Message);
         EXPECT_EQ(u.Message->Text, "kept");
         EXPECT_FALSE(u.Message->ReplyToMessage);
         EXPECT_FALSE(u.Message->IsTopicMessage);
         EXPECT_FALSE(u.EditedMessage);
     }},
    {"an edited message", R"({"edited_message": {"message_id": 3, "text": "new",
        "chat": {"id": -5}}})",
     [](const telegramRawUpdate& u) {
         EXPECT_FALSE(u.Message);
         ASSERT_TRUE(u.EditedMessage);
         EXPECT_EQ(u.EditedMessage->Text, "new");
         EXPECT_EQ(u.EditedMessage->Chat->ID, -5);
     }},
    {"nesting deeper than 32 levels in an unknown key is accepted",
     R"({"update_id": 8, "deep": )" + nested(200) + "}",
     [](const telegramRawUpdate& u) { EXPECT_EQ(u.UpdateID, 8); }},
};

TEST(DecodeRawUpdate, DecodesByKey) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const auto update = DecodeRawUpdate(c.json);
        ASSERT_TRUE(update) << update.error().Text();
        c.check(*update);
    }
}

struct FailCase {
    const char* name;
    std::string json;
    const char* errorPrefix; // the error text starts with this
};

const FailCase kFailCases[] = {
    {"string update_id", R"({"update_id": "x"})", "update_id: expected integer"},
    {"fractional update_id", R"({"update_id": 1.5})", "update_id: expected integer"},
    {"integral double update_id", R"({"update_id": 1.0})", "update_id: expected integer"},
    {"exponent update_id", R"({"update_id": 1e3})", "update_id: expected integer"},
    {"above int64", R"({"update_id": 9223372036854775808})", "update_id: integer out of range"},
    {"above uint64", R"({"update_id": 18446744073709551616})", "update_id: expected integer"},
    {"below int64", R"({"update_id": -9223372036854775809})", "update_id: expected integer"},
    {"bool update_id", R"({"update_id": true})", "update_id: expected integer"},
    {"number message", R"({"message": 5})", "message: expected object"},
    {"array message", R"({"message": []})", "message: expected object"},
    {"number text", R"({"message": {"text": 7}})", "message.text: expected string"},
    {"object text", R"({"message": {"text": {}}})", "message.text: expected string"},
    {"string message_id", R"({"message": {"message_id": "1"}})",
     "message.message_id: expected integer"},
    {"from not object", R"({"message": {"from": "me"}})", "message.from: expected object"},
    {"number username", R"({"message": {"from": {"username": 1}}})",
     "message.from.username: expected string"},
    {"string chat id", R"({"message": {"chat": {"id": "-5"}}})",
     "message.chat.id: expected integer"},
    {"photo not list", R"({"message": {"photo": {"file_id": "a"}}})",
     "message.photo: expected array"},
    {"photo entry not object", R"({"message": {"photo": [{"file_id": "a"}, 3]}})",
     "message.photo[1]: expected object"},
    {"number file_id", R"({"message": {"photo": [{"file_id": 1}]}})",
     "message.photo[0].file_id: expected string"},
    {"animation file_id", R"({"message": {"animation": {"file_id": []}}})",
     "message.animation.file_id: expected string"},
    {"reaction chat not object", R"({"message_reaction": {"chat": 1}})",
     "message_reaction.chat: expected object"},
    {"reaction list not list", R"({"message_reaction": {"old_reaction": "👍"}})",
     "message_reaction.old_reaction: expected array"},
    {"reaction type not string", R"({"message_reaction": {"new_reaction": [{"type": true}]}})",
     "message_reaction.new_reaction[0].type: expected string"},
    {"top-level array", "[]", "update: expected object"},
    {"top-level number", "5", "update: expected object"},
    {"top-level string", R"("x")", "update: expected object"},
    {"empty input", "", "invalid JSON"},
    {"truncated", R"({"update_id": 1)", "invalid JSON"},
    {"trailing garbage", R"({"update_id": 1} x)", "invalid JSON"},
    {"comment", R"({"update_id": 1 /* c */})", "invalid JSON"},
    {"invalid UTF-8", "{\"message\": {\"text\": \"\xff\"}}", "invalid JSON"},
    {"10000-deep nesting", R"({"update_id": 1, "x": )" + nested(10000) + "}", "invalid JSON"},
};

TEST(DecodeRawUpdate, WrongTypesAndBadJsonFail) {
    for (const FailCase& c : kFailCases) {
        SCOPED_TRACE(c.name);
        const auto update = DecodeRawUpdate(c.json);
        ASSERT_FALSE(update);
        EXPECT_EQ(update.error().Text().rfind(c.errorPrefix, 0), 0u) << update.error().Text();
    }
}

TEST(DecodeRawUpdate, MultiMegabyteText) {
    const std::string text(5 * 1024 * 1024, 'a');
    const auto update =
        DecodeRawUpdate(R"({"update_id": 1, "message": {"text": ")" + text + R"("}})");
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(update->Message->Text, text);
}

struct ArrayCase {
    const char* name;
    std::string json;
    std::vector<std::string> elements;
};

const ArrayCase kArrayCases[] = {
    {"null is an empty batch", "null", {}},
    {"empty array", " [ ] ", {}},
    {"objects come back as written",
     R"([ {"update_id": 1, "message": {"text": "a b"}}, {"update_id":2} ])",
     {R"({"update_id": 1, "message": {"text": "a b"}})", R"({"update_id":2})"}},
    {"elements of any kind are kept",
     R"([1, "x", null, [true]])",
     {"1", R"("x")", "null", "[true]"}},
};

TEST(DecodeUpdateArray, SplitsElements) {
    for (const ArrayCase& c : kArrayCases) {
        SCOPED_TRACE(c.name);
        const auto elements = DecodeUpdateArray(c.json);
        ASSERT_TRUE(elements) << elements.error().Text();
        EXPECT_EQ(*elements, c.elements);
    }
}

TEST(DecodeUpdateArray, ElementsDecodeAsUpdates) {
    const auto elements = DecodeUpdateArray(
        R"([{"update_id": 10, "message_reaction": {"new_reaction": [{"type": "emoji",
             "emoji": "\u270d\ufe0f"}]}}, {"update_id": 11, "message": {"text": "тест"}}])");
    ASSERT_TRUE(elements) << elements.error().Text();
    ASSERT_EQ(elements->size(), 2u);
    const auto first = DecodeRawUpdate((*elements)[0]);
    const auto second = DecodeRawUpdate((*elements)[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->UpdateID, 10);
    EXPECT_EQ(first->MessageReaction->NewReaction.at(0).Emoji, "\xe2\x9c\x8d\xef\xb8\x8f");
    EXPECT_EQ(second->UpdateID, 11);
    EXPECT_EQ(second->Message->Text, "тест");
}

TEST(DecodeUpdateArray, NonArraysFail) {
    const std::string inputs[] = {
        "{}",    R"({"result": []})", "5",   R"("[]")", "true", "", "[", "[1,]",
        "[1 2]", R"(["open)",         "[{]}"};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 20));
        const auto elements = DecodeUpdateArray(input);
        ASSERT_FALSE(elements);
        EXPECT_FALSE(elements.error().Text().empty());
    }
    EXPECT_EQ(DecodeUpdateArray("{}").error().Text(), "result is not a JSON array");
}

TEST(DecodeUpdateArray, TooDeepElementFailsAlone) {
    const auto elements = DecodeUpdateArray("[" + nested(100000) + R"(, {"update_id": 7})" + "]");
    ASSERT_TRUE(elements) << elements.error().Text();
    ASSERT_EQ(elements->size(), 2u);
    EXPECT_FALSE(DecodeRawUpdate((*elements)[0]));
    const auto good = DecodeRawUpdate((*elements)[1]);
    ASSERT_TRUE(good) << good.error().Text();
    EXPECT_EQ(good->UpdateID, 7);
}

TEST(DecodeUpdateArray, MultiMegabyteBatch) {
    const std::string text(5 * 1024 * 1024, 'z');
    const auto elements =
        DecodeUpdateArray(R"([{"update_id":1,"message":{"text":")" + text + R"("}}])");
    ASSERT_TRUE(elements) << elements.error().Text();
    ASSERT_EQ(elements->size(), 1u);
    const auto update = DecodeRawUpdate(elements->front());
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(update->Message->Text, text);
}

struct UpdateIDCase {
    const char* name;
    std::string json;
    std::optional<std::int64_t> id; // nullopt: unreadable
};

const UpdateIDCase kUpdateIDCases[] = {
    {"a field of the wrong type elsewhere", R"({"update_id":42,"message":{"text":5}})", 42},
    {"nested past the decoder's depth", R"({"message":)" + nested(100000) + R"(,"update_id":7})",
     7},
    {"the largest id", R"({"update_id":9223372036854775807,"message":[]})", INT64_MAX},
    {"a negative id", R"({"update_id":-1,"message":1})", -1},
    {"the last of repeated keys", R"({"update_id":1,"update_id":2})", 2},
    {"missing", R"({"message":{"text":5}})", std::nullopt},
    {"null", R"({"update_id":null})", std::nullopt},
    {"a string", R"({"update_id":"42"})", std::nullopt},
    {"a fraction", R"({"update_id":4.5})", std::nullopt},
    {"beyond 64 bits", R"({"update_id":9223372036854775808})", std::nullopt},
    {"malformed number", R"({"update_id":12ab})", std::nullopt},
    {"not an object", "[1]", std::nullopt},
    {"broken JSON", R"({"update_id":1,)", std::nullopt},
};

TEST(DecodeUpdateID, ReadsTheIdOfUpdatesThatDoNotDecode) {
    for (const UpdateIDCase& c : kUpdateIDCases) {
        SCOPED_TRACE(c.name);
        const auto id = DecodeUpdateID(c.json);
        if (c.id) {
            ASSERT_TRUE(id) << id.error().Text();
            EXPECT_EQ(*id, *c.id);
        } else {
            EXPECT_FALSE(id);
        }
    }
}

struct KeysCase {
    const char* name;
    std::string json;
    std::vector<std::string> keys;
};

const KeysCase kKeysCases[] = {
    {"document order",
     R"({"update_id": 1, "message": {"a": 1}, "b": null})",
     {"update_id", "message", "b"}},
    {"null gives none", "null", {}},
    {"empty object", "{}", {}},
    {"duplicates listed once", R"({"a": 1, "b": 2, "a": 3})", {"a", "b"}},
    {"escaped key decoded", R"({"k\u00e9y": 0})", {"kéy"}},
};

TEST(ObjectKeys, ListsDistinctKeys) {
    for (const KeysCase& c : kKeysCases) {
        SCOPED_TRACE(c.name);
        const auto keys = ObjectKeys(c.json);
        ASSERT_TRUE(keys) << keys.error().Text();
        EXPECT_EQ(*keys, c.keys);
    }
}

TEST(ObjectKeys, NonObjectsFail) {
    const std::string inputs[] = {
        "[]", "1", R"("a")", "", "{", R"({"a":1}{})", R"({"a": )" + nested(10000) + "}"};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 20));
        EXPECT_FALSE(ObjectKeys(input));
    }
}

} // namespace
} // namespace velmora::platform
