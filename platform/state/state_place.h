#pragma once

#include "platform/base/result.h"

#include <string>

namespace velmora::platform {

// Where a state file may be: its folder must exist (a typo must not create a tree somewhere),
// and the path, when present, must be a regular file. True when the file exists; the error
// text is the reason alone ("its folder /x does not exist").
Result<bool> CheckStatePlace(const std::string& path);

// Makes the file and the companions SQLite and the lock keep beside it (-wal, -shm, -journal,
// .lock) readable by their owner alone, as a file created here is: they hold the messages
// relayed. A file set readable by others (copied in, restored from a backup) is narrowed to
// 0600; the error text, when that fails, is the reason alone.
Error NarrowStateModes(const std::string& path);

} // namespace velmora::platform
