#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for integration tests of HTTP clients: it answers with
// scripted responses in the order requests arrive and records every request it read. Keep-alive,
// Content-Length and chunked bodies are understood; each connection gets its own thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testsupport {

struct ScriptedResponse {
    int Status = 200;
    std::string Reason = "OK";
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
};

struct RecordedRequest {
    std::string Method;
    std::string Target;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body; // de-chunked
    std::chrono::steady_clock::time_point ReceivedAt;

    // First value of a header, name compared without case; empty when absent.
    std::string Header(std::string_view name) const {
        for (const auto& [key, value] : Headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        return "";
    }
};

class LoopbackHttpServer {
public:
    LoopbackHttpServer() {
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (listenFd_ < 0 ||
            ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listenFd_, 64) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackHttpServer() {
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        acceptor_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mu_);
            connections.swap(connections_);
        }
        for (auto& connection : connections)
            connection.join();
        ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Queues responses, handed out one per request in arrival order; then the fallback.
    void Script(std::vector<ScriptedResponse> responses) {
        std::lock_guard lock(mu_);
        for (auto& response : responses)
            script_.push_back(std::move(response));
    }
    void SetFallback(ScriptedResponse response) {
        std::lock_guard lock(mu_);
        fallback_ = std::move(response);
    }

    std::vector<RecordedRequest> Requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mu_);
            connections_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Reads more bytes into buffer; false on end of stream, error or shutdown.
    bool readMore(int fd, std::string& buffer) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || fds[1].revents)
            return false;
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Takes exactly count bytes from the front of buffer, reading as needed.
    bool take(int fd, std::string& buffer, std::size_t count, std::string& out) {
        while (buffer.size() < count) {
            if (!readMore(fd, buffer))
                return false;
        }
        out.append(buffer, 0, count);
        buffer.erase(0, count);
        return true;
    }

    bool takeLine(int fd, std::string& buffer, std::string& line) {
        std::size_t end;
        while ((end = buffer.find("\r\n")) == std::string::npos) {
            if (!readMore(fd, buffer))
                return false;
        }
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        for (;;) {
            RecordedRequest request;
            std::string line;
            if (!takeLine(fd, buffer, line))
                return;
            std::size_t space = line.find(' ');
            request.Method = line.substr(0, space);
            request.Target = line.substr(space + 1, line.rfind(' ') - space - 1);
            while (takeLine(fd, buffer, line) && !line.empty()) {
                std::size_t colon = line.find(':');
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.Headers.emplace_back(line.substr(0, colon), value);
            }
            if (request.Header("Transfer-Encoding") == "chunked") {
                for (;;) {
                    if (!takeLine(fd, buffer, line))
                        return;
                    std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
                    std::string crlf;
                    if (!take(fd, buffer, size, request.Body) || !take(fd, buffer, 2, crlf))
                        return;
                    if (size == 0)
                        break;
                }
            } else if (std::string length = request.Header("Content-Length"); !length.empty()) {
                if (!take(fd, buffer, std::stoul(length), request.Body))
                    return;
            }
            request.ReceivedAt = std::chrono::steady_clock::now();

            ScriptedResponse response;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
                if (script_.empty()) {
                    response = fallback_;
                } else {
                    response = std::move(script_.front());
                    script_.pop_front();
                }
            }
            std::string out =
                "HTTP/1.1 " + std::to_string(response.Status) + " " + response.Reason +
                "\r\nContent-Length: " + std::to_string(response.Body.size()) + "\r\n";
            for (const auto& [name, value] : response.Headers)
                out += name + ": " + value + "\r\n";
            out += "\r\n" + response.Body;
            for (std::size_t sent = 0; sent < out.size();) {
                ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    int wake_[2] = {-1, -1};
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> connections_;
    std::deque<ScriptedResponse> script_;
    ScriptedResponse fallback_{200, "OK", {{"Content-Type", "application/json"}}, "{}"};
    std::vector<RecordedRequest> requests_;
};

} // namespace velmora::testsupport
