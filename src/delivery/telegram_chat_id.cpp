#include "src/delivery/telegram_chat_id.h"

#include <charconv>
#include <climits>

namespace velmora {

std::optional<TelegramChatID> TelegramChatID::Parse(std::string_view decimal) {
    std::string_view digits = decimal;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // As an unsigned magnitude, so that the lowest 64-bit value fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr std::uint64_t kMaxPositive = INT64_MAX;
    if (ec != std::errc() || magnitude == 0 || magnitude > kMaxPositive + (negative ? 1 : 0))
        return std::nullopt;
    if (magnitude == kMaxPositive + 1)
        return TelegramChatID(INT64_MIN);
    const auto chat = static_cast<std::int64_t>(magnitude);
    return TelegramChatID(negative ? -chat : chat);
}

} // namespace velmora
