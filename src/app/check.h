#pragma once

#include "src/app/settings.h"

#include <string>

namespace velmora {

// `velmora --check`: reads the same settings as a run, asks both services whether the tokens,
// the chat, the channels and the bots' rights and switches are what the bridge needs, and prints
// one line per check on standard output (tokens redacted). Relays nothing and opens no gateway
// session. Returns the exit status: 0 when everything needed works, 1 otherwise.
int runCheck(const Getenv& getenv);

} // namespace velmora
