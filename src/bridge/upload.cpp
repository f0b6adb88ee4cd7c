/*
 * Sends downloaded files on to either service, reading them from their temporary paths. Telegram
 * gets one request per file, in order, with the caption on the first; Discord gets all files in
 * one message, followed by the text that did not fit. Both stop at the first error and report
 * through an out parameter, which may be null, how far they got, so the caller can tell a partial
 * delivery from none.
 */
#include "src/bridge/bridge.h"

#include "platform/base/unique_fd.h"
#include "src/bridge/text_split.h"
#include "src/delivery/relay_nonce.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

struct UploadMethod {
    const char* Method;
    const char* Field;
};

// Only the start of the type is compared, so parameters after it do no harm; an empty or other
// type is sent as a document.
UploadMethod uploadMethodFor(const std::string& mime) {
    if (mime.starts_with("image/"))
        return {"sendPhoto", "photo"};
    if (mime.starts_with("video/"))
        return {"sendVideo", "video"};
    return {"sendDocument", "document"};
}

// Must be called straight after the failed open, before another call can change errno.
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
        // A chat ID of 0 leaves the parameter out of the request.
        if (chatID != 0)
            params.emplace_back("chat_id", std::to_string(chatID));
        if (i == 0 && !caption.empty())
            params.emplace_back("caption", caption);
        platform::TelegramUpload upload{method.Field, file.FileName, fd.Get()};
        // The descriptor has to stay open until this call returns, as the upload reads from it. It
        // is then closed before the result is looked at, so both outcomes release it.
        Error error = sendToTelegram(method.Method, chatID, [&] {
            return Telegram->RawUpload(method.Method, params, upload);
        });
        int closeErr = fd.Close();
        if (error)
            return error;
        if (closeErr != 0) {
            return Error::Fail(fmt::format("close {}: {}", file.TempPath, std::strerror(closeErr)));
        }
        // Counts files, not indexes: when the third of three fails, the caller finds 2 here.
        if (sentCount)
            *sentCount = i + 1;
    }
    return {};
}

Error Bridge::SendFilesToDiscord(const std::string& channelID,
                                 const std::vector<DownloadedFile>& files,
                                 const std::string& content, std::size_t headLength,
                                 const std::string& nonce, bool* filesPosted) {
    if (filesPosted)
        *filesPosted = false;
    // Every file is opened before anything is sent; the descriptors close whatever happens.
    std::vector<platform::UniqueFd> fds;
    std::vector<platform::DiscordFilePart> parts;
    for (const auto& file : files) {
        platform::UniqueFd fd = platform::OpenForReading(file.TempPath);
        if (!fd)
            return openError(file);
        // A name taken from a Telegram file URL could hold the bot token.
        parts.push_back({forDiscord(file.FileName), fd.Get()});
        fds.push_back(std::move(fd));
    }
    const std::string redacted = forDiscord(content);
    // Redaction may change the length of the text, so the head is measured again in its redacted
    // form; the old byte count could point to the wrong place.
    const std::size_t head = forDiscord(content.substr(0, headLength)).size();
    std::vector<std::string> pieces =
        SplitText(redacted, kDiscordTextLimit, TextMeasure::CodePoints, head, kMaxPieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        platform::DiscordMessage message;
        message.Content = std::move(pieces[i]);
        message.SuppressMentions = !settings_.AllowMentions;
        // The index gives each piece a nonce input of its own.
        message.Nonce = pieceNonce(nonce, i);
        if (i == 0) {
            // The files go with the first piece.
            Error error = Discord->CreateMessageWithFiles(channelID, message, parts);
            // The later pieces are text only, so the descriptors are released before those
            // requests start.
            fds.clear();
            if (error)
                return error;
            // Set before the remaining pieces go out: an error returned with this flag true means
            // the files arrived and only later text is lacking.
            if (filesPosted)
                *filesPosted = true;
        } else if (Error error = Discord->CreateMessage(channelID, message)) {
            return error;
        }
    }
    return {};
}

} // namespace velmora
