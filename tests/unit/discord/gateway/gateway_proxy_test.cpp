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
    for (const char* bad : {"socks5://proxy:1080", "https://proxy:443", "http://:3128",
                            "http://proxy:99999", "http://proxy:x", "http://[fd00::1"}) {
        EXPECT_FALSE(ParseProxyUrl(bad)) << bad;
    }
}

TEST(ParseProxyUrl, ErrorsDoNotRepeatThePassword) {
    const auto proxy = ParseProxyUrl("socks5://user:hunter2@proxy:1080");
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
        return std::string_view(name) == "https_proxy" ? std::optional<std::string>("socks5://x")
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
