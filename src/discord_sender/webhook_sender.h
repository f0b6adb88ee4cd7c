#pragma once

#include "platform/discord/discord_rest.h"
#include "src/delivery/downloaded_file.h"
#include "src/delivery/ports.h"
#include "src/discord_sender/discord_sender.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The name of the webhook the bridge creates in the main channel, and finds there again.
inline constexpr std::string_view kWebhookName = "Velmora";
// The author name a post takes when Discord refuses the sender's.
inline constexpr std::string_view kFallbackUsername = "Telegram user";

// A webhook post's author name: the sender label without surrounding white space, "discord" and
// "clyde" (any case) written with a Cyrillic look-alike letter, as Discord refuses names holding
// them, cut to Discord's 80 code points (an emoji sequence is not split); kFallbackUsername when
// nothing is left.
std::string webhookUsername(std::string_view label);

// Posts to the main channel through the bridge's own webhook, under the sender's name. The
// webhook is found (or created) by Prepare, again at each start: its token is a secret that is
// kept in memory only and redacted from the log. Texts and names are redacted of the Telegram
// token as the bot's posts are. Safe for concurrent use once prepared.
class WebhookSender {
public:
    WebhookSender(std::shared_ptr<platform::DiscordRest> discord, const DiscordSender& bot,
                  bool allowMentions, std::string avatarUrl);

    // GET /users/@me for the bot's id, then GET /channels/{channelID}/webhooks for an incoming
    // webhook the bot created under kWebhookName; without one, POST /channels/{channelID}/webhooks
    // creates it. Fails with the service's answer (a 403 without Manage Webhooks).
    Error Prepare(const std::string& channelID);
    // The webhook's id once prepared, else empty: messages it posts are the bridge's own.
    std::string WebhookID() const;

    // One post per piece of text (at most 2,000 code points), the files with the first one,
    // all under username. When Discord refuses the name, the post is made once more under
    // kFallbackUsername with the text headed by head ("[TG] name: "), so who wrote it still
    // shows. A webhook deleted meanwhile is found or created again, once. ids receives the
    // created messages' ids; filesPosted whether the post with the files was created.
    // progress, when given: the pieces delivered before are skipped, each accepted reported.
    Error Post(const std::string& username, const std::string& head, const std::string& text,
               const std::vector<DownloadedFile>& files, bool* filesPosted = nullptr,
               std::vector<std::string>* ids = nullptr, PieceProgress* progress = nullptr,
               std::optional<bool> markdown = std::nullopt);

    // The content of a message the webhook posted (PATCH .../messages/{id}).
    Error EditMessage(const std::string& messageID, const std::string& content);
    // Deletes a message the webhook posted (DELETE .../messages/{id}); one already gone is
    // deleted.
    Error DeleteMessage(const std::string& messageID);

private:
    std::optional<platform::DiscordRest::Webhook> current() const;
    Error find(const std::string& channelID);
    Error postOnce(const platform::DiscordRest::Webhook& webhook, const std::string& username,
                   const std::string& text, std::size_t headLength,
                   const std::vector<platform::DiscordFilePart>& parts, bool* filesPosted,
                   std::vector<std::string>* ids, bool* usernameRefused, PieceProgress* progress,
                   std::optional<bool> markdown);

    const std::shared_ptr<platform::DiscordRest> discord_;
    const DiscordSender& bot_;
    const bool allowMentions_;
    const std::string avatarUrl_;
    // Decides the posts made again after a correction, which wait for nothing: the limit of
    // waits does not apply.
    const platform::RepeatPolicy corrections_{platform::RepeatPolicy::Clock::duration::zero()};
    mutable std::mutex mu_;
    std::string channelID_;
    std::optional<platform::DiscordRest::Webhook> webhook_;
};

// The posts of one Telegram message to the main channel, through the webhook under the sender's
// name: what the router hands its delivery instead of the bot. A message with no text and no
// file (a contact, say) goes as the bot's "[TG] name: ", since a webhook cannot post nothing.
// A webhook cannot answer a message: a conversation's ReplyTo is left to the caller, which quotes.
// Edits and deletions go the way each post was made.
class WebhookAuthor : public DiscordPosting {
public:
    WebhookAuthor(WebhookSender& webhook, DiscordPosting& bot, std::string sender)
        : webhook_(webhook), bot_(bot), sender_(std::move(sender)) {}

    using DiscordPosting::SendFilesToDiscord;
    using DiscordPosting::SendToDiscord;
    Error SendToDiscord(const std::string& channelID, const std::string& text,
                        std::size_t headLength, const std::string& nonce,
                        DiscordConversation* conversation) override;
    Error SendFilesToDiscord(const std::string& channelID, const std::vector<DownloadedFile>& files,
                             const std::string& content, std::size_t headLength,
                             const std::string& nonce, bool* filesPosted,
                             DiscordConversation* conversation) override;
    Error EditDiscordPost(const std::string& channelID, const DiscordPost& post,
                          const std::string& content) override;
    Error DeleteDiscordPost(const std::string& channelID, const DiscordPost& post) override;

private:
    std::string head() const { return "[TG] " + sender_ + ": "; }

    WebhookSender& webhook_;
    DiscordPosting& bot_;
    const std::string sender_;
};

} // namespace velmora
