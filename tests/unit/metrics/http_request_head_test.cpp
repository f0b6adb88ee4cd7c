#include "platform/metrics/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

TEST(RequestHead, ReadsRouteVersionAndConnectionFate) {
    struct Case {
        std::string head;
        std::string method;
        std::string path;
        int minor;
        bool keepAlive;
        bool hasBody;
    };
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/metrics", 1, true, false},
        // Names and tokens without case; Connection lists, also over several lines.
        {"GET /metrics HTTP/1.1\r\nconnection: Close\r\n\r\n", "GET", "/metrics", 1, false, false},
        {"GET /metrics HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", "GET", "/metrics", 1,
         false, false},
        {"GET /metrics HTTP/1.0\r\n\r\n", "GET", "/metrics", 0, false, false},
        {"GET /metrics HTTP/1.0\r\nCONNECTION:  x-y,\tKeep-Alive \r\n\r\n", "GET", "/metrics", 0,
         true, false},
        {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET",
         "/metrics", 0, false, false},
        // The query is not part of the route; absolute-form targets are routed by their path.
        {"GET /healthz?verbose=1&x=/metrics HTTP/1.1\r\n\r\n", "GET", "/healthz", 1, true, false},
        {"GET http://127.0.0.1:9100/metrics?x HTTP/1.1\r\n\r\n", "GET", "/metrics", 1, true, false},
        {"GET HTTP://host?x HTTP/1.1\r\n\r\n", "GET", "/", 1, true, false},
        // Methods are case-sensitive: "get" is not GET.
        {"\r\nget /healthz HTTP/1.1\r\n\r\n", "get", "/healthz", 1, true, false},
        // An empty body is no body; any other announced body is.
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/metrics", 1, true, false},
        {"POST /metrics HTTP/1.1\r\ncontent-length: 12\r\n\r\n", "POST", "/metrics", 1, true, true},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 000000000000000000000000000001\r\n\r\n", "POST",
         "/metrics", 1, true, true},
        {"POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/metrics", 1,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        auto head = ParseRequestHead(c.head);
        ASSERT_TRUE(head) << head.error().Text();
        EXPECT_EQ(head->Method, c.method);
        EXPECT_EQ(head->Path, c.path);
        EXPECT_EQ(head->Minor, c.minor);
        EXPECT_EQ(head->KeepAlive, c.keepAlive);
        EXPECT_EQ(head->HasBody, c.hasBody);
    }
}

TEST(RequestHead, RefusesMalformedHeads) {
    for (const char* head : {
             "\r\n\r\n",
             "GET /metrics\r\n\r\n",
             "GET  /metrics HTTP/1.1\r\n\r\n",
             "GET /metrics HTTP/1.1 \r\n\r\n",
             "GET /metrics HTTP/2.0\r\n\r\n",
             "GET /metrics http/1.1\r\n\r\n",
             "GET /met\x01rics HTTP/1.1\r\n\r\n",
             "G@T /metrics HTTP/1.1\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nno colon\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nX-A: a\rb\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nContent-Length:\r\n\r\n",
             "GET /metrics HTTP/1.1\r\nHost: a\r\n",
         }) {
        EXPECT_FALSE(ParseRequestHead(head)) << head;
    }
}

} // namespace
} // namespace velmora::platform
