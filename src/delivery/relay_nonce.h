#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace velmora {

// A Discord nonce that is a function of the relay's source, so that a post repeated after any
// restart (the update handed out again) creates nothing within Discord's nonce window. kind
// tells the posts of one source apart ('m' the message, 'n' a reaction notice, 'd' a reaction
// duplicate); source are the identifiers (chat, message, update, ...). At most 14 characters.
std::string relayNonce(char kind, std::span<const std::int64_t> source);
inline std::string relayNonce(char kind, std::initializer_list<std::int64_t> source) {
    return relayNonce(kind, std::span<const std::int64_t>(source.begin(), source.size()));
}

// The nonce of the piece-th post of a split text: at most 17 characters, within Discord's 25.
std::string pieceNonce(const std::string& nonce, std::size_t piece);

} // namespace velmora
