#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace velmora::platform {

// What the client does after the gateway closed the connection with a code.
enum class GatewayCloseAction {
    Resume,   // reconnect and resume the session
    Identify, // reconnect with a fresh session
    Stop,     // the code is final: reconnecting cannot help
};

struct GatewayCloseVerdict {
    GatewayCloseAction Action = GatewayCloseAction::Resume;
    std::string_view Name;   // "disallowed intents"; empty for codes the gateway does not define
    std::string_view Advice; // for final codes: what the operator has to fix
};

// Discord's close-code table: 4004 and 4010..4014 are final, 4007 and 4009 need a new session,
// everything else (1000-range codes, other 4000-range codes) may resume.
GatewayCloseVerdict ClassifyGatewayClose(int code);

// The gateway URL with the version and encoding query the client speaks ("?v=9&encoding=json",
// joined with '&' when the URL already has a query). A fragment is dropped.
std::string WithGatewayQuery(std::string_view url);

// Where a ws:// or wss:// URL points.
struct GatewayEndpoint {
    bool Secure = false;
    std::string Host;       // without brackets for IPv6 literals
    std::string Port;       // explicit or the scheme's default
    std::string HostHeader; // Host header value: host, with ":port" when not the default
    std::string Target;     // path (at least "/") and query
};

// Fails for other schemes, an empty host or a malformed port.
Result<GatewayEndpoint> ParseGatewayUrl(std::string_view url);

} // namespace velmora::platform
