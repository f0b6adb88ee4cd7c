#pragma once

#include "platform/base/log.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora {

// Collects the log while a test runs.
class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()) { log::SetOutputFd(fileno(file_)); }
    ~CapturedLog() {
        log::SetOutputFd(2);
        std::fclose(file_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() {
        std::string text;
        std::rewind(file_);
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file_))
            text.append(chunk, n);
        return text;
    }
    // How often the line (or any part of one) was written.
    int Count(std::string_view line) {
        const std::string text = Text();
        int count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }

private:
    std::FILE* file_;
};

} // namespace velmora
