#pragma once

#include "platform/discord/gateway/discord_gateway.h"
#include "src/delivery/conversation.h"
#include "src/relay/router.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testsupport {

// A new Telegram message as the poller hands it on.
inline TelegramIncoming telegramMessage(std::string text, std::string sender,
                                        std::int64_t messageID, std::int64_t chatID,
                                        std::vector<MediaItem> media = {}) {
    TelegramIncoming message;
    message.Text = std::move(text);
    message.Sender = std::move(sender);
    message.Media = std::move(media);
    message.MessageID = messageID;
    message.ChatID = chatID;
    return message;
}

// A Discord message of channel 111 as the listener hands it on.
inline platform::DiscordMessageRecord discordMessage(std::string id, std::string content,
                                                     std::vector<std::string> urls = {},
                                                     platform::DiscordMessageEvent event = {}) {
    platform::DiscordMessageRecord message;
    message.ID = std::move(id);
    message.ChannelID = "111";
    message.Content = std::move(content);
    message.AuthorUsername = "carol";
    message.AttachmentUrls = std::move(urls);
    message.Event = event;
    return message;
}

// Chat -100, main channel 111, reaction channel 222, trigger "x".
inline RouterConfig routerConfig(bool conversation = false) {
    RouterConfig config;
    config.telegramChat = TelegramChatID::Parse("-100");
    config.discordChannelID = "111";
    config.discordReactionChannelID = "222";
    config.telegramDuplicateReactionEmoji = "x";
    config.normalizedDuplicateReaction = "x";
    config.relayEdits = conversation;
    config.relayReplies = conversation;
    return config;
}

} // namespace velmora::testsupport
