#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::log {

// The fixed mark that stands in for a secret in every log line and in text sent to Discord.
inline constexpr std::string_view kRedactionMark = "[REDACTED]";

// Registers the secrets (bot tokens) that must never be written. Call once at start-up, before
// other threads log; empty strings are ignored.
void SetSecrets(std::vector<std::string> secrets);

// Adds one secret learnt while running (a webhook's token); safe to call from any thread.
void AddSecret(std::string secret);

// Replaces every occurrence of every registered secret in text by kRedactionMark.
std::string Redact(std::string_view text);

// How much an entry matters, as syslog numbers it: errors and losses, warnings such as repeats
// and holds, and everything else.
enum class Level { Error = 3, Warning = 4, Info = 6 };

// How entries are framed. Plain: "YYYY/MM/DD HH:MM:SS " (local time) before the message, each
// further line of the message marked by a tab at its start. Journal (standard error is
// journald's stream): the same, with the entry's "<N>" priority before every line, so a "<N>"
// inside a message can never set a line's priority; and a line longer than kJournalLineLimit is
// cut (between characters) into lines that each start as a further line does.
enum class Framing { Plain, Journal };

// journald splits a line longer than its LineMax (48 KiB unless configured) and reads the rest
// as a line of its own, a "<N>" at its start included; so no line written to it, "<N>" and line
// feed included, is longer than this.
inline constexpr std::size_t kJournalLineLimit = std::size_t{32} * 1024;

// Writes one entry, redacted, ending in a line feed. One write(2) per entry, so concurrent
// entries never interleave. Safe to call from any thread.
void Write(Level level, std::string_view message);
inline void Write(std::string_view message) {
    Write(Level::Info, message);
}

// Where entries go; standard error by default, plain. For tests.
void SetOutputFd(int fd);

// Journal framing when `journalStream` (JOURNAL_STREAM, "<device>:<inode>" as systemd sets it)
// names the output descriptor, plain otherwise. Call once at start-up, before other threads
// log. Returns the framing chosen.
Framing DetectJournal(std::string_view journalStream);

template <typename... Args> void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args> void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Write(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args> void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

// Builds one entry for the given local time; exposed for tests.
std::string FormatEntry(Level level, std::string_view message, const struct tm& localTime,
                        Framing framing);

} // namespace velmora::log
