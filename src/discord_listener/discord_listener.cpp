#include "src/discord_listener/discord_listener.h"

#include "platform/base/log.h"
#include "src/discord_listener/discord_catchup.h"
#include "src/discord_listener/discord_forms.h"
#include "src/discord_listener/guild_directory.h"
#include "src/discord_listener/mentions_as_names.h"

#include <algorithm>

namespace velmora {

namespace {

// The gateway sends the guilds right after READY; a catch-up may be reading meanwhile.
constexpr std::chrono::seconds kFirstGuildWait{2};

// An accepted message, new or edited, its text named as relayed.
void handOn(const DiscordForward& forward, const platform::DiscordMessageRecord& message,
            GuildDirectory* names) {
    if (names == nullptr || !message.HasContent ||
        message.Event == platform::DiscordMessageEvent::Delete)
        return forward(message);
    platform::DiscordMessageRecord named = message;
    named.Content = discordRelayText(message, names);
    for (platform::DiscordMessageRecord& snapshot : named.Snapshots)
        snapshot.Content = discordRelayText(snapshot, names);
    forward(named);
}

} // namespace

DiscordListener::DiscordListener(std::shared_ptr<platform::DiscordRest> discord,
                                 std::string authorization, bool mentionsAsNames)
    : discord_(std::move(discord)), discordAuthorization_(std::move(authorization)),
      mentionsAsNames_(mentionsAsNames) {}

std::string discordRelayText(const platform::DiscordMessageRecord& message, GuildDirectory* names) {
    const std::string& content = message.Content;
    if (!names)
        return content;
    // Only channel and role names come from the guilds.
    if (content.find("<#") != std::string::npos || content.find("<@&") != std::string::npos)
        (void)names->AwaitFirstGuild(kFirstGuildWait);
    MentionNames lookups;
    lookups.User = [&message](std::string_view id) -> std::optional<std::string> {
        for (const auto& user : message.Mentions) {
            if (user.ID == id)
                return mentionDisplayName(user);
        }
        return std::nullopt;
    };
    lookups.Channel = [names](std::string_view id) { return names->ChannelName(id); };
    lookups.Role = [names](std::string_view id) { return names->RoleName(id); };
    return mentionsAsNames(content, lookups);
}

DiscordListener::~DiscordListener() {
    // A handler waiting for a catch-up goes on, so the gateway can join it.
    stopCatchups();
    gateway_.reset();
}

void handleDiscordMessage(const std::string& channelID, const DiscordForward& forward,
                          const platform::DiscordMessageRecord& message,
                          const std::string& ownWebhookID, GuildDirectory* names, bool changes,
                          OwnDeletions* ownDeletions) {
    using Event = platform::DiscordMessageEvent;
    if (!channelID.empty() && message.ChannelID != channelID)
        return;
    if (message.Reaction)
        return forward(message);
    // Bot authors include the bridge itself, so its own posts never loop back; so do those of
    // its webhook, whatever author Discord shows for them. The catch-up notes them as taken in.
    if (message.AuthorBot || (!ownWebhookID.empty() && message.WebhookID == ownWebhookID))
        return;
    if (message.Event != Event::Create) {
        if (!changes)
            return;
        // The echo of a post the bridge deleted itself is nobody's news.
        if (message.Event == Event::Delete && ownDeletions && !message.ID.empty() &&
            ownDeletions->TakeEcho(message.ID))
            return;
        // A deletion names no author: only what the map holds as relayed from here matches.
        if (message.Event == Event::Delete && message.ID.empty()) {
            log::Logf("[Discord] {} messages deleted at once", message.DeletedIDs.size());
        } else if (message.Event == Event::Delete) {
            log::Logf("[Discord] message {} deleted", message.ID);
        } else if (message.HasContent) {
            log::Logf("[Discord] {} edited message {}: {}", message.AuthorUsername, message.ID,
                      message.Content);
        }
        return handOn(forward, message, names);
    }
    // Nothing would arrive but the head: a pin, a call, a member joining.
    if (const std::optional<std::string> why = discordNotShown(message)) {
        log::Logf("[Discord] message {} from {} not relayed: {}", message.ID,
                  message.AuthorUsername, *why);
        return;
    }
    log::Logf("[Discord] {}: {}", message.AuthorUsername, message.Content);
    handOn(forward, message, names);
}

void DiscordListener::Start(const std::string& channelID, DiscordForward forward,
                            platform::GatewayObserver observer, const CatchupSettings* catchup,
                            bool changes, bool reactions) {
    platform::GatewaySettings settings;
    settings.Token = discordAuthorization_;
    settings.MessageChanges = changes;
    settings.Reactions = reactions;
    // The handler only composes a relay and queues it in the Telegram chat's outbox, so one
    // thread keeps up and keeps the events in the order the gateway delivered them; while the
    // outbox is full it waits, the events queue and then the gateway stops reading.
    settings.MaxHandlerThreads = 1;
    auto discord = discord_;
    if (mentionsAsNames_) {
        names_ = std::make_unique<GuildDirectory>(channelID);
        observer.OnGuildEvent = [names = names_.get(), next = std::move(observer.OnGuildEvent)](
                                    const platform::DiscordGuildEvent& event) {
            names->Apply(event);
            if (next)
                next(event);
        };
    }
    auto handle = [channelID, forward = std::move(forward), ownWebhook = ownWebhookID_,
                   ownWebhooks = ownWebhooks_, listened = listened_, names = names_.get(), changes,
                   deletions = ownDeletions_](const platform::DiscordMessageRecord& message) {
        if (listened && !listened(message.ChannelID))
            return;
        if (ownWebhooks && ownWebhooks(message.WebhookID))
            return;
        handleDiscordMessage(listened ? std::string() : channelID, forward, message,
                             ownWebhook ? ownWebhook() : "", names, changes, deletions.get());
    };
    platform::DiscordGateway::MessageHandler handler =
        [handle](const platform::DiscordMessageRecord& message) { handle(message); };
    if (catchup)
        readBack(*catchup, handle, handler, observer);
    gateway_ = platform::DiscordGateway::Create(
        std::move(settings), [discord] { return discord->GatewayUrl(); }, std::move(handler),
        std::move(observer));
    // A failed first attempt is logged by the gateway, which keeps trying in the background.
    (void)gateway_->Open();
}

// The catch-ups of the channels read back, and the handler and the session hook that pass
// through them.
void DiscordListener::readBack(const CatchupSettings& catchup, const DiscordForward& handle,
                               platform::DiscordGateway::MessageHandler& handler,
                               platform::GatewayObserver& observer) {
    // Under catchupsMu_: the channel's catch-up, made once.
    auto add = [this, base = catchup, discord = discord_, handle](const std::string& channel) {
        if (channel.empty() || catchups_.contains(channel))
            return;
        CatchupSettings each = base;
        each.ChannelID = channel;
        each.Channels.clear();
        each.CurrentChannels = {};
        catchups_.emplace(
            channel,
            std::make_unique<DiscordCatchup>(
                std::move(each),
                [discord](const std::string& read, const platform::DiscordHistoryQuery& query,
                          platform::AttemptFailure& failure) {
                    return platform::ReadDiscordHistoryPage(*discord, read, query, failure);
                },
                handle));
    };
    {
        const std::lock_guard lock(catchupsMu_);
        for (const std::string& channel : catchup.Channels.empty()
                                              ? std::vector<std::string>{catchup.ChannelID}
                                              : catchup.Channels)
            add(channel);
    }
    if (!catchups_.empty() || catchup.CurrentChannels) {
        handler = [this, handle, add, current = catchup.CurrentChannels](
                      const platform::DiscordMessageRecord& message) {
            DiscordCatchup* reader = nullptr;
            {
                const std::lock_guard lock(catchupsMu_);
                auto found = catchups_.find(message.ChannelID);
                // A channel a reload added: its catch-up from its first message on, so that
                // the next session reads it back after that one.
                if (found == catchups_.end() && current) {
                    const std::vector<std::string> channels = current();
                    if (std::ranges::find(channels, message.ChannelID) != channels.end()) {
                        add(message.ChannelID);
                        found = catchups_.find(message.ChannelID);
                    }
                }
                if (found != catchups_.end())
                    reader = found->second.get();
            }
            // Reactions are not read back: those made while away are not carried.
            if (!reader || message.Reaction)
                return handle(message);
            // Changes are not claimed by id: the catch-up reads back only those made while
            // away.
            if (message.Event != platform::DiscordMessageEvent::Create)
                return reader->HandleChange(message);
            reader->Handle(message);
        };
        observer.OnSessionStarted = [this, add, current = catchup.CurrentChannels,
                                     started = std::move(observer.OnSessionStarted)] {
            if (started)
                started();
            std::vector<DiscordCatchup*> readers;
            {
                const std::lock_guard lock(catchupsMu_);
                if (current) {
                    for (const std::string& channel : current())
                        add(channel);
                }
                for (auto& [channel, reader] : catchups_)
                    readers.push_back(reader.get());
            }
            for (DiscordCatchup* reader : readers)
                reader->SessionStarted();
        };
    }
}

bool DiscordListener::Stop(std::chrono::steady_clock::time_point deadline) {
    stopCatchups(); // a handler waiting for one goes on
    return gateway_ ? gateway_->Stop(deadline) : true;
}

void DiscordListener::stopCatchups() {
    const std::lock_guard lock(catchupsMu_);
    for (auto& [channel, reader] : catchups_)
        reader->Stop();
}

bool DiscordListener::SessionReady() const {
    return gateway_ && gateway_->SessionReady();
}

} // namespace velmora
