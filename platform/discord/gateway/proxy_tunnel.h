#pragma once

#include "platform/base/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Reads an environment variable; nullopt when unset. Injected so tests need no real environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup SystemEnvironment();

// An HTTP proxy that tunnels with CONNECT.
struct ProxyEndpoint {
    std::string Host;
    std::string Port;
    std::string Authorization; // "Basic ..." when the proxy URL carries credentials
};

// "http://user:pass@host:port" or "host:port"; the port defaults to 1080 as in curl. Only
// plain HTTP proxies are supported.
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

} // namespace velmora::platform
