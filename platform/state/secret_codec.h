#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Keeps secrets (the bot tokens) out of what is written to disk. Telegram file URLs carry the
// bot token, and they are what the cache and the relays hold: each occurrence of a secret is
// written as a marker and put back on reading. The marker is U+FFFF followed by a digit ("0"
// escapes a U+FFFF of the text itself), so any text comes back exactly. Immutable; safe for
// concurrent use.
class SecretCodec {
public:
    // Empty secrets are ignored; at most nine are kept.
    explicit SecretCodec(std::vector<std::string> secrets = {});

    std::string Encode(std::string_view text) const;
    // A marker of a secret this codec does not hold is left as it stands.
    std::string Decode(std::string_view text) const;

private:
    std::vector<std::string> secrets_; // longest first, so one inside another loses
    std::vector<std::size_t> slots_;   // the digit of each, in the order given
};

} // namespace velmora::platform
