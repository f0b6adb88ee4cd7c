#include "src/telegram_sender/telegram_sender.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/telegram/telegram_entity_json.h"
#include "platform/telegram/telegram_file_path.h"
#include "src/delivery/text_split.h"
#include "src/formatting/formatted_split.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

constexpr std::chrono::seconds kLoggedWait{1};

std::string secondsText(std::chrono::steady_clock::duration wait) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(wait).count());
}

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

// A failed getFile as users may see it: without the request's URL ("POST \"<url>\": "), which
// holds the token, and without the start of an error page.
std::string fileLinkReason(const Error& error) {
    std::string_view text = error.Text();
    if (const std::size_t quote = text.find(" \""); quote != std::string_view::npos) {
        if (const std::size_t end = text.find("\": ", quote + 2); end != std::string_view::npos)
            text.remove_prefix(end + 3);
    }
    if (text.starts_with("HTTP "))
        text = text.substr(0, text.find(", "));
    return "getFile: " + std::string(text);
}

Error openError(const DownloadedFile& file) {
    return Error::Fail(fmt::format("open {}: {}", file.TempPath, std::strerror(errno)));
}

} // namespace

TelegramSender::TelegramSender(std::shared_ptr<platform::TelegramClient> telegram,
                               TelegramSenderSettings settings)
    : telegram_(std::move(telegram)), settings_(std::move(settings)),
      policy_(settings_.RetryLimit, settings_.Timing) {}

Result<platform::TelegramEnvelope> TelegramSender::callTelegram(const std::string& method,
                                                                std::optional<std::int64_t> chatID,
                                                                bool idempotent,
                                                                const TelegramCall& call) {
    using platform::AttemptFailure;
    // Flood control holds a whole chat: every send to it waits for the same deadline.
    platform::RepeatPolicy::Budget budget =
        chatID ? policy_.Start(platform::RepeatService::Telegram, *chatID)
               : policy_.Start(platform::RepeatService::Telegram);
    // Set when this call's own 429 was just logged with its wait.
    bool floodAnnounced = false;

    for (;;) {
        std::unique_lock<std::mutex> turn;
        auto held = budget.WaitOutHold(turn, [&](Clock::duration wait) {
            if (!floodAnnounced && wait >= kLoggedWait)
                log::Warnf("[Bridge] Telegram flood control holds chat {}: {} waits {} s",
                           chatID.value_or(0), method, secondsText(wait));
        });
        if (!held)
            return held.error();
        if (held->count() > 0)
            settings_.Metrics->RateLimitWait(platform::Service::Telegram, *held);
        floodAnnounced = false;

        auto envelope = call();
        if (turn.owns_lock())
            turn.unlock(); // back-off sleeps need not keep the others waiting
        AttemptFailure failure;
        std::string why;
        if (!envelope) {
            failure = AttemptFailure::OfTransport(envelope.error());
            why = envelope.error().Text();
        } else if (envelope->Ok) {
            return envelope;
        } else if (envelope->ErrorCode == 429) {
            failure.What = AttemptFailure::RateLimited;
            if (envelope->RetryAfter > 0)
                failure.RetryAfter = std::chrono::seconds(envelope->RetryAfter);
            failure.Description = platform::EnvelopeError(*envelope).Text();
            auto repeat = budget.Next(failure, idempotent);
            if (!repeat)
                return envelope;
            log::Warnf("[Bridge] Telegram flood control on {}: retrying in {}s", method,
                       std::chrono::duration_cast<std::chrono::seconds>(repeat->After).count());
            if (repeat->Held) {
                floodAnnounced = true; // the wait happens at the top, with the other senders
            } else {
                policy_.Sleep(repeat->After);
                settings_.Metrics->RateLimitWait(platform::Service::Telegram, repeat->After);
            }
            continue;
        } else {
            failure.What = AttemptFailure::Status;
            failure.Code = envelope->ErrorCode != 0 ? envelope->ErrorCode : envelope->HttpStatus;
            why = platform::EnvelopeError(*envelope).Text();
        }
        auto repeat = budget.Next(failure, idempotent);
        if (!repeat)
            return envelope;
        log::Warnf("[Bridge] {} to Telegram failed: {}; repeating in {} s", method, why,
                   secondsText(repeat->After));
        settings_.Metrics->DeliveryRetry(platform::Service::Telegram);
        policy_.Sleep(repeat->After);
    }
}

