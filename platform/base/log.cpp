#include "platform/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace velmora::log {
namespace {

// The logger is the one piece of process-wide mutable state: set up once, then read-mostly.
struct LoggerState {
    std::shared_mutex mu;
    std::vector<std::string> secrets;
    int fd = STDERR_FILENO;
    std::mutex writeMu;
};

LoggerState& state() {
    static LoggerState instance;
    return instance;
}

void replaceAll(std::string& text, std::string_view secret) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), kRedactionMark);
        at += kRedactionMark.size();
    }
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report a failing standard error
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void SetSecrets(std::vector<std::string> secrets) {
    std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
    // Longer secrets first, so one that contains another is still replaced whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::unique_lock lock(state().mu);
    state().secrets = std::move(secrets);
}

std::string Redact(std::string_view text) {
    std::string out(text);
    std::shared_lock lock(state().mu);
    for (const auto& secret : state().secrets)
        replaceAll(out, secret);
    return out;
}

std::string FormatEntry(std::string_view message, const struct tm& t) {
    std::string entry = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900,
                                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    entry.append(message);
    if (message.empty() || message.back() != '\n')
        entry.push_back('\n');
    return entry;
}

void Write(Level /*level*/, std::string_view message) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::string entry = FormatEntry(Redact(message), local);
    int fd;
    {
        std::shared_lock lock(state().mu);
        fd = state().fd;
    }
    // A single write keeps entries whole; the lock keeps a partial write from interleaving.
    std::lock_guard lock(state().writeMu);
    writeAll(fd, entry);
}

void SetOutputFd(int fd) {
    std::unique_lock lock(state().mu);
    state().fd = fd;
}

} // namespace velmora::log
