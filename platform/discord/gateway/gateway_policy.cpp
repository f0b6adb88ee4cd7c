/*
 * Turns a gateway close code into a decision about reconnecting, adds the client's protocol query
 * to a gateway URL, and splits such a URL into what a connection needs. The functions keep no
 * state and depend only on their arguments. A URL that went through the query step without a path
 * still parses, because the parser ends the host at '?' and puts the missing "/" in front. Parse
 * failures come back as an error that quotes the whole URL.
 */
#include "platform/discord/gateway/gateway_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace velmora::platform {

GatewayCloseVerdict ClassifyGatewayClose(int code) {
    using enum GatewayCloseAction;
    switch (code) {
    case 4000:
        return {Resume, "unknown error", {}};
    case 4001:
        return {Resume, "unknown opcode", {}};
    case 4002:
        return {Resume, "decode error", {}};
    case 4003:
        return {Resume, "not authenticated", {}};
    case 4004:
        return {Stop, "authentication failed", "the bot token was refused; check the token"};
    case 4005:
        return {Resume, "already authenticated", {}};
    case 4007:
        return {Identify, "invalid seq", {}};
    case 4008:
        return {Resume, "rate limited", {}};
    case 4009:
        return {Identify, "session timed out", {}};
    case 4010:
        return {Stop, "invalid shard", "the shard sent when identifying is not valid"};
    case 4011:
        return {Stop, "sharding required",
                "the bot is in too many guilds for one session and needs sharding"};
    case 4012:
        return {Stop, "invalid API version", "the gateway does not accept API version 9"};
    case 4013:
        return {Stop, "invalid intents", "the intents value is not a valid set of intents"};
    case 4014:
        return {Stop, "disallowed intents",
                "the bot is not allowed these intents; enable them in the developer portal"};
    // An empty name makes the session log the bare number. Advice is filled in just for the Stop
    // codes, since that is where the session prints it.
    default:
        return {Resume, {}, {}};
    }
}

std::string WithGatewayQuery(std::string_view url) {
    // The fragment goes first: a query added behind '#' would belong to the fragment. Without a
    // '#', find gives npos and substr keeps the whole URL.
    url = url.substr(0, url.find('#'));
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += "v=9&encoding=json";
    return out;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool validPort(std::string_view port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    // Five digits at most, so stoi cannot overflow: "99999" converts and then fails the range
    // check, as does "0".
    const int value = std::stoi(std::string(port));
    return value > 0 && value <= 65535;
}

} // namespace

Result<GatewayEndpoint> ParseGatewayUrl(std::string_view url) {
    const auto fail = [&](std::string_view why) {
        return Error::Fail("invalid gateway URL \"" + std::string(url) + "\": " + std::string(why));
    };
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return fail("no scheme");
    }
    GatewayEndpoint endpoint;
    const std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme == "wss") {
        endpoint.Secure = true;
    } else if (scheme != "ws") {
        return fail("the scheme must be ws or wss");
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find('#'));
    // '?' ends the authority too, for URLs with a query but no path: "host:8080?v=9" gives
    // "host:8080" and the target "?v=9".
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // Looked for in the authority alone, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos) {
        return fail("credentials in the URL are not supported");
    }

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail("unterminated IPv6 address");
        }
        // "[::1]:8080" has its bracket at 4, so the host is the three characters "::1", what
        // follows is ":8080", and the port becomes "8080".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return fail("junk after the IPv6 address");
            }
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return fail("no host");
    }
    const std::string_view defaultPort = endpoint.Secure ? "443" : "80";
    // Covers both a missing port and a bare trailing colon, as in "host:".
    if (port.empty()) {
        port = defaultPort;
    } else if (!validPort(port)) {
        return fail("bad port");
    }

    endpoint.Host = std::string(host);
    endpoint.Port = std::string(port);
    // The brackets were stripped above, but the header needs them back to keep the address apart
    // from a port.
    const bool ipv6 = host.find(':') != std::string_view::npos;
    endpoint.HostHeader = ipv6 ? "[" + endpoint.Host + "]" : endpoint.Host;
    // For wss, port 443 leaves just the host, while 8443 gives "host:8443".
    if (port != defaultPort) {
        endpoint.HostHeader += ":" + endpoint.Port;
    }
    // The request target must start with "/": an empty one becomes "/", and "?v=9" becomes
    // "/?v=9".
    endpoint.Target =
        target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return endpoint;
}

} // namespace velmora::platform
