/*
 * Decides from environment variables whether a connection goes through a proxy, and builds the
 * byte strings that proxy protocols need. SelectProxy takes the first usable setting, lets
 * no_proxy override it, and parses the rest into a ProxyEndpoint. The Build functions do no I/O:
 * they return complete messages for the caller to send, or an Error when a value does not fit its
 * field. The environment comes in as a lookup function, so selection works with any source of
 * variables.
 */
#include "platform/discord/gateway/proxy_tunnel.h"

#include "platform/base/text.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmora::platform {

namespace {

// The casts are needed because tolower is undefined for negative values, which plain char can
// hold. The size test comes first, so std::equal cannot run past the end of b.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        // Text of blanks alone gives an empty view, which firstSet treats as unset and
        // NoProxyMatches skips.
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The host part of a no_proxy entry or a host name: brackets and a port removed.
std::string_view hostOnly(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        // In "[::1]:443" the closing bracket is at index 4, so three characters from index 1 give
        // "::1". Without a closing bracket everything after the opening one is kept.
        return close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1);
    }
    // One colon is a port; more make an IPv6 literal without brackets.
    const auto colon = entry.find(':');
    // "example.com:443" has one colon and loses its port, while "fe80::1" has two and is returned
    // whole.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        return entry.substr(0, colon);
    }
    return entry;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign. A truncated or non-hexadecimal escape is
        // copied literally rather than rejected, so "100%" stays as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = text::HexValue(text[i + 1]);
            const int lo = text::HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%40" gives 4 * 16 + 0 = 64, the character "@".
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own increment passes the percent sign.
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
        // The order of names is their priority. A variable that is set but blank counts as unset,
        // so the search moves on to the next one.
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
        // The value is copied at once, because the pointer from getenv may become invalid when the
        // environment changes.
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

