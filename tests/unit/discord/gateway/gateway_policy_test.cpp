#include "platform/discord/gateway/gateway_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyGatewayClose, FollowsTheCloseCodeTable) {
    using enum GatewayCloseAction;
    struct Case {
        int code;
        GatewayCloseAction action;
        std::string_view name;
    };
    const Case cases[] = {
        {1000, Resume, ""},
        {1001, Resume, ""},
        {1006, Resume, ""},
        {4000, Resume, "unknown error"},
        {4001, Resume, "unknown opcode"},
        {4002, Resume, "decode error"},
        {4003, Resume, "not authenticated"},
        {4004, Stop, "authentication failed"},
        {4005, Resume, "already authenticated"},
        {4006, Resume, ""},
        {4007, Identify, "invalid seq"},
        {4008, Resume, "rate limited"},
        {4009, Identify, "session timed out"},
        {4010, Stop, "invalid shard"},
        {4011, Stop, "sharding required"},
        {4012, Stop, "invalid API version"},
        {4013, Stop, "invalid intents"},
        {4014, Stop, "disallowed intents"},
        {4015, Resume, ""},
    };
    for (const Case& c : cases) {
        const GatewayCloseVerdict verdict = ClassifyGatewayClose(c.code);
        EXPECT_EQ(verdict.Action, c.action) << c.code;
        EXPECT_EQ(verdict.Name, c.name) << c.code;
        // A final code must tell the operator what to fix.
        EXPECT_EQ(verdict.Advice.empty(), c.action != Stop) << c.code;
    }
}

TEST(WithGatewayQuery, AppendsVersionAndEncoding) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"wss://gateway.discord.gg", "wss://gateway.discord.gg?v=9&encoding=json"},
        {"wss://gateway.discord.gg/", "wss://gateway.discord.gg/?v=9&encoding=json"},
        {"ws://127.0.0.1:8080/gateway", "ws://127.0.0.1:8080/gateway?v=9&encoding=json"},
        {"ws://127.0.0.1:8080/gateway?shard=a",
         "ws://127.0.0.1:8080/gateway?shard=a&v=9&encoding=json"},
        {"ws://127.0.0.1:8080/g#frag", "ws://127.0.0.1:8080/g?v=9&encoding=json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithGatewayQuery(c.url), c.expected) << c.url;
    }
}

TEST(ParseGatewayUrl, SplitsHostPortAndTarget) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        const char* port;
        const char* hostHeader;
        const char* target;
    };
    const Case cases[] = {
        {"wss://gateway.discord.gg?v=9&encoding=json", true, "gateway.discord.gg", "443",
         "gateway.discord.gg", "/?v=9&encoding=json"},
        {"WSS://Gateway.Example:443/", true, "Gateway.Example", "443", "Gateway.Example", "/"},
        {"wss://gw.example:8443/a/b?x=1", true, "gw.example", "8443", "gw.example:8443",
         "/a/b?x=1"},
        {"ws://127.0.0.1:39123/gateway?v=9", false, "127.0.0.1", "39123", "127.0.0.1:39123",
         "/gateway?v=9"},
        {"ws://localhost", false, "localhost", "80", "localhost", "/"},
        {"ws://[::1]:9000/g", false, "::1", "9000", "[::1]:9000", "/g"},
        {"wss://[::1]/", true, "::1", "443", "[::1]", "/"},
        {"wss://host:/", true, "host", "443", "host", "/"}, // an empty port is the default
    };
    for (const Case& c : cases) {
        const auto endpoint = ParseGatewayUrl(c.url);
        ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().Text();
        EXPECT_EQ(endpoint->Secure, c.secure) << c.url;
        EXPECT_EQ(endpoint->Host, c.host) << c.url;
        EXPECT_EQ(endpoint->Port, c.port) << c.url;
        EXPECT_EQ(endpoint->HostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(endpoint->Target, c.target) << c.url;
    }
}

TEST(ParseGatewayUrl, RejectsWhatItCannotConnectTo) {
    const char* const cases[] = {
        "",
        "gateway.discord.gg",
        "https://gateway.discord.gg",
        "wss://",
        "wss:///path",
        "wss://host:0",
        "wss://host:65536",
        "wss://host:12a",
        "ws://[::1",
        "ws://[::1]x",
        "wss://user:pass@host",
    };
    for (const char* url : cases) {
        EXPECT_FALSE(ParseGatewayUrl(url)) << url;
    }
}

} // namespace
} // namespace velmora::platform
