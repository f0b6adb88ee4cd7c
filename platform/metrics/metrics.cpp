#include "platform/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace velmora::platform {

namespace {

constexpr std::array<const char*, 2> kServices{"telegram", "discord"};

// A value that any thread may change; C++20 gives atomic<double> its fetch_add.
struct Value {
    std::atomic<double> value{0};
    void Add(double amount) { value.fetch_add(amount, std::memory_order_relaxed); }
    void Set(double amount) { value.store(amount, std::memory_order_relaxed); }
    double Get() const { return value.load(std::memory_order_relaxed); }
};

void header(std::string& out, const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void sample(std::string& out, const char* name, double value) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

void labelled(std::string& out, const char* name, const char* type, const char* help,
              const char* label, const std::array<const char*, 2>& labels,
              const std::array<Value, 2>& values) {
    header(out, name, type, help);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, labels[i],
                       values[i].Get());
    }
}

} // namespace

// Debian ships prometheus-cpp only as a shared C++ library, which would load the shared C++
// runtime the binary otherwise carries itself; the text format is simple enough to write here.
struct Metrics::Impl {
    std::function<std::string()> more;
    std::string version;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    DeliveryHistory history;
    std::array<Value, 2> relayed;
    std::array<Value, 2> lost;
    std::array<Value, 2> uncertain;
    std::array<Value, 2> fallbacks;
    std::array<Value, 2> retries;
    std::array<Value, 2> rateLimitWait;
    Value reconnects;
    Value resumes;
    Value pollErrors;
    std::atomic<std::uint64_t> pollErrorsInRow{0};
    std::atomic<bool> gatewayConnected{false};
    // steady_clock ticks of the current session's start; 0 before the first.
    std::atomic<std::chrono::steady_clock::rep> sessionStartedTicks{0};
    Value cacheMessages;
    Value lastPoll; // Unix time
    Value inFlight;
    // steady_clock ticks of the last poll; 0 before the first.
    std::atomic<std::chrono::steady_clock::rep> lastPollTicks{0};
    std::atomic<std::chrono::steady_clock::rep> pollAcceptedTicks{0};
    std::atomic<std::chrono::steady_clock::rep> pollEndedTicks{0};
    std::atomic<std::chrono::steady_clock::rep> catchupHeldTicks{0}; // 0: not held
    mutable std::mutex outboxMu;
    std::function<std::vector<OutboxGauge>()> outboxes; // guarded by outboxMu
};

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

Result<std::shared_ptr<Metrics>> Metrics::Create() {
    try {
        auto metrics = std::make_shared<Metrics>();
        metrics->impl_ = std::make_unique<Impl>();
        return metrics;
    } catch (const std::exception& e) {
        return Error::Fail(std::string("cannot set up the metrics: ") + e.what());
    }
}

void Metrics::Relayed(Direction direction, const std::string& destination) {
    if (!impl_)
        return;
    impl_->relayed[static_cast<int>(direction)].Add(1);
    impl_->history.Delivered(std::chrono::system_clock::now(), static_cast<int>(direction),
                             destination);
}

void Metrics::Lost(Direction direction, const DeliveryNote& note) {
    if (!impl_)
        return;
    impl_->lost[static_cast<int>(direction)].Add(1);
    impl_->history.Lost(std::chrono::system_clock::now(), static_cast<int>(direction),
                        note.Destination, note.What, note.Reason);
}

void Metrics::MayHaveArrived(Direction direction) {
    if (impl_)
        impl_->uncertain[static_cast<int>(direction)].Add(1);
}

void Metrics::Fallback(Direction direction, const DeliveryNote& note) {
    if (!impl_)
        return;
    impl_->fallbacks[static_cast<int>(direction)].Add(1);
    impl_->history.Fallback(std::chrono::system_clock::now(), note.Destination, note.What,
                            note.Reason);
}

void Metrics::DeliveryRetry(Service service) {
    if (impl_)
        impl_->retries[static_cast<int>(service)].Add(1);
}

void Metrics::RateLimitWait(Service service, std::chrono::duration<double> waited) {
    if (impl_ && waited.count() > 0)
        impl_->rateLimitWait[static_cast<int>(service)].Add(waited.count());
}

void Metrics::GatewayReconnect() {
    if (impl_)
        impl_->reconnects.Add(1);
}

void Metrics::GatewaySessionStarted() {
    if (!impl_)
        return;
    impl_->sessionStartedTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    impl_->gatewayConnected = true;
}

