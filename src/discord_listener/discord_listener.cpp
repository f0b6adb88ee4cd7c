#include "src/discord_listener/discord_listener.h"

#include "platform/base/log.h"

namespace velmora {

DiscordListener::DiscordListener(std::shared_ptr<platform::DiscordRest> discord,
                                 std::string authorization)
    : discord_(std::move(discord)), discordAuthorization_(std::move(authorization)) {}

DiscordListener::~DiscordListener() = default;

void handleDiscordMessage(const std::string& channelID, const DiscordForward& forward,
                          const platform::DiscordMessageCreate& message) {
    // Bot authors include the bridge itself, so its own posts never loop back.
    if (message.AuthorBot)
        return;
    if (!channelID.empty() && message.ChannelID != channelID)
        return;
    std::vector<std::string> media;
    for (const auto& url : message.AttachmentUrls) {
        if (!url.empty())
            media.push_back(url);
    }
    log::Logf("[Discord] {}: {}", message.AuthorUsername, message.Content);
    forward(message.Content, message.AuthorUsername, media, message.ID);
}

void DiscordListener::Start(const std::string& channelID, DiscordForward forward,
                            platform::GatewayObserver observer) {
    platform::GatewaySettings settings;
    settings.Token = discordAuthorization_;
    // The handler only composes a relay and queues it in the Telegram chat's outbox, so one
    // thread keeps up and keeps the events in the order the gateway delivered them; while the
    // outbox is full it waits, the events queue and then the gateway stops reading.
    settings.MaxHandlerThreads = 1;
    auto discord = discord_;
    gateway_ = platform::DiscordGateway::Create(
        std::move(settings), [discord] { return discord->GatewayUrl(); },
        [channelID, forward = std::move(forward)](platform::DiscordMessageCreate message) {
            handleDiscordMessage(channelID, forward, message);
        },
        std::move(observer));
    // A failed first attempt is logged by the gateway, which keeps trying in the background.
    (void)gateway_->Open();
}

bool DiscordListener::Stop(std::chrono::steady_clock::time_point deadline) {
    return gateway_ ? gateway_->Stop(deadline) : true;
}

bool DiscordListener::SessionReady() const {
    return gateway_ && gateway_->SessionReady();
}

} // namespace velmora
