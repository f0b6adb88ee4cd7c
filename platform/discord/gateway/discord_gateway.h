#pragma once

#include "platform/base/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

// What the handler needs of a MESSAGE_CREATE dispatch.
struct DiscordMessageCreate {
    std::string ChannelID;
    std::string Content;
    std::string AuthorUsername; // author.username
    bool AuthorBot = false;     // author.bot
    // attachments[].url in order, as sent; empty ones are kept and left to the caller.
    std::vector<std::string> AttachmentUrls;
};

struct GatewaySettings {
    std::string Token; // the full authorization value, "Bot <token>"; sent as Identify token
    int Intents = 3243773;
    int LargeThreshold = 250;
    // Limit for connect, proxy tunnel, TLS and WebSocket handshakes and the wait for READY.
    std::chrono::seconds HandshakeTimeout{45};
    std::chrono::seconds InitialBackoff{1};
    std::chrono::seconds MaxBackoff{600};
    std::size_t Workers = 8; // handler threads
};

// A Discord gateway session (API v9, JSON, compressed payloads) over one I/O thread. It
// identifies, heartbeats, resumes or re-identifies after a lost connection with back-off, and
// stops only on a close code that reconnecting cannot fix. Each MESSAGE_CREATE goes to the
// handler on a pool of Workers threads, so handler calls run concurrently with each other.
// Proxies come from https_proxy / http_proxy / all_proxy and no_proxy; TLS certificates are
// verified against the system store or SSL_CERT_FILE / SSL_CERT_DIR.
class DiscordGateway {
public:
    using MessageHandler = std::function<void(DiscordMessageCreate)>;
    // Yields the base gateway URL ("wss://gateway.discord.gg", or ws://... in tests). Called on
    // the gateway's I/O thread; the URL is kept and asked for again only after a connection
    // to it failed before the gateway's Hello.
    using UrlProvider = std::function<Result<std::string>()>;

    static std::unique_ptr<DiscordGateway> Create(GatewaySettings settings, UrlProvider urlProvider,
                                                  MessageHandler handler);
    // Closes the connection and joins the I/O and handler threads; queued messages that no
    // handler has started are dropped.
    ~DiscordGateway();
    DiscordGateway(const DiscordGateway&) = delete;
    DiscordGateway& operator=(const DiscordGateway&) = delete;

    // Opens the session and returns once the first attempt has finished: READY received (no
    // error), or the attempt failed (its error). After a failure the session keeps trying in
    // the background with the back-off, unless the failure was final. Call once.
    Error Open();

    // A stop: closes the connection with a close frame (no event is taken after it) and waits
    // until the deadline for the handlers of events already received, queued ones included.
    // Returns whether they all finished. Safe to call again (with a later deadline) from any
    // thread but the handlers'; not concurrently with itself.
    bool Stop(std::chrono::steady_clock::time_point deadline);
    // Whether a session is identified or resumed on an open connection. Safe from any thread.
    bool SessionReady() const;

    struct Impl;

private:
    explicit DiscordGateway(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::platform
