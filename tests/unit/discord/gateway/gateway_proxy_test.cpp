#include "platform/discord/gateway/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmora::platform {
namespace {

TEST(NoProxyMatches, MatchesHostsAndTheirSubdomains) {
    struct Case {
        const char* host;
        const char* noProxy;
        bool matches;
    };
    const Case cases[] = {
        {"gateway.discord.gg", "*", true},
        {"gateway.discord.gg", "discord.gg", true},
        {"gateway.discord.gg", ".discord.gg", true},
        {"gateway.discord.gg", "GATEWAY.Discord.GG", true},
        {"discord.gg", ".discord.gg", true},
        {"gateway.discord.gg", "cord.gg", false}, // suffix, but not at a label boundary
        {"gateway.discord.gg", "gateway.discord.gg.evil", false},
        {"gateway.discord.gg", "example.com, discord.gg", true},
        {"gateway.discord.gg", "example.com,,  ,other.org", false},
        {"gateway.discord.gg", "discord.gg:443", true}, // ports are ignored
        {"127.0.0.1", "localhost,127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.10", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"::1", "::1", true},
        {"gateway.discord.gg", "", false},
        {"gateway.discord.gg", "*.discord.gg", false}, // only a lone "*" is a wildcard
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NoProxyMatches(c.host, c.noProxy), c.matches)
            << c.host << " vs \"" << c.noProxy << "\"";
    }
}

TEST(ParseProxyUrl, ReadsHostPortAndCredentials) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* authorization;
    };
    const Case cases[] = {
        {"http://proxy.internal:3128", "proxy.internal", "3128", ""},
        {"proxy.internal:3128", "proxy.internal", "3128", ""},
        {"http://proxy.internal", "proxy.internal", "1080", ""},
        {"HTTP://proxy.internal:8080/", "proxy.internal", "8080", ""},
        {"http://user:secret@10.0.0.1:3128", "10.0.0.1", "3128", "Basic dXNlcjpzZWNyZXQ="},
        {"http://us%40er:p%3Ass@proxy:1", "proxy", "1", "Basic dXNAZXI6cDpzcw=="},
        {"http://user@proxy:1", "proxy", "1", "Basic dXNlcjo="},
        {"http://[fd00::1]:3128", "fd00::1", "3128", ""},
    };
    for (const Case& c : cases) {
        const auto proxy = ParseProxyUrl(c.url);
        ASSERT_TRUE(proxy) << c.url << ": " << proxy.error().Text();
        EXPECT_EQ(proxy->Host, c.host) << c.url;
        EXPECT_EQ(proxy->Port, c.port) << c.url;
        EXPECT_EQ(proxy->Authorization, c.authorization) << c.url;
    }
    for (const char* bad :
         {"socks4://proxy:1080", "socks://proxy:1080", "https://proxy:443", "http://:3128",
          "socks5://:1080", "http://proxy:99999", "http://proxy:x", "socks5h://[fd00::1"}) {
        EXPECT_FALSE(ParseProxyUrl(bad)) << bad;
    }
}

TEST(ParseProxyUrl, ReadsSocksSchemesAndTheirCredentials) {
    using enum ProxyKind;
    struct Case {
        const char* url;
        ProxyKind kind;
        const char* host;
        const char* port;
        bool credentials;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"socks5://127.0.0.1:1080", Socks5, "127.0.0.1", "1080", false, "", ""},
        {"SOCKS5H://proxy.internal", Socks5h, "proxy.internal", "1080", false, "", ""},
        {"socks5h://[::1]:9050/", Socks5h, "::1", "9050", false, "", ""},
        {"socks5://alice:s3cret@proxy:1", Socks5, "proxy", "1", true, "alice", "s3cret"},
        {"socks5h://al%40ce:p%3Ass@proxy:1", Socks5h, "proxy", "1", true, "al@ce", "p:ss"},
        {"socks5://alice@proxy:1", Socks5, "proxy", "1", true, "alice", ""},
        {"http://alice:s3cret@proxy:1", HttpConnect, "proxy", "1", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto proxy = ParseProxyUrl(c.url);
        ASSERT_TRUE(proxy) << c.url << ": " << proxy.error().Text();
        EXPECT_EQ(proxy->Kind, c.kind) << c.url;
        EXPECT_EQ(proxy->Host, c.host) << c.url;
        EXPECT_EQ(proxy->Port, c.port) << c.url;
        ASSERT_EQ(proxy->Credentials.has_value(), c.credentials) << c.url;
        if (c.credentials) {
            EXPECT_EQ(proxy->Credentials->first, c.user) << c.url;
            EXPECT_EQ(proxy->Credentials->second, c.password) << c.url;
            EXPECT_EQ(proxy->Authorization, "") << c.url; // never sent as an HTTP header
        }
    }
}

