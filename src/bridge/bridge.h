#pragma once

#include "platform/discord/gateway/discord_gateway.h"
#include "platform/discord/discord_rest.h"
#include "platform/http/http_client.h"
#include "platform/media/media_types.h"
#include "platform/metrics/metrics.h"
#include "platform/base/loop_progress.h"
#include "platform/base/result.h"
#include "platform/base/temp_file.h"
#include "platform/telegram/telegram_client.h"
#include "platform/telegram/telegram_types.h"
#include "src/bridge/downloaded_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

class UpdateOffset;

struct BridgeSettings {
    std::string TelegramApiUrl = "https://api.telegram.org";
    std::string DiscordApiUrl = "https://discord.com/api";
    std::chrono::seconds StallTimeout{60};
    bool AllowMentions = false;
    // Longest total wait (back-off and flood control) before a delivery is given up.
    std::chrono::seconds DeliveryRetryLimit{300};
    // Largest media file fetched for each receiving service.
    std::uint64_t DiscordUploadLimitBytes = 10ull << 20;
    std::uint64_t TelegramUploadLimitBytes = 50ull << 20;
    // Chats whose messages and reactions are relayed; empty relays every chat.
    std::vector<std::int64_t> TelegramAllowedChats;
    // Where relays, losses, retries and polls are counted; records nothing unless enabled.
    std::shared_ptr<platform::Metrics> Metrics = std::make_shared<platform::Metrics>();
    // Ticked by the Telegram poller as it goes round, for the service watchdog.
    std::shared_ptr<LoopProgress> PollerProgress = std::make_shared<LoopProgress>();
};

// The service a media download is bound for; its upload limit caps the download.
enum class MediaDestination { Discord, Telegram };

// forward(text, sender, media, messageID, chatID) for Telegram messages.
using TelegramForward =
    std::function<void(const std::string&, const std::string&, const std::vector<std::string>&,
                       std::int64_t, std::int64_t)>;
// onReactionAdded(chatID, messageID, reaction).
using ReactionHandler = std::function<void(std::int64_t, std::int64_t, const std::string&)>;
// forward(text, sender, media) for Discord messages.
using DiscordForward =
    std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)>;

// Holds the two service clients; created once, shared by every task, never modified after
// construction (the listeners it starts are its own) apart from the flood-control deadlines
// of Telegram chats, kept under their own lock. All operations are safe to call from several
// threads.
class Bridge {
public:
    Bridge(std::shared_ptr<platform::HttpClient> http,
           std::shared_ptr<platform::TelegramClient> telegram,
           std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
           BridgeSettings settings);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::shared_ptr<platform::TelegramClient> Telegram;
    const std::shared_ptr<platform::DiscordRest> Discord;

    // Telegram's and Discord's longest texts, in their own measures (text_split.h).
    static constexpr std::size_t kTelegramTextLimit = 4096;   // UTF-16 units
    static constexpr std::size_t kTelegramCaptionLimit = 1024; // UTF-16 units
    static constexpr std::size_t kDiscordTextLimit = 2000;     // code points
    // A text needing more posts than this goes whole, for the service to refuse: real
    // messages need three at most, and a freak one must not become a flood.
    static constexpr std::size_t kMaxPieces = 10;

    // sendMessage, one call per piece of at most kTelegramTextLimit (SplitText; the first
    // headLength bytes are not cut); chat_id left out for 0, text left out when empty. Each call
    // is repeated while it cannot have been carried out (see callTelegram). Stops at the first
    // piece refused; the earlier ones stay posted.
    Error SendToTelegram(std::int64_t chatID, const std::string& text, std::size_t headLength = 0);
    // One create-message request per piece of at most kDiscordTextLimit, in order; content left
    // out when empty. The token is redacted first. Stops at the first piece refused.
    Error SendToDiscord(const std::string& channelID, const std::string& text,
                        std::size_t headLength = 0);

    // Fetches every URL into a temporary file, all or nothing; a file larger than the
    // destination's upload limit fails the batch. Each failure is logged with its reason.
    Result<std::vector<DownloadedFile>> DownloadFiles(const std::vector<std::string>& urls,
                                                      MediaDestination destination);
    // Removes the temporary files; failures are ignored.
    void CleanupFiles(const std::vector<DownloadedFile>& files);

