#include "src/delivery/relay_nonce.h"

namespace velmora {

std::string relayNonce(char kind, std::span<const std::int64_t> source) {
    // FNV-1a over the identifiers' bytes: stable across processes and builds.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::int64_t id : source) {
        auto value = static_cast<std::uint64_t>(id);
        for (int i = 0; i < 8; ++i) {
            hash ^= (value >> (8 * i)) & 0xff;
            hash *= 1099511628211ull;
        }
    }
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[hash % 36]);
        hash /= 36;
    } while (hash != 0);
    return std::string(1, kind) + digits;
}

std::string pieceNonce(const std::string& nonce, std::size_t piece) {
    if (nonce.empty())
        return nonce;
    return nonce + "-" + std::to_string(piece);
}

} // namespace velmora
