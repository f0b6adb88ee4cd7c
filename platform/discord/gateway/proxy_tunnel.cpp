#include "platform/discord/gateway/proxy_tunnel.h"

#include "platform/base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmora::platform {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The host part of a no_proxy entry or a host name: brackets and a port removed.
std::string_view hostOnly(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    // One colon is a port; more make an IPv6 literal without brackets.
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        return entry.substr(0, colon);
    }
    return entry;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = text::HexValue(text[i + 1]);
            const int lo = text::HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> firstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = env(name); value && !trim(*value).empty()) {
            return std::string(trim(*value));
        }
    }
    return std::nullopt;
}

} // namespace

EnvLookup SystemEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

Result<ProxyEndpoint> ParseProxyUrl(std::string_view url) {
    const auto fail = [](std::string_view why) {
        // The URL may hold a password, so it is not quoted.
        return Error::Fail("invalid proxy setting: " + std::string(why));
    };
    std::string_view rest = url;
    if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
        if (!equalsIgnoreCase(rest.substr(0, schemeEnd), "http")) {
            return fail("only http:// proxies are supported");
        }
        rest = rest.substr(schemeEnd + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));

    ProxyEndpoint proxy;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = userInfo.find(':');
        std::string credentials = percentDecode(userInfo.substr(0, colon));
        credentials += ':';
        if (colon != std::string_view::npos) {
            credentials += percentDecode(userInfo.substr(colon + 1));
        }
        proxy.Authorization = "Basic " + Base64Encode(credentials);
    }

    std::string_view port;
    std::string_view host = rest;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail("unterminated IPv6 address");
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                return fail("junk after the IPv6 address");
            }
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) {
        return fail("no host");
    }
    if (port.empty()) {
        port = "1080";
    }
    const bool digits =
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535) {
        return fail("bad port");
    }
    proxy.Host = std::string(host);
    proxy.Port = std::string(port);
    return proxy;
}

bool NoProxyMatches(std::string_view host, std::string_view noProxy) {
    host = hostOnly(host);
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        const auto comma = noProxy.find(',', start);
        std::string_view entry = trim(noProxy.substr(start, comma - start));
        start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
        if (entry == "*") {
            return true;
        }
        entry = hostOnly(entry);
        while (!entry.empty() && entry.front() == '.') {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && entry.back() == '.') {
            entry.remove_suffix(1);
        }
        if (entry.empty() || entry.size() > host.size()) {
            continue;
        }
        const std::string_view tail = host.substr(host.size() - entry.size());
        if (equalsIgnoreCase(tail, entry) &&
            (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

Result<std::optional<ProxyEndpoint>> SelectProxy(bool secure, std::string_view host,
                                                 const EnvLookup& env) {
    const auto setting =
        secure ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
               : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!setting) {
        return std::optional<ProxyEndpoint>{};
    }
    if (const auto noProxy = firstSet(env, {"no_proxy", "NO_PROXY"});
        noProxy && NoProxyMatches(host, *noProxy)) {
        return std::optional<ProxyEndpoint>{};
    }
    auto proxy = ParseProxyUrl(*setting);
    if (!proxy) {
        return proxy.error();
    }
    return std::optional<ProxyEndpoint>(std::move(*proxy));
}

std::string BuildConnectRequest(std::string_view host, std::string_view port,
                                std::string_view authorization) {
    std::string authority = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                                     : std::string(host);
    authority += ':';
    authority += port;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!authorization.empty()) {
        request += "Proxy-Authorization: ";
        request += authorization;
        request += "\r\n";
    }
    request += "\r\n";
    return request;
}

std::string Base64Encode(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    if (i < data.size()) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) {
            n |= static_cast<unsigned char>(data[i + 1]) << 8;
        }
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < data.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace velmora::platform