Error TelegramSender::sendToTelegram(const std::string& method, std::int64_t chatID,
                                     const TelegramCall& call, std::int64_t* made) {
    auto envelope = callTelegram(method, chatID, false, call);
    if (!envelope)
        return envelope.error();
    if (Error error = platform::EnvelopeError(*envelope)) {
        // A 500 says the server failed while handling the request: it may have been carried
        // out, as when the answer is lost. Every send takes it so; none is repeated or replaced
        // (by the text with links) after it, which could double the message.
        const bool serverFailed =
            envelope->ErrorCode == 500 || (envelope->ErrorCode == 0 && envelope->HttpStatus == 500);
        if (serverFailed)
            return Error::Fail(error.Text(), ErrorKind::Interrupted);
        return error;
    }
    if (made)
        *made = platform::DecodeSentMessageID(*envelope);
    return {};
}

Result<std::string> TelegramSender::GetFilePath(const std::string& fileID) {
    // getFile changes nothing, so any transient failure may be repeated.
    auto envelope = callTelegram("getFile", std::nullopt, true, [&] {
        return telegram_->RawRequest("getFile", {{"file_id", fileID}});
    });
    if (!envelope)
        return envelope.error();
    return platform::DecodeFilePath(*envelope);
}

Result<std::string> TelegramSender::FileLink(const std::string& fileID, std::int64_t messageID) {
    Error failure;
    std::string reason;
    if (auto path = GetFilePath(fileID); !path) {
        failure = path.error();
        reason = fileLinkReason(failure);
    } else if (!platform::IsTelegramFilePath(*path)) {
        // An answer without a usable path resolves nothing, like a failed getFile.
        failure = Error::Fail("getFile: unusable file_path " + text::Quote(*path));
        reason = "getFile: unusable file_path";
    } else {
        return telegram_->FileUrl(*path);
    }
    log::Warnf("[Telegram] file {} of message {} left out: {}", fileID, messageID, failure.Text());
    return Error::Fail(reason, failure.Kind());
}

Error TelegramSender::SendToTelegram(std::int64_t chatID, const std::string& text,
                                     std::size_t headLength, TelegramConversation* conversation,
                                     const TelegramEntities* entities) {
    std::vector<FormattedText> pieces;
    if (entities) {
        pieces = SplitFormatted({text, *entities}, kTextLimit, TextMeasure::Utf16Units, headLength,
                                kMaxPieces);
    } else {
        for (std::string& piece :
             SplitText(text, kTextLimit, TextMeasure::Utf16Units, headLength, kMaxPieces))
            pieces.push_back({std::move(piece), {}});
    }
    bool first = true;
    PieceProgress* progress = conversation ? conversation->Progress : nullptr;
    for (const FormattedText& formatted : pieces) {
        if (!takePiece(progress)) {
            first = false; // delivered before: the first answered then
            continue;
        }
        const std::string& piece = formatted.Text;
        platform::TelegramParams params;
        if (chatID != 0)
            params.emplace_back("chat_id", std::to_string(chatID));
        if (!piece.empty())
            params.emplace_back("text", piece);
        // Entities, never parse_mode: no text can break them.
        if (!formatted.Entities.empty())
            params.emplace_back("entities", platform::EncodeEntities(formatted.Entities));
        if (first && conversation && conversation->ReplyTo != 0)
            params.emplace_back("reply_parameters",
                                platform::EncodeReplyParameters(conversation->ReplyTo));
        first = false;
        std::int64_t made = 0;
        Error error = sendToTelegram(
            "sendMessage", chatID, [&] { return telegram_->RawRequest("sendMessage", params); },
            conversation ? &made : nullptr);
        if (error)
            return error;
        pieceAccepted(progress);
        if (conversation) {
            conversation->Made.push_back({made, TelegramPart::Text});
            conversation->ReplyTo = 0; // only the first answers
        }
    }
    return {};
}

