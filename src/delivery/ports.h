#pragma once

#include "platform/base/result.h"
#include "platform/telegram/telegram_types.h"
#include "src/delivery/downloaded_file.h"
#include "src/delivery/piece_progress.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The operations the router composes relays from. The bridge's parts implement them; unit
// tests put fakes in their place. All are safe to call from several threads.

class MediaFetching {
public:
    virtual ~MediaFetching() = default;
    // Fetches one URL into a temporary file the entry owns. The error's text is the reason
    // alone ("HTTP 404 Not Found", "larger than the 10 MiB Discord upload limit"), without the
    // URL, so that it can be shown to users; the failure is logged with the URL.
    virtual Result<DownloadedFile> Fetch(const std::string& url, MediaDestination destination) = 0;
    // Every URL through Fetch, all or nothing: a failure removes the files fetched before it.
    Result<std::vector<DownloadedFile>> DownloadFiles(const std::vector<std::string>& urls,
                                                      MediaDestination destination);
    // The destination's upload limit in bytes.
    virtual std::uint64_t UploadLimit(MediaDestination destination) const = 0;
};

// How a Discord post was made: its edits and deletions must take the same way (a webhook's
// posts are changed through the webhook's own routes).
enum class DiscordVia : char { Bot = 'b', Webhook = 'w' };

// A message the bridge made on Discord.
struct DiscordPost {
    std::string MessageID;
    DiscordVia Via = DiscordVia::Bot;
    bool operator==(const DiscordPost&) const = default;
};

// What a message the bridge made on Telegram holds: an edit of a caption is editMessageCaption,
// a file posted bare has no text to edit.
enum class TelegramPart : char { Text = 't', Caption = 'c', File = 'f' };

struct TelegramPost {
    std::int64_t MessageID = 0;
    TelegramPart Part = TelegramPart::Text;
    bool operator==(const TelegramPost&) const = default;
};

// One relay's place in the conversation on Discord: the message its first post answers (empty
// for none; cleared once a post is made or skipped, so that only the first answers), and the
// posts it made, in order, handed back by the sends. Progress, when set: the pieces delivered
// before are skipped, and each accepted is reported (see PieceProgress).
struct DiscordConversation {
    std::string ReplyTo;
    std::vector<DiscordPost> Made;
    PieceProgress* Progress = nullptr;
    // Whether the text is markdown, as its route's formatting says; unset, the sender's own
    // setting. The pieces are cut to match.
    std::optional<bool> Markdown{};
};

// Telegram entities of a text (RELAY_FORMATTING), offsets in UTF-16 units.
using TelegramEntities = std::vector<platform::telegramMessageEntity>;

// The same on Telegram: ReplyTo 0 for none.
struct TelegramConversation {
    std::int64_t ReplyTo = 0;
    std::vector<TelegramPost> Made;
    PieceProgress* Progress = nullptr;
};

class DiscordPosting {
public:
    virtual ~DiscordPosting() = default;
    // One post per piece of at most 2,000 code points; the token is redacted first. nonce (empty
    // for a fresh one) is the first piece's, pieceNonce() the others'. Stops at the first refusal.
    // conversation, when given: the first piece answers its ReplyTo, and the posts made are
    // appended.
    virtual Error SendToDiscord(const std::string& channelID, const std::string& text,
                                std::size_t headLength, const std::string& nonce,
                                DiscordConversation* conversation) = 0;
    Error SendToDiscord(const std::string& channelID, const std::string& text,
                        std::size_t headLength, const std::string& nonce) {
        return SendToDiscord(channelID, text, headLength, nonce, nullptr);
    }
    // One post with every file and the first piece; filesPosted tells whether it was created.
    virtual Error SendFilesToDiscord(const std::string& channelID,
                                     const std::vector<DownloadedFile>& files,
                                     const std::string& content, std::size_t headLength,
                                     const std::string& nonce, bool* filesPosted,
                                     DiscordConversation* conversation) = 0;
    Error SendFilesToDiscord(const std::string& channelID, const std::vector<DownloadedFile>& files,
                             const std::string& content, std::size_t headLength,
                             const std::string& nonce, bool* filesPosted) {
        return SendFilesToDiscord(channelID, files, content, headLength, nonce, filesPosted,
                                  nullptr);
    }
    // A post's content replaced (its files stay); the token is redacted first.
    virtual Error EditDiscordPost(const std::string& channelID, const DiscordPost& post,
                                  const std::string& content) = 0;
    virtual Error DeleteDiscordPost(const std::string& channelID, const DiscordPost& post) = 0;
    // The bot's own reaction with a Unicode emoji added to (or removed from) a message.
    virtual Error ReactOnDiscord(const std::string& channelID, const std::string& messageID,
                                 const std::string& emoji, bool add) {
        (void)channelID, (void)messageID, (void)emoji, (void)add;
        return Error::Fail("reactions are not supported here");
    }
};

class TelegramSending {
public:
    virtual ~TelegramSending() = default;
    // sendMessage per piece; an error of kind Interrupted means the refused piece may have
    // arrived. conversation, when given: the first piece answers its ReplyTo (sent even when that
    // message is gone), and the messages made are appended. entities (RELAY_FORMATTING), when
    // given, go with the pieces they fall in.
    virtual Error SendToTelegram(std::int64_t chatID, const std::string& text,
                                 std::size_t headLength, TelegramConversation* conversation,
                                 const TelegramEntities* entities) = 0;
    Error SendToTelegram(std::int64_t chatID, const std::string& text, std::size_t headLength,
                         TelegramConversation* conversation) {
        return SendToTelegram(chatID, text, headLength, conversation, nullptr);
    }
    Error SendToTelegram(std::int64_t chatID, const std::string& text, std::size_t headLength) {
        return SendToTelegram(chatID, text, headLength, nullptr, nullptr);
    }
    // One message per file, the caption on the first (with captionEntities); sentCount receives
    // how many went.
    virtual Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                                      const std::string& caption, std::size_t* sentCount,
                                      TelegramConversation* conversation,
                                      const TelegramEntities* captionEntities) = 0;
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount,
                              TelegramConversation* conversation) {
        return SendFilesToTelegram(chatID, files, caption, sentCount, conversation, nullptr);
    }
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount) {
        return SendFilesToTelegram(chatID, files, caption, sentCount, nullptr, nullptr);
    }
    // editMessageText, or editMessageCaption for a caption, with entities when given.
    virtual Error EditTelegramMessage(std::int64_t chatID, const TelegramPost& post,
                                      const std::string& text,
                                      const TelegramEntities* entities) = 0;
    Error EditTelegramMessage(std::int64_t chatID, const TelegramPost& post,
                              const std::string& text) {
        return EditTelegramMessage(chatID, post, text, nullptr);
    }
    virtual Error DeleteTelegramMessage(std::int64_t chatID, std::int64_t messageID) = 0;
    // setMessageReaction: the bot's one reaction on a message becomes emoji (none when empty).
    virtual Error SetTelegramReaction(std::int64_t chatID, std::int64_t messageID,
                                      const std::string& emoji) {
        (void)chatID, (void)messageID, (void)emoji;
        return Error::Fail("reactions are not supported here");
    }
    // The download URL of a Telegram file (getFile), asked for as its relay is prepared. A failure
    // is logged in full ("[Telegram] file F of message N left out: ..."); the error's text is
    // the reason alone, without the request's URL or the file path (either may hold the token),
    // so that it can be shown to users: "getFile: Bad Request: invalid file_id".
    virtual Result<std::string> FileLink(const std::string& fileID, std::int64_t messageID) = 0;
};

} // namespace velmora
