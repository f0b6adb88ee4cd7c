#include "platform/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
    Framing framing = Framing::Plain;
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

void AddSecret(std::string secret) {
    if (secret.empty())
        return;
    std::unique_lock lock(state().mu);
    auto& secrets = state().secrets;
    if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end())
        return;
    secrets.push_back(std::move(secret));
    std::stable_sort(
        secrets.begin(), secrets.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redact(std::string_view text) {
    std::string out(text);
    std::shared_lock lock(state().mu);
    for (const auto& secret : state().secrets)
        replaceAll(out, secret);
    return out;
}

// Where a message's own text starts a new line: a line feed, and for journald also a NUL,
// which it takes as a line break too.
std::size_t nextBreak(std::string_view message, std::size_t from, Framing framing) {
    std::string_view breaks = framing == Framing::Journal ? std::string_view("\n\0", 2) : "\n";
    return message.find_first_of(breaks, from);
}

// Writes the front of `line` as whole lines of at most kJournalLineLimit bytes, the one begun at
// entry[lineStart] first, each further one begun with `continuation`; returns the rest, which
// fits after the last of them. Cuts between UTF-8 characters.
std::string_view cutForJournal(std::string& entry, std::size_t lineStart, std::string_view line,
                               std::string_view continuation) {
    for (;;) {
        const std::size_t used = entry.size() - lineStart;
        if (used + line.size() + 1 <= kJournalLineLimit)
            return line;
        std::size_t cut = kJournalLineLimit - 1 - used;
        const std::size_t whole = cut;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        if (cut == 0)
            cut = whole; // no character starts here: not UTF-8, cut where the limit falls
        entry.append(line.substr(0, cut));
        entry.push_back('\n');
        line.remove_prefix(cut);
        lineStart = entry.size();
        entry.append(continuation);
    }
}

std::string FormatEntry(Level level, std::string_view message, const struct tm& t,
                        Framing framing) {
    const std::string linePrefix =
        framing == Framing::Journal ? fmt::format("<{}>", static_cast<int>(level)) : "";
    std::string entry = linePrefix;
    entry += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1,
                         t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (!message.empty() && message.back() == '\n')
        message.remove_suffix(1);
    // Lines a message brings of its own (relayed texts among them) start with a tab, so none
    // can pass for an entry of ours.
    const std::string continuation = linePrefix + '\t';
    std::size_t lineStart = 0; // where the line being written starts in entry
    for (std::size_t start = 0;;) {
        std::size_t end = nextBreak(message, start, framing);
        std::string_view line =
            message.substr(start, end == std::string_view::npos ? end : end - start);
        if (framing == Framing::Journal)
            line = cutForJournal(entry, lineStart, line, continuation);
        entry.append(line);
        entry.push_back('\n');
        if (end == std::string_view::npos)
            break;
        start = end + 1;
        lineStart = entry.size();
        entry += continuation;
    }
    return entry;
}

void Write(Level level, std::string_view message) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    int fd;
    Framing framing;
    {
        std::shared_lock lock(state().mu);
        fd = state().fd;
        framing = state().framing;
    }
    std::string entry = FormatEntry(level, Redact(message), local, framing);
    // A single write keeps entries whole; the lock keeps a partial write from interleaving.
    std::lock_guard lock(state().writeMu);
    writeAll(fd, entry);
}

void SetOutputFd(int fd) {
    std::unique_lock lock(state().mu);
    state().fd = fd;
    state().framing = Framing::Plain;
}

Framing DetectJournal(std::string_view journalStream) {
    std::unique_lock lock(state().mu);
    state().framing = Framing::Plain;
    auto colon = journalStream.find(':');
    if (colon == std::string_view::npos)
        return Framing::Plain;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto parse = [](std::string_view digits, std::uint64_t& out) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    struct stat st {};
    if (!parse(journalStream.substr(0, colon), device) ||
        !parse(journalStream.substr(colon + 1), inode) || ::fstat(state().fd, &st) != 0)
        return Framing::Plain;
    // Only an exact match: a standard error redirected elsewhere (a pipe, a file) under a service
    // still inherits the variable.
    if (static_cast<std::uint64_t>(st.st_dev) == device &&
        static_cast<std::uint64_t>(st.st_ino) == inode)
        state().framing = Framing::Journal;
    return state().framing;
}

} // namespace velmora::log
