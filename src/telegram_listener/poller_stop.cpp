#include "src/bridge/bridge.h"

namespace velmora {

bool Bridge::StopTelegramListener(std::chrono::steady_clock::time_point deadline) {
    if (!telegramPoller_.joinable())
        return true;
    telegramPoller_.request_stop();
    if (pollerEnded_.wait_until(deadline) != std::future_status::ready)
        return false;
    telegramPoller_.join();
    return true;
}

Error Bridge::ConfirmTelegramOffset() {
    std::int64_t offset = ledger_.NextOffset();
    if (offset == 0)
        return {};
    // Telegram forgets every update below the offset of a getUpdates call; timeout 0 answers at
    // once, and limit 1 keeps the answer small.
    platform::TelegramParams params{
        {"offset", std::to_string(offset)}, {"timeout", "0"}, {"limit", "1"}};
    // Bounded, so an unreachable Telegram cannot hold the stop up.
    auto envelope = Telegram->RawRequest("getUpdates", params, std::chrono::seconds(10));
    if (!envelope)
        return envelope.error();
    return platform::EnvelopeError(*envelope);
}

} // namespace velmora
