#pragma once

#include "platform/telegram/telegram_json.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {

// A message as getUpdates would bring it: fields are the message object's after its id.
inline platform::telegramMessage decodeMessage(const std::string& fields) {
    auto update = platform::DecodeRawUpdate(R"({"update_id": 1, "message": {"message_id": 5, )" +
                                            fields + "}}");
    EXPECT_TRUE(update) << update.error().Text();
    return update && update->Message ? *update->Message : platform::telegramMessage{};
}

} // namespace velmora
