#pragma once

#include "platform/base/result.h"
#include "platform/state/state_summary.h"

#include <string>

namespace velmora::platform {

struct StateInspection {
    enum class Status {
        Missing, // no file yet: the first start creates it
        InUse,   // a running bridge holds it; nothing was read
        Ready,   // checked: the bridge can open it
    };
    Status State = Status::Missing;
    StateSummary Summary; // Path always; the rest when Ready
};

// What --check reports about STATE_FILE, under a shared hold of the lock, without creating,
// migrating or writing anything (SQLite may leave an empty WAL beside a file in WAL mode). A
// file the bridge would refuse fails with the text StateStore::Open gives, "STATE_FILE <path>:
// <why>": one that is read-only, or that another program holds in a transaction, as well (the
// lock the bridge's first write takes is taken and given back).
Result<StateInspection> InspectStateFile(const std::string& path);

} // namespace velmora::platform
