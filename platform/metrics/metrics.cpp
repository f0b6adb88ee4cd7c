#include "platform/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <exception>

namespace velmora::platform {

namespace {

constexpr std::array kDirections{"telegram_to_discord", "discord_to_telegram"};
constexpr std::array kServices{"telegram", "discord"};

using CounterFamily = prometheus::Family<prometheus::Counter>;

std::array<prometheus::Counter*, 2> perLabel(CounterFamily& family, const char* label,
                                             const std::array<const char*, 2>& values) {
    return {&family.Add({{label, values[0]}}), &family.Add({{label, values[1]}})};
}

CounterFamily& counter(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

} // namespace

struct Metrics::Impl {
    explicit Impl(std::shared_ptr<prometheus::Registry> registryIn)
        : registry(std::move(registryIn)),
          relayed(perLabel(counter(*registry, "velmora_messages_relayed_total",
                                   "Messages delivered, by direction."),
                           "direction", kDirections)),
          lost(perLabel(counter(*registry, "velmora_messages_lost_total",
                                "Messages given up after a logged failure, by direction."),
                        "direction", kDirections)),
          fallbacks(perLabel(counter(*registry, "velmora_fallbacks_total",
                                     "Media sent as links in the text because the upload or "
                                     "download failed, by direction."),
                             "direction", kDirections)),
          retries(perLabel(counter(*registry, "velmora_delivery_retries_total",
                                   "Deliveries repeated after a transient failure, by service."),
                           "service", kServices)),
          rateLimitWait(perLabel(counter(*registry, "velmora_rate_limit_wait_seconds_total",
                                         "Seconds spent waiting for rate limits, by service."),
                                 "service", kServices)),
          reconnects(&counter(*registry, "velmora_gateway_reconnects_total",
                              "Gateway reconnection attempts.")
                          .Add({})),
          resumes(&counter(*registry, "velmora_gateway_resumes_total", "Gateway sessions resumed.")
                       .Add({})),
          pollErrors(&counter(*registry, "velmora_telegram_poll_errors_total",
                              "Failed or unreadable getUpdates calls.")
                          .Add({})),
          cacheMessages(&gauge(*registry, "velmora_cache_messages",
                               "Telegram messages held for re-posting.")),
          lastPoll(&gauge(*registry, "velmora_last_poll_timestamp_seconds",
                          "Unix time of the last getUpdates answer read; 0 before the first.")),
          inFlight(&gauge(*registry, "velmora_relays_in_flight",
                          "Messages and reactions being relayed now.")) {}

    std::shared_ptr<prometheus::Registry> registry;
    std::array<prometheus::Counter*, 2> relayed;
    std::array<prometheus::Counter*, 2> lost;
    std::array<prometheus::Counter*, 2> fallbacks;
    std::array<prometheus::Counter*, 2> retries;
    std::array<prometheus::Counter*, 2> rateLimitWait;
    prometheus::Counter* reconnects;
    prometheus::Counter* resumes;
    prometheus::Counter* pollErrors;
    prometheus::Gauge* cacheMessages;
    prometheus::Gauge* lastPoll;
    prometheus::Gauge* inFlight;
    // steady_clock ticks of the last poll; 0 before the first.
    std::atomic<std::chrono::steady_clock::rep> lastPollTicks{0};
};

Metrics::Metrics() = default;
Metrics::~Metrics() = default;

Result<std::shared_ptr<Metrics>> Metrics::Create() {
    try {
        auto metrics = std::make_shared<Metrics>();
        metrics->impl_ = std::make_unique<Impl>(std::make_shared<prometheus::Registry>());
        return metrics;
    } catch (const std::exception& e) {
        return Error::Fail(std::string("cannot set up the metrics: ") + e.what());
    }
}

void Metrics::Relayed(Direction direction) {
    if (impl_)
        impl_->relayed[static_cast<int>(direction)]->Increment();
}

void Metrics::Lost(Direction direction) {
    if (impl_)
        impl_->lost[static_cast<int>(direction)]->Increment();
}

void Metrics::Fallback(Direction direction) {
    if (impl_)
        impl_->fallbacks[static_cast<int>(direction)]->Increment();
}

void Metrics::DeliveryRetry(Service service) {
    if (impl_)
        impl_->retries[static_cast<int>(service)]->Increment();
}

void Metrics::RateLimitWait(Service service, std::chrono::duration<double> waited) {
    if (impl_ && waited.count() > 0)
        impl_->rateLimitWait[static_cast<int>(service)]->Increment(waited.count());
}

void Metrics::GatewayReconnect() {
    if (impl_)
        impl_->reconnects->Increment();
}

void Metrics::GatewayResume() {
    if (impl_)
        impl_->resumes->Increment();
}

void Metrics::PollError() {
    if (impl_)
        impl_->pollErrors->Increment();
}

void Metrics::PollSucceeded() {
    if (!impl_)
        return;
    impl_->lastPollTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    impl_->lastPoll->SetToCurrentTime();
}

void Metrics::SetCacheMessages(std::size_t count) {
    if (impl_)
        impl_->cacheMessages->Set(static_cast<double>(count));
}

void Metrics::RelayStarted() {
    if (impl_)
        impl_->inFlight->Increment();
}

void Metrics::RelayFinished() {
    if (impl_)
        impl_->inFlight->Decrement();
}

std::optional<std::chrono::steady_clock::time_point> Metrics::LastPoll() const {
    if (!impl_)
        return std::nullopt;
    auto ticks = impl_->lastPollTicks.load();
    if (ticks == 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::string Metrics::Text() const {
    if (!impl_)
        return {};
    try {
        return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
    } catch (const std::exception&) {
        return {}; // only an out-of-memory condition gets here
    }
}

} // namespace velmora::platform
