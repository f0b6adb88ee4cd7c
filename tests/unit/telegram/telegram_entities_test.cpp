#include "platform/telegram/telegram_entity_json.h"
#include "platform/telegram/telegram_json.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(TelegramEntitiesTest, DecodedLenientlyAMalformedOneIsLeftOutNotTheUpdate) {
    const auto update = DecodeRawUpdate(R"({"update_id":1,"message":{"message_id":2,"text":"hi",
        "entities":[{"type":"bold","offset":0,"length":2},
                    {"type":"pre","offset":0,"length":1,"language":"cpp"},
                    {"type":"text_link","offset":1,"length":1,"url":"https://e.com"},
                    {"type":"italic","offset":"0","length":1},
                    {"type":7,"offset":0,"length":1},
                    {"type":"code","offset":0},
                    "bold", null, [],
                    {"type":"underline","offset":1,"length":1,"url":5,"language":null}]}})");
    ASSERT_TRUE(update) << update.error().Text();
    const auto& entities = update->Message->Entities;
    ASSERT_EQ(entities.size(), 4u);
    EXPECT_EQ(entities[0].Type, "bold");
    EXPECT_EQ(entities[1].Language, "cpp");
    EXPECT_EQ(entities[2].Url, "https://e.com");
    EXPECT_EQ(entities[3].Type, "underline");
    EXPECT_EQ(entities[3].Url, "");

    for (const char* value : {R"("bold")", "7", "null", "{}"}) {
        SCOPED_TRACE(value);
        const auto odd = DecodeRawUpdate(
            std::string(R"({"update_id":1,"message":{"text":"hi","entities":)") + value + "}}");
        ASSERT_TRUE(odd) << odd.error().Text();
        EXPECT_TRUE(odd->Message->Entities.empty());
    }
}

TEST(TelegramEntitiesTest, EncodedAsTheBotApiTakesThem) {
    std::vector<telegramMessageEntity> entities(3);
    entities[0] = {"bold", 0, 4, "", ""};
    entities[1] = {"pre", 5, 10, "", "c++"};
    entities[2] = {"text_link", 16, 3, "https://e.com/a\"b", ""};
    EXPECT_EQ(EncodeEntities(entities),
              R"([{"type":"bold","offset":0,"length":4},)"
              R"({"type":"pre","offset":5,"length":10,"language":"c++"},)"
              R"({"type":"text_link","offset":16,"length":3,"url":"https://e.com/a\"b"}])");
    EXPECT_EQ(EncodeEntities({}), "[]");
}

} // namespace
} // namespace velmora::platform
