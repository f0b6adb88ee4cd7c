#include "src/telegram_poller/telegram_poller.h"

namespace velmora {

TelegramPoller::TelegramPoller(std::shared_ptr<platform::TelegramClient> telegram,
                               TelegramPollerSettings settings)
    : telegram_(std::move(telegram)), settings_(std::move(settings)) {}

TelegramPoller::~TelegramPoller() = default;

bool TelegramPoller::Stop(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable())
        return true;
    thread_.request_stop();
    if (ended_.wait_until(deadline) != std::future_status::ready)
        return false;
    thread_.join();
    return true;
}

Error TelegramPoller::Confirm() {
    std::int64_t offset = ledger_.NextOffset();
    if (offset == 0)
        return {};
    // Telegram forgets every update below the offset of a getUpdates call; timeout 0 answers at
    // once, and limit 1 keeps the answer small.
    platform::TelegramParams params{
        {"offset", std::to_string(offset)}, {"timeout", "0"}, {"limit", "1"}};
    // Bounded, so an unreachable Telegram cannot hold the stop up.
    auto envelope = telegram_->RawRequest("getUpdates", params, std::chrono::seconds(10));
    if (!envelope)
        return envelope.error();
    return platform::EnvelopeError(*envelope);
}

} // namespace velmora
