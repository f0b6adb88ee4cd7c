#pragma once

namespace velmora {

// The whole start-up sequence; returns the exit status after a fatal start-up line, otherwise
// never returns.
int RunVelmora();

} // namespace velmora