    // One Telegram message per file, the caption on the first; stops at the first failure.
    // sentCount, when given, receives how many files were posted.
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount = nullptr);
    // One Discord post carrying every file and the first piece of content; further pieces of a
    // long content follow as posts of their own. filesPosted, when given, tells whether the
    // post with the files was created (a later piece may still have failed).
    Error SendFilesToDiscord(const std::string& channelID, const std::vector<DownloadedFile>& files,
                             const std::string& content, std::size_t headLength = 0,
                             bool* filesPosted = nullptr);

    // Text and resolved media URLs of a Telegram message.
    std::pair<std::string, std::vector<std::string>>
    telegramMessagePayload(const platform::telegramMessage* message);

    // Starts the poller task and returns at once.
    void StartTelegramListener(TelegramForward forward, ReactionHandler onReactionAdded);
    // Registers the message handler and opens the gateway; returns after the first attempt.
    // The observer's hooks (metrics) run on the gateway's thread.
    void StartDiscordListener(const std::string& channelID, DiscordForward forward,
                              platform::GatewayObserver observer = {});

    // A stop: no new poll is sent and a poll in progress is cut; the update being handled is
    // finished. Returns whether the poller ended by the deadline. Call once, from one thread.
    bool StopTelegramListener(std::chrono::steady_clock::time_point deadline);
    // getUpdates with the offset after every update taken in and timeout 0, so a restart does
    // not receive them again. Nothing to do (no error) before the first update.
    Error ConfirmTelegramOffset();
    // Closes the gateway session (no new events) and waits until the deadline for the handlers
    // of events already received. Returns whether they all finished.
    bool StopDiscordListener(std::chrono::steady_clock::time_point deadline);
    // Whether the gateway session is identified or resumed and its connection open.
    bool DiscordSessionReady() const;

    // Ends every HTTP transfer in progress and fails later ones: for relays a stop gave up on.
    void CancelTransfers() { http_->CancelAll(); }

    platform::Metrics& metrics() const { return *settings_.Metrics; }

    // "&{0x... 0x...}": the two clients' addresses, never a token.
    std::string Rendering() const;

private:
    struct FetchedFile {
        std::string Name;
        platform::TempFile Temp;
        std::string Mime;
    };
    Result<FetchedFile> downloadOne(const std::string& url, std::uint64_t limit);
    using Clock = std::chrono::steady_clock;
    using TelegramCall = std::function<Result<platform::TelegramEnvelope>()>;

    // Makes one Bot API call, repeating it with back-off while it cannot have been carried out
    // (refused, unresolved, a connect time-out, a reset before the request went out, 502, 503,
    // 504; with idempotent also a break after the request went out) and after flood control
    // (429), until the waits add up to DeliveryRetryLimit. While flood control holds chatID,
    // every call to that chat waits for the same deadline, and for a while after a 429 the
    // calls to that chat take turns. Returns the last envelope, ok or not.
    Result<platform::TelegramEnvelope> callTelegram(const std::string& method,
                                                    std::optional<std::int64_t> chatID,
                                                    bool idempotent, const TelegramCall& call);
    Error sendToTelegram(const std::string& method, std::int64_t chatID, const TelegramCall& call);
    // getFile's file_path with the repeats of callTelegram; used by telegramMessagePayload.
    Result<std::string> getFilePath(const std::string& fileID);

    struct FloodHold {
        Clock::time_point until;
        std::string description; // of the 429 that set it
        // After a 429, sends to the chat go one at a time for a while, so that at the deadline
        // one message finds out whether the chat is free instead of every waiting one.
        std::shared_ptr<std::mutex> turn;
    };
    FloodHold floodHold(std::int64_t chatID);
    void holdChat(std::int64_t chatID, Clock::time_point until, const std::string& description);

    std::string forDiscord(const std::string& text) const;
    struct PollOutcome {
        enum { Progress, Idle, Stuck, Failed, Stopped } Kind;
        std::int64_t RetryAfter; // seconds the service asked to wait, 0 for none
    };
    void pollTelegram(std::stop_token stop, TelegramForward forward,
                      ReactionHandler onReactionAdded);
    PollOutcome pollTelegramOnce(std::stop_token stop, UpdateOffset& offset,
                                 const TelegramForward& forward,
                                 const ReactionHandler& onReactionAdded);
    void handleTelegramUpdate(const platform::telegramRawUpdate& update, std::string_view raw,
                              const TelegramForward& forward,
                              const ReactionHandler& onReactionAdded);

    std::shared_ptr<platform::HttpClient> http_;
    std::string discordAuthorization_;
    BridgeSettings settings_;
    const platform::MediaTypeTable& mediaTypes();
    std::once_flag mediaTypesLoaded_;
    std::optional<platform::MediaTypeTable> mediaTypes_; // set once, by mediaTypes()
    std::unique_ptr<platform::DiscordGateway> gateway_;
    // The offset that confirms every update the poller has taken in (0: none yet).
    std::atomic<std::int64_t> telegramOffset_{0};
    std::future<void> pollerEnded_;
    std::mutex floodMu_;
    std::unordered_map<std::int64_t, FloodHold> floodHolds_; // guarded by floodMu_
    std::jthread telegramPoller_;
};

// Creates both clients; verifies the Telegram token with getMe. The Discord client does no
// network traffic here.
Result<std::unique_ptr<Bridge>> NewBridge(const std::string& telegramToken,
                                          const std::string& discordToken,
                                          BridgeSettings settings = {});

} // namespace velmora
