#include "platform/telegram/telegram_json.h"
#include "src/telegram_poller/sticker_media.h"
#include "tests/unit/support/telegram_message_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Which file stands for the message's sticker or video note, by the Bot API's own objects.
TEST(StickerMedia, ChoosesThePictureDiscordCanShow) {
    struct Case {
        const char* what;
        std::string fields;
        std::vector<std::string> chosen; // "kind:file_id"
    };
    const std::string thumb = R"("thumbnail": {"file_id": "th", "width": 128})";
    const Case cases[] = {
        {"static",
         R"("sticker": {"file_id": "st", "is_animated": false, "is_video": false, )" + thumb + "}",
         {"sticker:st"}},
        {"animated",
         R"("sticker": {"file_id": "tgs", "is_animated": true, )" + thumb + "}",
         {"sticker:th"}},
        {"video",
         R"("sticker": {"file_id": "webm", "is_video": true, )" + thumb + "}",
         {"sticker:th"}},
        {"animated, the name before Bot API 6.6",
         R"("sticker": {"file_id": "tgs", "is_animated": true, "thumb": {"file_id": "old"}})",
         {"sticker:old"}},
        {"video without thumbnail",
         R"("sticker": {"file_id": "webm", "is_video": true})",
         {"sticker:webm"}},
        {"animated, empty thumbnail",
         R"("sticker": {"file_id": "tgs", "is_animated": true, "thumbnail": {"file_id": ""}})",
         {"sticker:tgs"}},
        {"video note",
         R"("video_note": {"file_id": "vn", "length": 240, "duration": 3})",
         {"video_note:vn"}},
        {"no file id", R"("sticker": {"is_animated": false})", {}},
        {"text only", R"("text": "hi")", {}},
        // Telegram never sends these; the rest of the message must still go.
        {"sticker not an object", R"("sticker": "st", "text": "kept")", {}},
        {"wrong flag type",
         R"("sticker": {"file_id": "st", "is_video": "yes"}, "text": "kept")",
         {}},
        {"video note with numeric id", R"("video_note": {"file_id": 12}, "text": "kept")", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::telegramMessage message = decodeMessage(c.fields);
        std::vector<std::string> chosen;
        for (const TelegramFileChoice& choice : stickerMedia(message))
            chosen.push_back(std::string(choice.Kind) + ":" + choice.File->FileID);
        EXPECT_EQ(chosen, c.chosen);
        if (c.fields.find("kept") != std::string::npos) {
            EXPECT_EQ(message.Text, "kept");
        }
    }
}

} // namespace
} // namespace velmora
