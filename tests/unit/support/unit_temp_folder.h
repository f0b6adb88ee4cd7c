#pragma once

#include "platform/base/temp_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace velmora::testsupport {

// The unit tests' temporary folder, as the bridge has its own: one per test process.
inline const platform::TempFolder& UnitTempFolder() {
    static const platform::TempFolder folder = [] {
        const char* tmpdir = std::getenv("TMPDIR");
        auto opened = platform::TempFolder::Open(tmpdir && *tmpdir ? tmpdir : "/tmp",
                                                 "unit-" + std::to_string(::getpid()));
        if (!opened)
            throw std::runtime_error(opened.error().Text());
        return std::move(*opened);
    }();
    return folder;
}

} // namespace velmora::testsupport