Result<ProxyEndpoint> ParseProxyUrl(std::string_view url) {
    const auto fail = [](std::string_view why) {
        // The URL may hold a password, so it is not quoted.
        return Error::Fail("invalid proxy setting: " + std::string(why));
    };
    ProxyEndpoint proxy;
    std::string_view rest = url;
    // A setting such as "proxy.local:8080" has no scheme and keeps the Kind that ProxyEndpoint
    // starts with.
    if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
        const std::string_view scheme = rest.substr(0, schemeEnd);
        if (equalsIgnoreCase(scheme, "http")) {
            proxy.Kind = ProxyKind::HttpConnect;
        } else if (equalsIgnoreCase(scheme, "socks5")) {
            proxy.Kind = ProxyKind::Socks5;
        } else if (equalsIgnoreCase(scheme, "socks5h")) {
            proxy.Kind = ProxyKind::Socks5h;
        } else {
            return fail("the scheme must be http, socks5 or socks5h");
        }
        rest = rest.substr(schemeEnd + 3);
    }
    // Drops any path, query or fragment. As this happens before the user information is split off,
    // those three characters must be percent-encoded in a user name or password.
    rest = rest.substr(0, rest.find_first_of("/?#"));

    // Searching from the right lets a password contain a raw "@": in "u:p@x@host:80" the user
    // information is "u:p@x" and the rest is "host:80".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first colon ends the user name, so later ones belong to the password. Decoding comes
        // after the split, which lets "%3A" put a colon in the user name.
        const auto colon = userInfo.find(':');
        std::string user = percentDecode(userInfo.substr(0, colon));
        std::string password = colon == std::string_view::npos
                                   ? std::string()
                                   : percentDecode(userInfo.substr(colon + 1));
        // HTTP needs one ready header value, while SOCKS5 sends user name and password as separate
        // fields, so each kind fills a different member.
        if (proxy.Kind == ProxyKind::HttpConnect) {
            proxy.Authorization = "Basic " + Base64Encode(user + ":" + password);
        } else {
            proxy.Credentials.emplace(std::move(user), std::move(password));
        }
    }

    std::string_view port;
    std::string_view host = rest;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail("unterminated IPv6 address");
        }
        // For "[::1]:8080" the bracket closes at index 4: the host is "::1" and the port starts at
        // index 6. The brackets are not stored.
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
    // Applies to every kind, HTTP proxies included, and also when the setting ends in a bare
    // colon.
    if (port.empty()) {
        port = "1080";
    }
    const bool digits =
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    // The order of the tests matters: stoi throws on text without digits or on a number too large
    // for int, and it runs only after both are ruled out. "99999" passes the length test and is
    // stopped by the upper limit.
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
    // A fully qualified name may end in a dot, so "example.com." has to match the entry
    // "example.com".
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    std::size_t start = 0;
    // The bound includes the size itself, so a list ending in a comma gets one last empty entry,
    // which is skipped. After the final entry, start becomes size + 1 and ends the loop.
    while (start <= noProxy.size()) {
        const auto comma = noProxy.find(',', start);
        std::string_view entry = trim(noProxy.substr(start, comma - start));
        start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
        if (entry == "*") {
            return true;
        }
        entry = hostOnly(entry);
        // Leading dots carry no meaning here: ".example.com" matches example.com itself as well as
        // its subdomains.
        while (!entry.empty() && entry.front() == '.') {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && entry.back() == '.') {
            entry.remove_suffix(1);
        }
        // An empty entry would otherwise be a suffix of every host, and a longer one would make
        // the subtraction below wrap around.
        if (entry.empty() || entry.size() > host.size()) {
            continue;
        }
        const std::string_view tail = host.substr(host.size() - entry.size());
        // A suffix counts only at a label boundary. With the entry "example.com" (11 characters),
        // "api.example.com" (15) has a dot at index 15 - 11 - 1 = 3 and matches, while
        // "notexample.com" (14) has "t" at index 2 and does not. Testing for equal sizes first
        // keeps that index from going below zero.
        if (equalsIgnoreCase(tail, entry) &&
            (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

Result<std::optional<ProxyEndpoint>> SelectProxy(bool secure, std::string_view host,
                                                 const EnvLookup& env) {
    // For plain connections the upper-case HTTP_PROXY is deliberately absent from the list: under
    // CGI, a request's Proxy header appears in that variable. The scheme's own variable comes
    // before the general one.
    const auto setting =
        secure ? firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
               : firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!setting) {
        return std::optional<ProxyEndpoint>{};
    }
    // Checked before the URL is parsed, so a malformed proxy setting does not affect a host that
    // bypasses the proxy.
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
    // An IPv6 host needs brackets, or its colons would run into the port; "::1" with port "443"
    // becomes "[::1]:443" in both the request line and the Host header.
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
    // The empty line ends the header; without it the proxy would keep waiting for more.
    request += "\r\n";
    return request;
}

std::string Base64Encode(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters, padding
    // included.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E,
        // which gives 19, 22, 5 and 46, so "TWFu". The unsigned casts stop bytes above 127 from
        // spreading sign bits over their neighbours.
        const unsigned n = static_cast<unsigned char>(data[i]) << 16 |
                           static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes remain. A single "M" gives 19 and 16 and so "TQ==", while two bytes give
    // three characters and one "=".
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

// The explicit lengths are required because the messages contain zero bytes, at which a plain C
// string would end.
std::string BuildSocks5Greeting(bool withCredentials) {
    // Version 5, then the methods offered: 0 no authentication, 2 user name and password.
    return withCredentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

Result<std::string> BuildSocks5Auth(std::string_view user, std::string_view password) {
    // Each length travels in one byte, so 255 is the limit. An empty password is allowed, an empty
    // user name is not.
    if (user.empty() || user.size() > 255 || password.size() > 255) {
        return Error::Fail("SOCKS5 user name and password must be 1 to 255 and 0 to 255 bytes");
    }
    std::string message;
    message += '\x01'; // version of the user name and password sub-negotiation
    message += static_cast<char>(user.size());
    message += user;
    message += static_cast<char>(password.size());
    message += password;
    return message;
}

Result<std::string> BuildSocks5Connect(std::string_view host, std::string_view port) {
    // atoi returns 0 for text that does not start with a number, so a non-numeric port is caught
    // by the range test.
    const int portNumber = std::atoi(std::string(port).c_str());
    if (portNumber <= 0 || portNumber > 65535) {
        return Error::Fail("bad port for the SOCKS5 request");
    }
    std::string message("\x05\x01\x00", 3); // version, CONNECT, reserved
    boost::system::error_code ec;
    // Brackets are removed first so that "[::1]" parses as an address. A parse failure only sets
    // ec and means the host is sent as a name.
    const auto address = boost::asio::ip::make_address(std::string(hostOnly(host)), ec);
    if (!ec && address.is_v4()) {
        message += '\x01';
        const auto bytes = address.to_v4().to_bytes();
        message.append(bytes.begin(), bytes.end());
    } else if (!ec && address.is_v6()) {
        message += '\x04';
        const auto bytes = address.to_v6().to_bytes();
        message.append(bytes.begin(), bytes.end());
    } else {
        // The name is preceded by a one-byte length, so it cannot exceed 255 bytes.
        if (host.empty() || host.size() > 255) {
            return Error::Fail("the host name is too long for a SOCKS5 request");
        }
        message += '\x03';
        message += static_cast<char>(host.size());
        message += host;
    }
    // The port goes out high byte first: 443 is sent as 1 and then 187, as 1 * 256 + 187 = 443.
    message += static_cast<char>(portNumber >> 8);
    message += static_cast<char>(portNumber & 0xff);
    return message;
}

std::string Socks5ReplyText(std::uint8_t code) {
    switch (code) {
    case 0:
        return "succeeded";
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        // The code promotes to int here, so it is printed as a decimal number and not as a
        // character.
        return "unknown reply " + std::to_string(code);
    }
}

} // namespace velmora::platform
