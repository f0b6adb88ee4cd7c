#include "platform/metrics/metrics.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace velmora::platform {

namespace {

constexpr std::array<const char*, 2> kDirections{"telegram_to_discord", "discord_to_telegram"};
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
    std::array<Value, 2> relayed;
    std::array<Value, 2> lost;
    std::array<Value, 2> uncertain;
    std::array<Value, 2> fallbacks;
    std::array<Value, 2> retries;
    std::array<Value, 2> rateLimitWait;
    Value reconnects;
    Value resumes;
    Value pollErrors;
    Value cacheMessages;
    Value lastPoll; // Unix time
    Value inFlight;
    // steady_clock ticks of the last poll; 0 before the first.
    std::atomic<std::chrono::steady_clock::rep> lastPollTicks{0};
    std::atomic<std::chrono::steady_clock::rep> pollAcceptedTicks{0};
    std::atomic<std::chrono::steady_clock::rep> pollEndedTicks{0};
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

void Metrics::Relayed(Direction direction) {
    if (impl_)
        impl_->relayed[static_cast<int>(direction)].Add(1);
}

void Metrics::Lost(Direction direction) {
    if (impl_)
        impl_->lost[static_cast<int>(direction)].Add(1);
}

void Metrics::MayHaveArrived(Direction direction) {
    if (impl_)
        impl_->uncertain[static_cast<int>(direction)].Add(1);
}

void Metrics::Fallback(Direction direction) {
    if (impl_)
        impl_->fallbacks[static_cast<int>(direction)].Add(1);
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

void Metrics::GatewayResume() {
    if (impl_)
        impl_->resumes.Add(1);
}

void Metrics::PollError() {
    if (!impl_)
        return;
    impl_->pollErrors.Add(1);
    impl_->pollEndedTicks = std::chrono::steady_clock::now().time_since_epoch().count();
}

void Metrics::PollAccepted() {
    if (impl_)
        impl_->pollAcceptedTicks = std::chrono::steady_clock::now().time_since_epoch().count();
}

void Metrics::PollSucceeded() {
    if (!impl_)
        return;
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
                 "Messages delivered, by direction.", "direction", kDirections, m.relayed);
        labelled(out, "velmora_messages_lost_total", "counter",
                 "Messages given up after a logged failure, by direction.", "direction",
                 kDirections, m.lost);
        labelled(out, "velmora_messages_may_have_arrived_total", "counter",
                 "Messages not sent again because the send may have been carried out (its answer "
                 "was lost, or the server failed while handling it), by direction.",
                 "direction", kDirections, m.uncertain);
        labelled(out, "velmora_fallbacks_total", "counter",
                 "Media sent as links in the text because the upload or download failed, by "
                 "direction.",
                 "direction", kDirections, m.fallbacks);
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
        std::vector<OutboxGauge> outboxes;
        {
            std::lock_guard lock(m.outboxMu);
            if (m.outboxes)
                outboxes = m.outboxes();
        }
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

} // namespace velmora::platform
