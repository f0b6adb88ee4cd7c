#pragma once

namespace velmora {

// The process's exit statuses. A supervisor restarts after kExitFailure; the others name
// something a restart cannot fix (the unit's RestartPreventExitStatus lists them).
inline constexpr int kExitStopped = 0;  // stopped on a signal, or a command that succeeded
inline constexpr int kExitFailure = 1;  // network or service failure at start-up; a failed check
inline constexpr int kExitUsage = 2;    // unknown option or argument
inline constexpr int kExitRefused = 77; // a token or permission the service refuses for good
inline constexpr int kExitConfig = 78;  // a missing or invalid setting (EX_CONFIG)

} // namespace velmora
