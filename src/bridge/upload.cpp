#include "src/bridge/bridge.h"

#include "platform/base/unique_fd.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

struct UploadMethod {
    const char* Method;
    const char* Field;
};

UploadMethod uploadMethodFor(const std::string& mime) {
    if (mime.starts_with("image/"))
        return {"sendPhoto", "photo"};
    if (mime.starts_with("video/"))
        return {"sendVideo", "video"};
    return {"sendDocument", "document"};
}

Error openError(const DownloadedFile& file) {
    return Error::Fail(fmt::format("open {}: {}", file.TempPath, std::strerror(errno)));
}

} // namespace

Error Bridge::SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                                  const std::string& caption, std::size_t* sentCount) {
    if (sentCount)
        *sentCount = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DownloadedFile& file = files[i];
        platform::UniqueFd fd = platform::OpenForReading(file.TempPath);
        if (!fd)
            return openError(file);

        UploadMethod method = uploadMethodFor(file.Mime);
        platform::TelegramParams params;
        if (chatID != 0)
            params.emplace_back("chat_id", std::to_string(chatID));
        if (i == 0 && !caption.empty())
            params.emplace_back("caption", caption);
        platform::TelegramUpload upload{method.Field, file.FileName, fd.Get()};
        Error error = withFloodControl(
            method.Method, [&] { return Telegram->RawUpload(method.Method, params, upload); });
        int closeErr = fd.Close();
        if (error)
            return error;
        if (closeErr != 0) {
            return Error::Fail(fmt::format("close {}: {}", file.TempPath, std::strerror(closeErr)));
        }
        if (sentCount)
            *sentCount = i + 1;
    }
    return {};
}

Error Bridge::SendFilesToDiscord(const std::string& channelID,
                                 const std::vector<DownloadedFile>& files,
                                 const std::string& content) {
    // Every file is opened before anything is sent; the descriptors close whatever happens.
    std::vector<platform::UniqueFd> fds;
    std::vector<platform::DiscordFilePart> parts;
    for (const auto& file : files) {
        platform::UniqueFd fd = platform::OpenForReading(file.TempPath);
        if (!fd)
            return openError(file);
        parts.push_back({file.FileName, fd.Get()});
        fds.push_back(std::move(fd));
    }
    platform::DiscordMessage message;
    message.Content = forDiscord(content);
    message.SuppressMentions = !settings_.AllowMentions;
    return Discord->CreateMessageWithFiles(channelID, message, parts);
}

} // namespace velmora
