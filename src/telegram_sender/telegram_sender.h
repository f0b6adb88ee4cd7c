#pragma once

#include "platform/delivery/repeat_policy.h"
#include "platform/metrics/metrics.h"
#include "platform/telegram/telegram_client.h"
#include "src/delivery/ports.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

struct TelegramSenderSettings {
    // Longest total wait (back-off and flood control) before a send is given up
    // (DELIVERY_RETRY_LIMIT).
    std::chrono::seconds RetryLimit{};
    platform::RepeatTiming Timing = platform::RepeatTiming::System();
    std::shared_ptr<platform::Metrics> Metrics = std::make_shared<platform::Metrics>();
};

// Sends to Telegram: texts, files, and getFile, each call repeated as the repeat policy says
// (only while it cannot have been carried out), and flood control held per chat through it:
// while a 429 holds a chat, every send to it waits for the same deadline, and for a while after
// it the sends to that chat take turns. Safe for concurrent use.
class TelegramSender : public TelegramSending {
public:
    // Telegram's longest texts, in UTF-16 units.
    static constexpr std::size_t kTextLimit = 4096;
    static constexpr std::size_t kCaptionLimit = 1024;
    // A text needing more posts than this goes whole, for the service to refuse.
    static constexpr std::size_t kMaxPieces = 10;

    TelegramSender(std::shared_ptr<platform::TelegramClient> telegram,
                   TelegramSenderSettings settings);

    // sendMessage, one call per piece of at most kTextLimit (SplitText; the first headLength
    // bytes are not cut); chat_id left out for 0, text left out when empty. Stops at the first
    // piece refused; the earlier ones stay posted. An error of kind Interrupted: the refused
    // piece may have arrived. entities, when given, are cut with the text (SplitFormatted) and
    // each piece's go as its "entities" parameter (left out when it has none).
    using TelegramSending::EditTelegramMessage;
    using TelegramSending::SendFilesToTelegram;
    using TelegramSending::SendToTelegram;
    Error SendToTelegram(std::int64_t chatID, const std::string& text, std::size_t headLength,
                         TelegramConversation* conversation,
                         const TelegramEntities* entities) override;
    Error SendToTelegram(std::int64_t chatID, const std::string& text) {
        return SendToTelegram(chatID, text, 0, nullptr, nullptr);
    }
    // One Telegram message per file (photo, video or document by type), the caption on the
    // first with captionEntities as its "caption_entities"; stops at the first failure.
    // sentCount, when given, receives how many went.
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount,
                              TelegramConversation* conversation,
                              const TelegramEntities* captionEntities) override;
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                              const std::string& caption) {
        return SendFilesToTelegram(chatID, files, caption, nullptr, nullptr, nullptr);
    }
    // editMessageText or editMessageCaption (with the entities as "entities" or
    // "caption_entities" when given), repeated after any transient failure (the same edit
    // twice does no harm). Telegram's "message is not modified" counts as done.
    Error EditTelegramMessage(std::int64_t chatID, const TelegramPost& post,
                              const std::string& text, const TelegramEntities* entities) override;
    // deleteMessage, repeated after any transient failure.
    Error DeleteTelegramMessage(std::int64_t chatID, std::int64_t messageID) override;
    // setMessageReaction, repeated after any transient failure (it sets, so twice is once).
    Error SetTelegramReaction(std::int64_t chatID, std::int64_t messageID,
                              const std::string& emoji) override;
    // getFile's file_path; getFile changes nothing, so any transient failure is repeated.
    Result<std::string> GetFilePath(const std::string& fileID);
    // The file's download URL through GetFilePath; a file_path that could point the download
    // elsewhere on the Bot API host is refused. Failures as the interface says.
    Result<std::string> FileLink(const std::string& fileID, std::int64_t messageID) override;

private:
    using Clock = std::chrono::steady_clock;
    using TelegramCall = std::function<Result<platform::TelegramEnvelope>()>;

    // One Bot API call with the policy's repeats and the chat's flood hold; the last envelope,
    // ok or not.
    Result<platform::TelegramEnvelope> callTelegram(const std::string& method,
                                                    std::optional<std::int64_t> chatID,
                                                    bool idempotent, const TelegramCall& call);
    // made, when given, receives the message_id of the answer.
    Error sendToTelegram(const std::string& method, std::int64_t chatID, const TelegramCall& call,
                         std::int64_t* made = nullptr);
    const std::shared_ptr<platform::TelegramClient> telegram_;
    const TelegramSenderSettings settings_;
    // Its budgets hold each chat under flood control, for every send to it.
    const platform::RepeatPolicy policy_;
};

} // namespace velmora
