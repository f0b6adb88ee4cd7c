#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A Telegram chat's id: a signed 64-bit number other than 0. TELEGRAM_CHAT_ID is parsed into one
// at start-up, so nothing after it handles the chat as text.
class TelegramChatID {
public:
    // An optional sign and decimal digits, within a signed 64-bit integer, not 0; nothing else.
    static std::optional<TelegramChatID> Parse(std::string_view decimal);

    std::int64_t Value() const { return value_; }
    std::string Text() const { return std::to_string(value_); }
    bool operator==(const TelegramChatID&) const = default;

private:
    explicit TelegramChatID(std::int64_t value) : value_(value) {}
    std::int64_t value_;
};

} // namespace velmora
