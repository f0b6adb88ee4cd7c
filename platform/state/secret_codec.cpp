#include "platform/state/secret_codec.h"

#include <algorithm>

namespace velmora::platform {
namespace {

// U+FFFF, a noncharacter: rare in text, and escaped where it appears.
constexpr std::string_view kMarker = "\xEF\xBF\xBF";
constexpr std::size_t kMaxSecrets = 9;

} // namespace

SecretCodec::SecretCodec(std::vector<std::string> secrets) {
    std::vector<std::pair<std::string, std::size_t>> kept;
    for (auto& secret : secrets) {
        if (!secret.empty() && kept.size() < kMaxSecrets)
            kept.emplace_back(std::move(secret), kept.size() + 1);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& [secret, slot] : kept) {
        secrets_.push_back(std::move(secret));
        slots_.push_back(slot);
    }
}

std::string SecretCodec::Encode(std::string_view text) const {
    const bool plain = text.find(kMarker) == std::string_view::npos &&
                       std::none_of(secrets_.begin(), secrets_.end(), [&](const auto& secret) {
                           return text.find(secret) != std::string_view::npos;
                       });
    if (plain)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, kMarker.size()) == kMarker) {
            out.append(kMarker).push_back('0');
            i += kMarker.size();
            continue;
        }
        bool replaced = false;
        for (std::size_t s = 0; s < secrets_.size(); ++s) {
            if (text.substr(i, secrets_[s].size()) == secrets_[s]) {
                out.append(kMarker).push_back(static_cast<char>('0' + slots_[s]));
                i += secrets_[s].size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

std::string SecretCodec::Decode(std::string_view text) const {
    if (text.find(kMarker) == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, kMarker.size()) != kMarker || i + kMarker.size() >= text.size()) {
            out.push_back(text[i++]);
            continue;
        }
        const char digit = text[i + kMarker.size()];
        if (digit == '0') {
            out.append(kMarker);
        } else {
            auto slot =
                std::find(slots_.begin(), slots_.end(), static_cast<std::size_t>(digit - '0'));
            if (digit < '1' || digit > '9' || slot == slots_.end()) {
                out.append(kMarker).push_back(digit);
            } else {
                out.append(secrets_[static_cast<std::size_t>(slot - slots_.begin())]);
            }
        }
        i += kMarker.size() + 1;
    }
    return out;
}

} // namespace velmora::platform