Error TelegramSender::EditTelegramMessage(std::int64_t chatID, const TelegramPost& post,
                                          const std::string& text,
                                          const TelegramEntities* entities) {
    const bool caption = post.Part == TelegramPart::Caption;
    const std::string method = caption ? "editMessageCaption" : "editMessageText";
    platform::TelegramParams params{{"chat_id", std::to_string(chatID)},
                                    {"message_id", std::to_string(post.MessageID)},
                                    {caption ? "caption" : "text", text}};
    if (entities && !entities->empty())
        params.emplace_back(caption ? "caption_entities" : "entities",
                            platform::EncodeEntities(*entities));
    // Setting the same text twice does no harm: any transient failure may be repeated.
    auto envelope =
        callTelegram(method, chatID, true, [&] { return telegram_->RawRequest(method, params); });
    Error error = envelope ? platform::EnvelopeError(*envelope) : envelope.error();
    // The copy says so already (an edit that changed nothing the copy shows).
    if (error && error.Text().find("message is not modified") != std::string::npos)
        return {};
    return error;
}

Error TelegramSender::DeleteTelegramMessage(std::int64_t chatID, std::int64_t messageID) {
    platform::TelegramParams params{{"chat_id", std::to_string(chatID)},
                                    {"message_id", std::to_string(messageID)}};
    auto envelope = callTelegram("deleteMessage", chatID, true,
                                 [&] { return telegram_->RawRequest("deleteMessage", params); });
    return envelope ? platform::EnvelopeError(*envelope) : envelope.error();
}

Error TelegramSender::SetTelegramReaction(std::int64_t chatID, std::int64_t messageID,
                                          const std::string& emoji) {
    platform::TelegramParams params{{"chat_id", std::to_string(chatID)},
                                    {"message_id", std::to_string(messageID)},
                                    {"reaction", platform::EncodeEmojiReaction(emoji)}};
    auto envelope = callTelegram("setMessageReaction", chatID, true, [&] {
        return telegram_->RawRequest("setMessageReaction", params);
    });
    return envelope ? platform::EnvelopeError(*envelope) : envelope.error();
}

Error TelegramSender::SendFilesToTelegram(std::int64_t chatID,
                                          const std::vector<DownloadedFile>& files,
                                          const std::string& caption, std::size_t* sentCount,
                                          TelegramConversation* conversation,
                                          const TelegramEntities* captionEntities) {
    if (sentCount)
        *sentCount = 0;
    PieceProgress* progress = conversation ? conversation->Progress : nullptr;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const DownloadedFile& file = files[i];
        if (!takePiece(progress)) {
            // Delivered before: counted as sent, and the first answered then.
            if (sentCount)
                *sentCount = i + 1;
            conversation->ReplyTo = 0;
            continue;
        }
        platform::UniqueFd fd = platform::OpenForReading(file.TempPath);
        if (!fd)
            return openError(file);

        UploadMethod method = uploadMethodFor(file.Mime);
        platform::TelegramParams params;
        if (chatID != 0)
            params.emplace_back("chat_id", std::to_string(chatID));
        const bool captioned = i == 0 && !caption.empty();
        if (captioned)
            params.emplace_back("caption", caption);
        if (captioned && captionEntities && !captionEntities->empty())
            params.emplace_back("caption_entities", platform::EncodeEntities(*captionEntities));
        if (i == 0 && conversation && conversation->ReplyTo != 0)
            params.emplace_back("reply_parameters",
                                platform::EncodeReplyParameters(conversation->ReplyTo));
        platform::TelegramUpload upload{method.Field, file.FileName, fd.Get()};
        std::int64_t made = 0;
        Error error = sendToTelegram(
            method.Method, chatID,
            [&] { return telegram_->RawUpload(method.Method, params, upload); },
            conversation ? &made : nullptr);
        int closeErr = fd.Close();
        if (error)
            return error;
        if (closeErr != 0) {
            return Error::Fail(fmt::format("close {}: {}", file.TempPath, std::strerror(closeErr)));
        }
        pieceAccepted(progress);
        if (sentCount)
            *sentCount = i + 1;
        if (conversation) {
            conversation->Made.push_back(
                {made, captioned ? TelegramPart::Caption : TelegramPart::File});
            conversation->ReplyTo = 0;
        }
    }
    return {};
}

} // namespace velmora
