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

// Replaces every occurrence of every registered secret in text by kRedactionMark.
std::string Redact(std::string_view text);

// How much an entry matters, as syslog numbers it: errors and losses, warnings such as repeats
// and holds, and everything else.
enum class Level { Error = 3, Warning = 4, Info = 6 };

// Writes one entry: "YYYY/MM/DD HH:MM:SS " (local time), the redacted message, and a line feed
// unless the message already ends in one. One write(2) per entry, so concurrent entries never
// interleave. Safe to call from any thread.
void Write(Level level, std::string_view message);
inline void Write(std::string_view message) { Write(Level::Info, message); }

// Where entries go; standard error by default. For tests.
void SetOutputFd(int fd);

template <typename... Args> void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args> void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Write(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args> void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

// Builds one entry (prefix, message, line feed) for the given local time; exposed for tests.
std::string FormatEntry(std::string_view message, const struct tm& localTime);

} // namespace velmora::log
