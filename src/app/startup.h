#pragma once

namespace velmora {

// The command line and, without options, the whole start-up sequence and the run until SIGTERM
// or SIGINT. Returns the exit status: 0 after a clean stop or a successful command, 1 after a
// fatal start-up line or a failed check, 2 for a usage error.
int RunVelmora(int argc, char** argv);

} // namespace velmora
