#pragma once

#include "platform/base/loop_progress.h"
#include "platform/base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// A user the message mentions, as its "mentions" array names them.
struct DiscordUserMention {
    std::string ID;
    std::string Username;   // username
    std::string GlobalName; // global_name; empty when null
    std::string Nick;       // member.nick, sent with gateway messages of a guild; empty when null
};

// A sticker a message carries (sticker_items).
struct DiscordSticker {
    enum class Format { Png = 1, Apng = 2, Lottie = 3, Gif = 4 }; // format_type
    std::string ID;                                               // digits only, or empty
    std::string Name;                                             // as one line
    std::optional<Format> Kind;                                   // none: a format not known here
};

// What an embed shows as text: a link's preview or another bot's card.
struct DiscordEmbed {
    std::string Title;
    std::string Description; // markdown, as Discord shows it
    std::string Url;
    std::string ImageUrl; // image.url, else thumbnail.url, else video.url
};

// A poll a message carries.
struct DiscordPoll {
    std::string Question;
    std::vector<std::string> Answers; // each answer's text, its emoji before it
    bool Multiselect = false;         // allow_multiselect
};

// Which dispatch a DiscordMessageRecord came from: only MESSAGE_CREATE unless the gateway is
// asked for the changes too (GatewaySettings::MessageChanges) or for reactions
// (GatewaySettings::Reactions).
enum class DiscordMessageEvent { Create, Update, Delete, ReactionAdd, ReactionRemove };

// MESSAGE_REACTION_ADD or MESSAGE_REACTION_REMOVE: who reacted and with what. A custom emoji has
// an id (its name may be empty); a Unicode one only its name, the emoji itself. Everyone:
// MESSAGE_REACTION_REMOVE_EMOJI (everyone's of that emoji gone, no user) or
// MESSAGE_REACTION_REMOVE_ALL (every reaction gone, no emoji either).
struct DiscordReaction {
    std::string UserID;
    std::string EmojiID;
    std::string EmojiName;
    bool Everyone = false;
    bool operator==(const DiscordReaction&) const = default;
};

// What the handler needs of a message event: a MESSAGE_CREATE dispatch, and when asked for a
// MESSAGE_UPDATE, MESSAGE_DELETE or MESSAGE_DELETE_BULK (Event says which).
struct DiscordMessageRecord {
    std::string ID; // the message's snowflake; empty when the event carries none
    std::string ChannelID;
    std::string Content;
    std::string AuthorUsername; // author.username
    bool AuthorBot = false;     // author.bot
    // attachments[].url in order, as sent; empty ones are kept and left to the caller.
    std::vector<std::string> AttachmentUrls;
    std::string WebhookID; // webhook_id: set for a message a webhook posted
    // An update may leave out the content (it did not change): then false.
    bool HasContent = true;
    // A reply: the message answered (message_reference.message_id), and its author's user name
    // and content as referenced_message gives them (empty when Discord sent null: deleted).
    std::string ReplyToID{};
    std::string ReplyToAuthor{};
    std::string ReplyToContent{};
    // MESSAGE_DELETE_BULK: every id deleted (MESSAGE_DELETE has its one in ID).
    std::vector<std::string> DeletedIDs{};
    DiscordMessageEvent Event = DiscordMessageEvent::Create;
    std::vector<DiscordUserMention> Mentions; // in the array's order; unusable entries left out
    // type: 0 a message, 19 a reply; most others are notices Discord writes itself (a pin, a
    // call, a member joining).
    int Type = 0;
    std::vector<DiscordSticker> Stickers{};
    std::vector<DiscordEmbed> Embeds{};
    std::optional<DiscordPoll> Poll{};
    // A forward: the message it carries (message_snapshots[].message), decoded as a message of
    // its own without further snapshots.
    std::vector<DiscordMessageRecord> Snapshots{};
    // A reaction event: ID is the reacted message's.
    std::optional<DiscordReaction> Reaction{};
};

struct DiscordNamedID {
    std::string ID;
    std::string Name;
};

// What a guild event says of the names of its channels (threads included) and roles.
struct DiscordGuildEvent {
    std::string GuildID;
    // GUILD_CREATE: Channels and Roles are the whole guild, and replace what was known of it.
    bool Whole = false;
    // GUILD_DELETE that removed the bot (not an outage): what was known of the guild goes.
    bool Gone = false;
    std::vector<DiscordNamedID> Channels; // created or renamed
    std::vector<DiscordNamedID> Roles;
    std::vector<std::string> RemovedChannels;
    std::vector<std::string> RemovedRoles;
};

