#include "src/discord_sender/discord_sender.h"

#include "platform/base/log.h"
#include "platform/base/unique_fd.h"
#include "src/delivery/relay_nonce.h"
#include "src/delivery/text_split.h"
#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/formatted_split.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace velmora {
DiscordSender::DiscordSender(std::shared_ptr<platform::DiscordRest> discord,
                             std::string telegramToken, bool allowMentions, bool markdown)
    : discord_(std::move(discord)), telegramToken_(std::move(telegramToken)),
      allowMentions_(allowMentions), markdown_(markdown) {}

std::vector<std::string> DiscordSender::Split(const std::string& content, std::size_t head,
                                              std::optional<bool> markdown) const {
    if (markdown.value_or(markdown_))
        return SplitMarkdown(content, kTextLimit, head, kMaxPieces);
    return SplitText(content, kTextLimit, TextMeasure::CodePoints, head, kMaxPieces);
}

std::string DiscordSender::Redact(const std::string& text) const {
    // Telegram file URLs carry the bot token; nobody in the Discord channel may see it.
    const std::string& token = telegramToken_;
    if (token.empty())
        return text;
    std::string out = text;
    auto replace = [&out](const std::string& secret) {
        for (std::size_t at = 0; (at = out.find(secret, at)) != std::string::npos;) {
            out.replace(at, secret.size(), log::kRedactionMark);
            at += log::kRedactionMark.size();
        }
    };
    replace(token);
    // In markdown the token's underscores are escaped, which would hide it from the search; a
    // route's formatting may make a text markdown whatever this sender's default.
    if (const std::string escaped = EscapeMarkdown(token); escaped != token)
        replace(escaped);
    return out;
}

Error DiscordSender::SendToDiscord(const std::string& channelID, const std::string& text,
                                   std::size_t headLength, const std::string& nonce,
                                   DiscordConversation* conversation) {
    const std::string content = Redact(text);
    const std::size_t head = Redact(text.substr(0, headLength)).size();
    std::vector<std::string> pieces =
        Split(content, head, conversation ? conversation->Markdown : std::nullopt);
    PieceProgress* progress = conversation ? conversation->Progress : nullptr;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!takePiece(progress)) {
            conversation->ReplyTo.clear(); // delivered before: the first answered then
            continue;
        }
        platform::DiscordMessage message;
        message.Content = std::move(pieces[i]);
        message.SuppressMentions = !allowMentions_;
        message.Nonce = pieceNonce(nonce, i);
        if (i == 0 && conversation)
            message.ReplyTo = conversation->ReplyTo;
        std::string created;
        if (Error error =
                discord_->CreateMessage(channelID, message, conversation ? &created : nullptr))
            return error;
        pieceAccepted(progress);
        if (conversation) {
            conversation->Made.push_back({std::move(created), DiscordVia::Bot});
            conversation->ReplyTo.clear(); // only the first answers
        }
    }
    return {};
}

Error DiscordSender::OpenUploads(const std::vector<DownloadedFile>& files,
                                 std::vector<platform::UniqueFd>& fds,
                                 std::vector<platform::DiscordFilePart>& parts) const {
    for (const auto& file : files) {
        platform::UniqueFd fd = platform::OpenForReading(file.TempPath);
        if (!fd)
            return Error::Fail(fmt::format("open {}: {}", file.TempPath, std::strerror(errno)));
        parts.push_back({Redact(file.FileName), fd.Get()});
        fds.push_back(std::move(fd));
    }
    return {};
}

Error DiscordSender::SendFilesToDiscord(const std::string& channelID,
                                        const std::vector<DownloadedFile>& files,
                                        const std::string& content, std::size_t headLength,
                                        const std::string& nonce, bool* filesPosted,
                                        DiscordConversation* conversation) {
    if (filesPosted)
        *filesPosted = false;
    std::vector<platform::UniqueFd> fds;
    std::vector<platform::DiscordFilePart> parts;
    if (Error error = OpenUploads(files, fds, parts))
        return error;
    const std::string redacted = Redact(content);
    const std::size_t head = Redact(content.substr(0, headLength)).size();
    std::vector<std::string> pieces =
        Split(redacted, head, conversation ? conversation->Markdown : std::nullopt);
    PieceProgress* progress = conversation ? conversation->Progress : nullptr;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!takePiece(progress)) {
            // Delivered before: the files went with the first piece.
            if (i == 0 && filesPosted)
                *filesPosted = true;
            fds.clear();
            conversation->ReplyTo.clear();
            continue;
        }
        platform::DiscordMessage message;
        message.Content = std::move(pieces[i]);
        message.SuppressMentions = !allowMentions_;
        message.Nonce = pieceNonce(nonce, i);
        std::string created;
        std::string* createdID = conversation ? &created : nullptr;
        if (i == 0) {
            if (conversation)
                message.ReplyTo = conversation->ReplyTo;
            // The files go with the first piece.
            Error error = discord_->CreateMessageWithFiles(channelID, message, parts, createdID);
            fds.clear();
            if (error)
                return error;
            if (filesPosted)
                *filesPosted = true;
        } else if (Error error = discord_->CreateMessage(channelID, message, createdID)) {
            return error;
        }
        pieceAccepted(progress);
        if (conversation) {
            conversation->Made.push_back({std::move(created), DiscordVia::Bot});
            conversation->ReplyTo.clear(); // only the first answers
        }
    }
    return {};
}

Error DiscordSender::EditDiscordPost(const std::string& channelID, const DiscordPost& post,
                                     const std::string& content) {
    if (post.Via != DiscordVia::Bot)
        return Error::Fail("a webhook's post is edited through the webhook, which is not set up");
    return discord_->EditMessage(channelID, post.MessageID, Redact(content), !allowMentions_);
}

Error DiscordSender::DeleteDiscordPost(const std::string& channelID, const DiscordPost& post) {
    if (post.Via != DiscordVia::Bot)
        return Error::Fail("a webhook's post is deleted through the webhook, which is not set up");
    deletions_->Deleting(post.MessageID);
    return discord_->DeleteMessage(channelID, post.MessageID);
}

Error DiscordSender::ReactOnDiscord(const std::string& channelID, const std::string& messageID,
                                    const std::string& emoji, bool add) {
    return discord_->ReactToMessage(channelID, messageID, emoji, add);
}

} // namespace velmora
