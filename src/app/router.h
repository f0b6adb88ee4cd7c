#pragma once

#include "src/bridge/bridge.h"
#include "src/app/message_cache.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct RouterConfig {
    std::string telegramChatID;
    std::string discordChannelID;
    std::string discordReactionChannelID;
    std::string telegramDuplicateReactionEmoji; // as configured, trimmed
    std::string normalizedDuplicateReaction;
};

// The text, then the media URLs on lines of their own (a line feed before them only when the
// text is not empty).
std::string compositeText(const std::string& text, const std::vector<std::string>& media);

// A signed 64-bit decimal: optional sign, one or more digits, nothing else, in range.
std::optional<std::int64_t> parseChatID(std::string_view value);

// Decides where each message and reaction goes. Immutable after construction apart from the
// cache, so every operation is safe to call from several tasks at once.
class Router {
public:
    Router(Bridge& bridge, MessageCache& cache, RouterConfig config);

    void forward(const std::string& text, const std::string& from, const std::string& sender,
                 const std::vector<std::string>& media, std::int64_t messageID,
                 std::int64_t sourceChatID);
    // The message's post (text split as it must be, files with the first piece); when the
    // upload is refused, the text with links instead. The error is the upload's refusal (with a
    // note that the text went instead, or the text's error too) or the text's. uploadRefusal,
    // when given, receives the refusal when the text with links did go.
    Error sendTelegramMessageToDiscord(const std::string& channelID, const std::string& sender,
                                       const std::string& text, const std::string& msg,
                                       const std::vector<std::string>& media,
                                       std::string* uploadRefusal = nullptr);
    void onReactionAdded(std::int64_t chatID, std::int64_t messageID, const std::string& reaction);

private:
    void forwardToTelegram(const std::string& text, const std::string& sender,
                           const std::string& msg, const std::vector<std::string>& media);

    Bridge& bridge_;
    MessageCache& cache_;
    const RouterConfig config_;
};

} // namespace velmora
