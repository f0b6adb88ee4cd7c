// The gateway payload decoders over arbitrary frames, as text and as zlib streams.
#include "platform/discord/gateway/gateway_payload.h"
#include "platform/discord/gateway/guild_payload.h"
#include "platform/discord/gateway/zlib_inflate.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Far below the real bound, so a small bomb cannot slow the run down.
constexpr std::size_t kMaxInflated = std::size_t{1} << 20;

void decodePayload(std::string_view text) {
    using namespace velmora::platform;
    auto envelope = DecodeGatewayEnvelope(text);
    if (!envelope) {
        return;
    }
    // Every decoder sees every "d", whatever the opcode claims.
    (void)DecodeHello(envelope->Data);
    (void)DecodeReady(envelope->Data);
    (void)DecodeMessageCreate(envelope->Data);
    (void)DecodeMessageUpdate(envelope->Data);
    (void)DecodeMessageDelete(envelope->Data, false);
    (void)DecodeMessageDelete(envelope->Data, true);
    (void)DecodeInvalidSession(envelope->Data);
    for (const char* type : {"MESSAGE_REACTION_ADD", "MESSAGE_REACTION_REMOVE",
                             "MESSAGE_REACTION_REMOVE_EMOJI", "MESSAGE_REACTION_REMOVE_ALL"}) {
        (void)DecodeReaction(envelope->Data, type);
    }
    for (const char* type : {"GUILD_CREATE", "GUILD_DELETE", "CHANNEL_UPDATE", "CHANNEL_DELETE",
                             "THREAD_LIST_SYNC", "GUILD_ROLE_UPDATE", "GUILD_ROLE_DELETE"}) {
        (void)DecodeGuildEvent(type, envelope->Data);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    decodePayload(input);
    auto inflated = velmora::platform::InflateZlib(input, kMaxInflated);
    if (inflated) {
        if (inflated->size() > kMaxInflated) {
            __builtin_trap(); // the bound is a promise
        }
        decodePayload(*inflated);
    }
    return 0;
}
