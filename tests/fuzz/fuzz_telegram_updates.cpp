// The Bot API update decoders over arbitrary getUpdates results and single updates.
#include "platform/telegram/telegram_json.h"
#include "src/telegram_poller/message_forms.h"
#include "src/telegram_poller/sticker_media.h"
#include "src/telegram_poller/update_kinds.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void decodeOne(std::string_view raw) {
    if (auto update = velmora::platform::DecodeRawUpdate(raw); update && update->Message) {
        for (const auto& choice : velmora::stickerMedia(*update->Message)) {
            if (choice.File == nullptr || choice.File->FileID.empty())
                __builtin_trap();
        }
        // The forms of whatever decoded, as plain text and as markdown.
        for (const bool relayStickers : {false, true}) {
            const auto carried = velmora::carriedFiles(*update->Message, relayStickers);
            (void)velmora::telegramMessageText(*update->Message, carried, false);
            (void)velmora::telegramMessageText(*update->Message, carried, true);
        }
        if (const auto& replied = update->Message->ReplyToMessage)
            (void)velmora::repliedMessageText(*replied);
    }
    (void)velmora::platform::DecodeUpdateID(raw);
    (void)velmora::platform::ObjectKeys(raw);
    (void)velmora::detectTelegramUpdateKinds(raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    decodeOne(input);
    auto batch = velmora::platform::DecodeUpdateArray(input);
    if (batch) {
        for (const std::string& raw : *batch) {
            decodeOne(raw);
        }
    }
    return 0;
}