void Metrics::GatewayResume() {
    if (!impl_)
        return;
    impl_->resumes.Add(1);
    impl_->gatewayConnected = true;
}

void Metrics::GatewayDisconnected() {
    if (impl_)
        impl_->gatewayConnected = false;
}

void Metrics::PollError() {
    if (!impl_)
        return;
    impl_->pollErrors.Add(1);
    ++impl_->pollErrorsInRow;
    impl_->pollEndedTicks = std::chrono::steady_clock::now().time_since_epoch().count();
}

void Metrics::PollAccepted() {
    if (impl_)
        impl_->pollAcceptedTicks = std::chrono::steady_clock::now().time_since_epoch().count();
}

void Metrics::PollSucceeded() {
    if (!impl_)
        return;
    impl_->pollErrorsInRow = 0;
    impl_->lastPollTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    impl_->pollEndedTicks = impl_->lastPollTicks.load();
    impl_->lastPoll.Set(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void Metrics::SetCacheMessages(std::size_t count) {
    if (impl_)
        impl_->cacheMessages.Set(static_cast<double>(count));
}

void Metrics::SetOutboxSource(std::function<std::vector<OutboxGauge>()> source) {
    if (!impl_)
        return;
    std::lock_guard lock(impl_->outboxMu);
    impl_->outboxes = std::move(source);
}

void Metrics::RelayStarted() {
    if (impl_)
        impl_->inFlight.Add(1);
}

void Metrics::RelayFinished() {
    if (impl_)
        impl_->inFlight.Add(-1);
}

void Metrics::CatchupHeld(std::optional<std::chrono::steady_clock::time_point> since) {
    if (impl_)
        impl_->catchupHeldTicks =
            since ? std::max<std::chrono::steady_clock::rep>(since->time_since_epoch().count(), 1)
                  : 0;
}

std::optional<std::chrono::steady_clock::time_point> Metrics::CatchupHeldSince() const {
    if (!impl_)
        return std::nullopt;
    auto ticks = impl_->catchupHeldTicks.load();
    if (ticks == 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::optional<std::chrono::steady_clock::time_point> Metrics::LastPoll() const {
    if (!impl_)
        return std::nullopt;
    auto ticks = impl_->lastPollTicks.load();
    if (ticks == 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::optional<std::chrono::steady_clock::time_point> Metrics::OpenPollSince() const {
    if (!impl_)
        return std::nullopt;
    auto accepted = impl_->pollAcceptedTicks.load();
    if (accepted == 0 || accepted <= impl_->pollEndedTicks.load())
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(accepted));
}

std::string Metrics::Text() const {
    if (!impl_)
        return {};
    try {
        const Impl& m = *impl_;
        std::string out;
        labelled(out, "velmora_messages_relayed_total", "counter",
                 "Messages delivered, by direction.", "direction", kDirectionLabels, m.relayed);
        labelled(out, "velmora_messages_lost_total", "counter",
                 "Messages given up after a logged failure, by direction.", "direction",
                 kDirectionLabels, m.lost);
        labelled(out, "velmora_messages_may_have_arrived_total", "counter",
                 "Messages not sent again because the send may have been carried out (its answer "
                 "was lost, or the server failed while handling it), by direction.",
                 "direction", kDirectionLabels, m.uncertain);
        labelled(out, "velmora_fallbacks_total", "counter",
                 "Media sent as links in the text because the upload or download failed, by "
                 "direction.",
                 "direction", kDirectionLabels, m.fallbacks);
        labelled(out, "velmora_delivery_retries_total", "counter",
                 "Deliveries repeated after a transient failure, by service.", "service", kServices,
                 m.retries);
        labelled(out, "velmora_rate_limit_wait_seconds_total", "counter",
                 "Seconds spent waiting for rate limits, by service.", "service", kServices,
                 m.rateLimitWait);
        header(out, "velmora_gateway_reconnects_total", "counter",
               "Gateway reconnection attempts.");
        sample(out, "velmora_gateway_reconnects_total", m.reconnects.Get());
        header(out, "velmora_gateway_resumes_total", "counter", "Gateway sessions resumed.");
        sample(out, "velmora_gateway_resumes_total", m.resumes.Get());
        header(out, "velmora_gateway_connected", "gauge",
               "1 while the gateway session is identified or resumed and connected, else 0.");
        sample(out, "velmora_gateway_connected", m.gatewayConnected ? 1 : 0);
        header(out, "velmora_telegram_poll_errors_total", "counter",
               "Failed or unreadable getUpdates calls.");
        sample(out, "velmora_telegram_poll_errors_total", m.pollErrors.Get());
        header(out, "velmora_cache_messages", "gauge", "Telegram messages held for re-posting.");
        sample(out, "velmora_cache_messages", m.cacheMessages.Get());
        header(out, "velmora_last_poll_timestamp_seconds", "gauge",
               "Unix time of the last getUpdates answer read; 0 before the first.");
        sample(out, "velmora_last_poll_timestamp_seconds", m.lastPoll.Get());
        header(out, "velmora_relays_in_flight", "gauge",
               "Messages and reactions being relayed now.");
        sample(out, "velmora_relays_in_flight", m.inFlight.Get());
        header(out, "velmora_discord_catchup_held_seconds", "gauge",
               "How long the Discord catch-up has waited to repeat a read; 0 when not held.");
        double held = 0;
        if (auto since = CatchupHeldSince()) {
            held = std::chrono::duration<double>(std::chrono::steady_clock::now() - *since).count();
        }
        sample(out, "velmora_discord_catchup_held_seconds", held);
        std::vector<OutboxGauge> outboxes = outboxGauges();
        if (!outboxes.empty()) {
            header(out, "velmora_outbox_relays", "gauge",
                   "Relays waiting or being delivered, by destination.");
            for (const OutboxGauge& gauge : outboxes) {
                fmt::format_to(std::back_inserter(out),
                               "velmora_outbox_relays{{destination=\"{}\"}} {}\n",
                               gauge.Destination, gauge.Relays);
            }
            header(out, "velmora_outbox_oldest_age_seconds", "gauge",
                   "How long the oldest relay of a destination has waited; 0 when none.");
            for (const OutboxGauge& gauge : outboxes) {
                fmt::format_to(std::back_inserter(out),
                               "velmora_outbox_oldest_age_seconds{{destination=\"{}\"}} {}\n",
                               gauge.Destination, gauge.OldestAgeSeconds);
            }
        }
        if (m.more)
            out += m.more();
        return out;
    } catch (const std::exception&) {
        return {}; // only an out-of-memory condition gets here
    }
}

void Metrics::AppendToText(std::function<std::string()> more) {
    if (impl_)
        impl_->more = std::move(more);
}

void Metrics::SetVersion(std::string version) {
    if (impl_)
        impl_->version = std::move(version);
}

std::vector<OutboxGauge> Metrics::outboxGauges() const {
    std::lock_guard lock(impl_->outboxMu);
    return impl_->outboxes ? impl_->outboxes() : std::vector<OutboxGauge>{};
}

StatusSnapshot Metrics::Status() const {
    StatusSnapshot status;
    if (!impl_)
        return status;
    using Seconds = StatusSnapshot::Seconds;
    const Impl& m = *impl_;
    const auto now = std::chrono::steady_clock::now();
    status.Version = m.version;
    status.Now = std::chrono::system_clock::now();
    status.Uptime = now - m.started;

    auto& telegram = status.TelegramPoll;
    if (auto last = LastPoll()) {
        telegram.LastPollAge = Seconds(now - *last);
        telegram.LastPoll = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            status.Now - *telegram.LastPollAge);
    }
    if (auto open = OpenPollSince())
        telegram.OpenPollAge = Seconds(now - *open);
    telegram.ErrorsInRow = m.pollErrorsInRow.load();
    telegram.Errors = static_cast<std::uint64_t>(m.pollErrors.Get());

    auto& discord = status.DiscordGateway;
    discord.Connected = m.gatewayConnected.load();
    if (auto ticks = m.sessionStartedTicks.load(); discord.Connected && ticks != 0) {
        discord.SessionAge = Seconds(now - std::chrono::steady_clock::time_point(
                                               std::chrono::steady_clock::duration(ticks)));
    }
    discord.Reconnects = static_cast<std::uint64_t>(m.reconnects.Get());
    discord.Resumes = static_cast<std::uint64_t>(m.resumes.Get());

    for (OutboxGauge& gauge : outboxGauges()) {
        auto hour = m.history.LastHour(status.Now, gauge.Destination);
        status.Outboxes.push_back({std::move(gauge.Destination), gauge.Relays,
                                   gauge.OldestAgeSeconds, hour.Delivered, hour.Lost});
    }
    status.Failures = m.history.Failures();
    status.PerMinute = m.history.LastDay(status.Now);
    return status;
}

} // namespace velmora::platform