struct GatewaySettings {
    std::string Token; // the full authorization value, "Bot <token>"; sent as Identify token
    int Intents = 3243773;
    int LargeThreshold = 250;
    // Limit for connect, proxy tunnel, TLS and WebSocket handshakes and the wait for READY.
    std::chrono::seconds HandshakeTimeout{45};
    std::chrono::seconds InitialBackoff{1};
    std::chrono::seconds MaxBackoff{10};
    // Handler threads start on demand, one per event up to MaxHandlerThreads, and end after
    // HandlerIdleTimeout without work; one thread (the default) hands the events on in the order
    // they came. Past MaxQueuedEvents events waiting for a thread, or MaxHeldBytes held by the
    // events waiting or being handled, the gateway stops reading (the socket pushes back on the
    // server) until both are down to half.
    std::size_t MaxHandlerThreads = 1;
    std::size_t MaxQueuedEvents = 1024;
    std::size_t MaxHeldBytes = std::size_t{32} << 20;
    std::chrono::milliseconds HandlerIdleTimeout{10'000};
    // MESSAGE_UPDATE, MESSAGE_DELETE and MESSAGE_DELETE_BULK go to the handler too, in the order
    // they came with the creates. Off: they are read past, as any other dispatch.
    bool MessageChanges = false;
    // MESSAGE_REACTION_ADD, MESSAGE_REACTION_REMOVE, MESSAGE_REACTION_REMOVE_EMOJI and
    // MESSAGE_REACTION_REMOVE_ALL go to the handler too, but those of the bot itself (READY's
    // user), which are its own relays coming back.
    bool Reactions = false;
};

// Hooks for metrics and health checks, each optional. They run on the gateway's I/O thread, so
// they must be quick; one that throws costs the connection (it is dropped and reopened).
struct GatewayObserver {
    std::function<void()> OnSessionStarted; // READY: a new session
    std::function<void()> OnSessionResumed; // RESUMED
    std::function<void()> OnDisconnected;   // an established session's connection ended
    std::function<void()> OnReconnecting;   // an attempt other than the first begins
    // A close code reconnecting cannot fix ended the client for good; the text says why.
    std::function<void(const std::string&)> OnFinal;
    // GUILD_CREATE and GUILD_DELETE, the channel, thread and role events. Unset: they are not
    // even decoded.
    std::function<void(const DiscordGuildEvent&)> OnGuildEvent;
    // Ticked by the I/O thread as it goes round, for the service watchdog.
    std::shared_ptr<LoopProgress> Progress = std::make_shared<LoopProgress>();
};

// Running totals since Create.
struct GatewayStats {
    std::uint64_t SessionsStarted = 0;
    std::uint64_t Resumes = 0;
    std::uint64_t Reconnects = 0; // attempts other than the first
};

// A Discord gateway session (API v9, JSON, compressed payloads) over one I/O thread. It
// identifies, heartbeats, resumes or re-identifies after a lost connection with back-off, and
// stops only on a close code that reconnecting cannot fix. Each MESSAGE_CREATE goes to the
// handler on a thread of its own (see GatewaySettings), so handler calls run concurrently.
// Proxies come from https_proxy / http_proxy / all_proxy and no_proxy (http, socks5,
// socks5h); TLS certificates are verified against the system store or SSL_CERT_FILE /
// SSL_CERT_DIR.
class DiscordGateway {
public:
    using MessageHandler = std::function<void(DiscordMessageRecord)>;
    // Yields the base gateway URL ("wss://gateway.discord.gg", or ws://... in tests). Called on
    // the gateway's I/O thread; the URL is kept and asked for again only after a connection
    // to it failed before the gateway's Hello.
    using UrlProvider = std::function<Result<std::string>()>;

    static std::unique_ptr<DiscordGateway> Create(GatewaySettings settings, UrlProvider urlProvider,
                                                  MessageHandler handler,
                                                  GatewayObserver observer = {});
    // Closes the connection abruptly and joins the I/O thread; waits for running handlers
    // (not for those Stop abandoned); queued messages that no handler has started are dropped
    // with a log line.
    ~DiscordGateway();
    DiscordGateway(const DiscordGateway&) = delete;
    DiscordGateway& operator=(const DiscordGateway&) = delete;

    // Opens the session and returns once the first attempt has finished: READY received (no
    // error), or the attempt failed (its error). After a failure the session keeps trying in
    // the background with the back-off, unless the failure was final. Call once.
    Error Open();

    // A clean stop: reads no more events, sends a WebSocket close frame and closes the
    // connection, and waits until `deadline` for the handlers of events already received.
    // Each handler still running then is abandoned with a log line (it may go on using what it
    // captured, so the process should exit soon). Later calls return at once. Call from any
    // thread but a handler's.
    // Returns whether every handler ended by the deadline; a later call waits for the handlers
    // it abandoned until its own deadline.
    bool Stop(std::chrono::steady_clock::time_point deadline);

    // True while connected with a session (READY or RESUMED received). Safe from any thread.
    bool SessionReady() const;
    // Safe from any thread.
    GatewayStats Stats() const;

    struct Impl;

private:
    explicit DiscordGateway(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::platform
