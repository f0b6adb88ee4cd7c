#include "platform/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

// Sends request over a fresh connection and returns all that arrives until the server closes
// (or nothing arrives for 10 s, which fails the comparison rather than hanging the test).
std::string converse(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket failed";
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;)
            received.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

std::string response(const std::string& statusLine, const std::string& contentType,
                     const std::string& headers, const std::string& body,
                     std::size_t contentLength) {
    return statusLine + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n" + headers + "\r\n" +
           body;
}

class MetricsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = Metrics::Create();
        ASSERT_TRUE(created) << created.error().Text();
        metrics_ = *created;
        auto started = MetricsServer::Start("127.0.0.1", 0, metrics_, [] {
            return HealthReport{false, "gateway down"};
        });
        ASSERT_TRUE(started) << started.error().Text();
        server_ = std::move(*started);
    }

    std::shared_ptr<Metrics> metrics_;
    std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, AnswersPipelinedRequestsInOrderUntilOneEndsTheConnection) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::string text = metrics_->Text();
    const std::string expected =
        response("HTTP/1.0 200 OK", "text/plain; version=0.0.4; charset=utf-8",
                 "Connection: keep-alive\r\n", "", text.size()) +
        response("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "", text,
                 text.size()) +
        response("HTTP/1.1 503 Service Unavailable", plain, "", "gateway down\n", 13) +
        response("HTTP/1.1 405 Method Not Allowed", plain, "Allow: GET, HEAD\r\n",
                 "method not allowed\n", 19) +
        response("HTTP/1.1 404 Not Found", plain, "", "not found\n", 10) +
        response("HTTP/1.0 404 Not Found", plain, "", "not found\n", 10);
    EXPECT_EQ(converse(server_->Port(), "HEAD /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                        "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
                                        "GET /healthz?full=1 HTTP/1.1\r\n\r\n"
                                        "POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                                        "GET /metrics/x HTTP/1.1\r\n\r\n"
                                        "GET /index.html HTTP/1.0\r\n\r\n"
                                        "GET /metrics HTTP/1.1\r\n\r\n"),
              expected);
}

TEST_F(MetricsServerTest, ClosesAfterAnswersThatEndTheConnection) {
    const std::string plain = "text/plain; charset=utf-8";
    struct Case {
        std::string request;
        std::string expected;
    };
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n",
         response("HTTP/1.1 503 Service Unavailable", plain, "Connection: close\r\n",
                  "gateway down\n", 13)},
        // The body is not read, so nothing after it can be told apart from it.
        {"PUT /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyGET /healthz HTTP/1.1\r\n\r\n",
         response("HTTP/1.1 405 Method Not Allowed", plain,
                  "Allow: GET, HEAD\r\nConnection: close\r\n", "method not allowed\n", 19)},
        {"GET /metrics HTTP/2.0\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n",
         response("HTTP/1.1 400 Bad Request", plain, "Connection: close\r\n", "bad request\n", 12)},
        {"GET /metrics HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
         response("HTTP/1.1 431 Request Header Fields Too Large", plain, "Connection: close\r\n",
                  "request header too large\n", 25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        EXPECT_EQ(converse(server_->Port(), c.request), c.expected);
    }
}

} // namespace
} // namespace velmora::platform
