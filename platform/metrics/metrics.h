#pragma once

#include "platform/base/result.h"
#include "platform/metrics/status_snapshot.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

enum class Direction { TelegramToDiscord, DiscordToTelegram };
enum class Service { Telegram, Discord };

// The bridge's counters and gauges. A default-constructed Metrics records nothing, so callers
// never ask whether metrics are on; Create() gives one that records, and Text() renders.
// Every operation is safe to call from any thread.
// One outbox as the metrics show it.
struct OutboxGauge {
    std::string Destination;
    std::size_t Relays = 0;      // waiting or being delivered
    double OldestAgeSeconds = 0; // how long the oldest of them has waited; 0 when none
};

// What the status page names of a failure or fallback: names and ids, never a message's text.
struct DeliveryNote {
    std::string Destination; // the outbox's name, as the outbox gauges call it
    std::string What;        // the relay, e.g. "message 12 from Alice in chat -100"
    std::string Reason;      // the failure's text; cut to its first line and redacted when kept
};

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Fails only when its tables cannot be allocated.
    static Result<std::shared_ptr<Metrics>> Create();

    // The destination (an outbox's name) and the note feed the status page; they may be left
    // out, and the relay then counts for its direction alone.
    void Relayed(Direction direction, const std::string& destination = {});
    void Lost(Direction direction, const DeliveryNote& note = {});
    // A send that may have been carried out (its answer lost, or a 500) and is not sent again:
    // neither relayed for sure nor lost.
    void MayHaveArrived(Direction direction);
    // An upload was refused and the text with links went instead.
    void Fallback(Direction direction, const DeliveryNote& note = {});
    void DeliveryRetry(Service service);
    void RateLimitWait(Service service, std::chrono::duration<double> waited);
    void GatewayReconnect();
    // The gateway's session: identified anew, resumed (both mean connected), or its connection
    // lost.
    void GatewaySessionStarted();
    void GatewayResume();
    void GatewayDisconnected();
    void PollError();
    // A getUpdates answer was read: the poller is alive.
    void PollSucceeded();
    void SetCacheMessages(std::size_t count);
    // Read at each scrape, on the scraping thread; must be safe to call from any thread.
    void SetOutboxSource(std::function<std::vector<OutboxGauge>()> source);
    void RelayStarted();
    void RelayFinished();

    // The Discord catch-up waits to repeat a read since then; nothing once it goes on.
    void CatchupHeld(std::optional<std::chrono::steady_clock::time_point> since);
    std::optional<std::chrono::steady_clock::time_point> CatchupHeldSince() const;

    // A getUpdates call reached the server, which now holds it (a long poll).
    void PollAccepted();

    // When the last getUpdates answer was read; empty before the first or when off.
    std::optional<std::chrono::steady_clock::time_point> LastPoll() const;
    // When the getUpdates call the server holds now was accepted; empty when none is open (the
    // last one ended, well or not) or when off.
    std::optional<std::chrono::steady_clock::time_point> OpenPollSince() const;
    // Every metric in the Prometheus text exposition format (version 0.0.4); empty when off.
    std::string Text() const;
    // More text for every exposition (the process's and the build's figures). Call once at
    // start-up, before the metrics are served.
    void AppendToText(std::function<std::string()> more);
    // The version the status page shows. Call once at start-up, before the metrics are served.
    void SetVersion(std::string version);
    // What the status page shows, as it is now; its health is left for the caller. Empty when
    // off.
    StatusSnapshot Status() const;

    struct Impl;

private:
    std::vector<OutboxGauge> outboxGauges() const;

    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::platform
