#include "platform/telegram/telegram_json.h"
#include "src/telegram_poller/message_forms.h"
#include "src/telegram_poller/sticker_media.h"
#include "tests/unit/support/telegram_message_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// What the Bot API's objects become, from the decoded JSON on: the shapes a table of whole
// messages through the binary does not reach.
TEST(MessageForms, TextOfEachShape) {
    struct Case {
        const char* what;
        std::string fields;
        std::string text;
        bool relayStickers = false;
    };
    const std::string moscowLink =
        "https://www.openstreetmap.org/?mlat=55.00000&mlon=37.00000#map=17/55.00000/37.00000";
    const Case cases[] = {
        {"whole-number coordinates", R"("location": {"latitude": 55, "longitude": 37})",
         "📍 55.00000, 37.00000\n" + moscowLink},
        {"rounded to five places", R"("location": {"latitude": 0.000004, "longitude": 179.999996})",
         "📍 0.00000, 180.00000\nhttps://www.openstreetmap.org/"
         "?mlat=0.00000&mlon=180.00000#map=17/0.00000/180.00000"},
        {"just south of the equator, west of Greenwich",
         R"("location": {"latitude": -0.000001, "longitude": -0.0})",
         "📍 0.00000, 0.00000\nhttps://www.openstreetmap.org/"
         "?mlat=0.00000&mlon=0.00000#map=17/0.00000/0.00000"},
        {"venue without address",
         R"("venue": {"location": {"latitude": 55, "longitude": 37}, "title": "Park"})",
         "Park\n📍 55.00000, 37.00000\n" + moscowLink},
        {"contact without a name", R"("contact": {"phone_number": "+100"})", "👤 +100"},
        {"contact with last name only",
         R"("contact": {"phone_number": "1", "first_name": "", "last_name": "Roe"})", "👤 Roe\n1"},
        {"quiz with several answers",
         R"("poll": {"question": "Q", "options": [{"text": "a"}], "type": "quiz",
                     "allows_multiple_answers": true})",
         "📊 Q (quiz) (several answers)\n• a"},
        {"poll without options", R"("poll": {"question": "Empty?", "options": []})", "📊 Empty?"},
        {"dice without emoji", R"("dice": {"value": 3})", "🎲 3"},
        {"game without title", R"("game": {"description": "d"})", "[game]"},
        {"giveaway winners", R"("giveaway_winners": {"winner_count": 2})", "[giveaway winners]"},
        {"sticker carried: its file says it", R"("sticker": {"file_id": "s", "emoji": "😀"})", "",
         true},
        {"sticker with no file to carry", R"("sticker": {"file_id": "", "emoji": "😀"})",
         "[sticker 😀]", true},
        {"video note carried", R"("video_note": {"file_id": "v"})", "", true},
        {"user without last name",
         R"("text": "t", "forward_origin": {"type": "user", "sender_user": {"first_name": "Bo"}})",
         "↪ forwarded from Bo\nt"},
        {"channel, its author's signature left out",
         R"("text": "t", "forward_origin": {"type": "channel", "chat": {"title": "News"},
                                             "author_signature": "Ed"})",
         "↪ forwarded from News\nt"},
        {"origin of a kind unknown", R"("text": "t", "forward_origin": {"type": "future"})",
         "↪ forwarded\nt"},
        {"chat without title", R"("text": "t", "forward_origin": {"type": "chat"})",
         "↪ forwarded\nt"},
        // Telegram never sends these; the message must still go with what it holds.
        {"latitude not a number",
         R"("text": "kept", "location": {"latitude": "55", "longitude": 37})", "kept"},
        {"poll options not a list", R"("text": "kept", "poll": {"question": "Q", "options": 3})",
         "kept"},
        {"origin not an object", R"("text": "kept", "forward_origin": "Bob")", "kept"},
        {"game not an object", R"("text": "kept", "game": "chess")", "kept"},
        {"a null form", R"("text": "kept", "contact": null, "story": null)", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::telegramMessage message = decodeMessage(c.fields);
        EXPECT_EQ(telegramMessageText(message, carriedFiles(message, c.relayStickers), false),
                  c.text);
    }
}

TEST(MessageForms, ServiceKindIsTheFirstServiceKey) {
    struct Case {
        const char* what;
        std::string fields;
        std::string kind;
    };
    const Case cases[] = {
        {"members joined", R"("new_chat_members": [{"first_name": "Dan"}])", "new_chat_members"},
        {"a pin", R"("pinned_message": {"message_id": 4, "text": "t"})", "pinned_message"},
        {"photo deleted", R"("delete_chat_photo": true)", "delete_chat_photo"},
        {"a null is no service", R"("text": "t", "pinned_message": null)", ""},
        {"a text", R"("text": "t")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeMessage(c.fields).Forms.ServiceKind, c.kind);
    }
}

// A reply quotes the message it answers by its form too, a sticker included whatever is carried.
TEST(MessageForms, RepliedMessageTextPutsTheFormFirst) {
    struct Case {
        const char* what;
        std::string replied;
        std::string text;
    };
    const Case cases[] = {
        {"a sticker", R"({"message_id": 3, "sticker": {"file_id": "s", "emoji": "🐱"}})",
         "[sticker 🐱]"},
        {"a dice", R"({"message_id": 3, "dice": {"emoji": "🎳", "value": 2}})", "🎳 2"},
        {"a caption", R"({"message_id": 3, "caption": "look"})", "look"},
        {"text over caption", R"({"message_id": 3, "text": "t", "caption": "c"})", "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::telegramMessage message =
            decodeMessage(R"("text": "r", "reply_to_message": )" + c.replied);
        ASSERT_TRUE(message.ReplyToMessage);
        EXPECT_EQ(repliedMessageText(*message.ReplyToMessage), c.text);
    }
}

} // namespace
} // namespace velmora