TEST(Socks5Messages, FollowRfc1928And1929) {
    using namespace std::string_literals;
    EXPECT_EQ(BuildSocks5Greeting(false), "\x05\x01\x00"s);
    EXPECT_EQ(BuildSocks5Greeting(true), "\x05\x02\x00\x02"s);

    struct Case {
        const char* host;
        const char* port;
        std::string expected; // empty: refused
    };
    const Case cases[] = {
        {"127.0.0.1", "443", "\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"s},
        {"::1", "80", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s},
        {"gateway.discord.gg", "443", "\x05\x01\x00\x03\x12gateway.discord.gg\x01\xbb"s},
        {"localhost", "65535", "\x05\x01\x00\x03\x09localhost\xff\xff"s},
        {"", "443", ""},
        {"example.org", "0", ""},
    };
    for (const Case& c : cases) {
        const auto message = BuildSocks5Connect(c.host, c.port);
        if (c.expected.empty()) {
            EXPECT_FALSE(message) << c.host << ":" << c.port;
        } else {
            ASSERT_TRUE(message) << c.host << ": " << message.error().Text();
            EXPECT_EQ(*message, c.expected) << c.host;
        }
    }
    EXPECT_FALSE(BuildSocks5Connect(std::string(256, 'a'), "443"));

    EXPECT_EQ(*BuildSocks5Auth("bob", "pw"), "\x01\x03\x62ob\x02pw"s);
    EXPECT_EQ(*BuildSocks5Auth("bob", ""), "\x01\x03\x62ob\x00"s);
    EXPECT_FALSE(BuildSocks5Auth("", "pw"));
    EXPECT_FALSE(BuildSocks5Auth(std::string(256, 'u'), "pw"));
    EXPECT_FALSE(BuildSocks5Auth("bob", std::string(256, 'p')));

    EXPECT_EQ(Socks5ReplyText(5), "connection refused");
    EXPECT_EQ(Socks5ReplyText(2), "connection not allowed by ruleset");
    EXPECT_EQ(Socks5ReplyText(42), "unknown reply 42");
}

TEST(ParseProxyUrl, ErrorsDoNotRepeatThePassword) {
    const auto proxy = ParseProxyUrl("socks4://user:hunter2@proxy:1080");
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().Text().find("hunter2"), std::string::npos);
}

TEST(SelectProxy, PicksTheVariableForTheScheme) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        bool secure;
        const char* host; // empty: no proxy expected
    };
    const Case cases[] = {
        {"nothing set", {}, true, ""},
        {"https_proxy", {{"https_proxy", "http://a:1"}}, true, "a"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://b:1"}}, true, "b"},
        {"lower case wins",
         {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}},
         true,
         "a"},
        {"https before all",
         {{"all_proxy", "http://c:1"}, {"https_proxy", "http://a:1"}},
         true,
         "a"},
        {"all_proxy", {{"all_proxy", "http://c:1"}}, true, "c"},
        {"socks in all_proxy", {{"all_proxy", "socks5h://s:1"}}, true, "s"},
        {"socks in https_proxy", {{"https_proxy", "socks5://t:1"}}, true, "t"},
        {"ALL_PROXY", {{"ALL_PROXY", "http://d:1"}}, false, "d"},
        {"http_proxy is not for wss", {{"http_proxy", "http://e:1"}}, true, ""},
        {"https_proxy is not for ws", {{"https_proxy", "http://a:1"}}, false, ""},
        {"http_proxy for ws",
         {{"http_proxy", "http://e:1"}, {"all_proxy", "http://c:1"}},
         false,
         "e"},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://f:1"}}, false, ""},
        {"empty value is unset", {{"https_proxy", ""}, {"all_proxy", "http://c:1"}}, true, "c"},
        {"no_proxy exempts", {{"https_proxy", "http://a:1"}, {"no_proxy", "discord.gg"}}, true, ""},
        {"NO_PROXY exempts", {{"https_proxy", "http://a:1"}, {"NO_PROXY", "*"}}, true, ""},
        {"no_proxy for others",
         {{"https_proxy", "http://a:1"}, {"no_proxy", "example.com"}},
         true,
         "a"},
    };
    for (const Case& c : cases) {
        const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        const auto proxy = SelectProxy(c.secure, "gateway.discord.gg", env);
        ASSERT_TRUE(proxy) << c.name << ": " << proxy.error().Text();
        if (*c.host == '\0') {
            EXPECT_FALSE(proxy->has_value()) << c.name;
        } else {
            ASSERT_TRUE(proxy->has_value()) << c.name;
            EXPECT_EQ((*proxy)->Host, c.host) << c.name;
        }
    }
}

TEST(SelectProxy, AMalformedSettingIsAnError) {
    const EnvLookup env = [](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "https_proxy" ? std::optional<std::string>("socks4://x")
                                                       : std::nullopt;
    };
    EXPECT_FALSE(SelectProxy(true, "gateway.discord.gg", env));
}

TEST(BuildConnectRequest, NamesTheTargetAndCredentials) {
    EXPECT_EQ(BuildConnectRequest("gateway.discord.gg", "443", ""),
              "CONNECT gateway.discord.gg:443 HTTP/1.1\r\nHost: gateway.discord.gg:443\r\n\r\n");
    EXPECT_EQ(BuildConnectRequest("::1", "8443", "Basic dTpw"),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(Base64Encode, PadsToFullQuads) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Base64Encode(input), expected) << input;
    }
}

} // namespace
} // namespace velmora::platform
