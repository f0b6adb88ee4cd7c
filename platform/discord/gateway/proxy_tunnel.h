#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Reads an environment variable; nullopt when unset. Injected so tests need no real environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup SystemEnvironment();

enum class ProxyKind {
    HttpConnect, // http://: an HTTP proxy that tunnels with CONNECT
    Socks5,      // socks5://: the client resolves the target and sends its address
    Socks5h,     // socks5h://: the proxy resolves the target's name
};

struct ProxyEndpoint {
    ProxyKind Kind = ProxyKind::HttpConnect;
    std::string Host;
    std::string Port;
    std::string Authorization; // HTTP: "Basic ..." when the proxy URL carries credentials
    // SOCKS5: user name and password (RFC 1929) when the URL carries them.
    std::optional<std::pair<std::string, std::string>> Credentials;
};

// "scheme://user:pass@host:port" with scheme http, socks5 or socks5h (without one: http), or
// "host:port"; the port defaults to 1080 as in curl. Credentials are percent-decoded.
Result<ProxyEndpoint> ParseProxyUrl(std::string_view url);

// no_proxy rules: comma-separated host names matching themselves and their subdomains (a
// leading dot is optional), ports ignored, "*" matching everything; compared without case.
bool NoProxyMatches(std::string_view host, std::string_view noProxy);

// The proxy for a connection to host: https_proxy then all_proxy for secure connections,
// http_proxy then all_proxy otherwise (lower case first, then upper; HTTP_PROXY is not read),
// unless no_proxy / NO_PROXY exempts the host. Empty values count as unset. nullopt means
// connect directly; an error means the chosen variable is malformed.
Result<std::optional<ProxyEndpoint>> SelectProxy(bool secure, std::string_view host,
                                                 const EnvLookup& env);

// The CONNECT request that opens a tunnel to host:port.
std::string BuildConnectRequest(std::string_view host, std::string_view port,
                                std::string_view authorization);

std::string Base64Encode(std::string_view data);

// SOCKS5 (RFC 1928) messages. The greeting offers "no authentication", and user name and
// password (RFC 1929) when withCredentials.
std::string BuildSocks5Greeting(bool withCredentials);
// Fails when a field is empty (the user name) or longer than 255 bytes.
Result<std::string> BuildSocks5Auth(std::string_view user, std::string_view password);
// CONNECT to host:port; an IP literal goes as an address, anything else as a domain name
// (at most 255 bytes).
Result<std::string> BuildSocks5Connect(std::string_view host, std::string_view port);
// The meaning of a SOCKS5 reply code ("connection refused" for 5).
std::string Socks5ReplyText(std::uint8_t code);

} // namespace velmora::platform
