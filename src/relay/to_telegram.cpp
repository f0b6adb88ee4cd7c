#include "src/relay/to_telegram.h"

#include "platform/base/log.h"
#include "src/delivery/edit_plan.h"
#include "src/formatting/formatted_split.h"
#include "src/formatting/markdown_to_entities.h"
#include "src/relay/edit_target.h"
#include "src/relay/outcomes.h"
#include "src/relay/reply_target.h"
#include "src/telegram_sender/telegram_sender.h"

#include <utility>

namespace velmora {
namespace {

constexpr auto kDirection = platform::Direction::DiscordToTelegram;

bool mayHaveArrived(const Error& error) {
    return error.Kind() == ErrorKind::Interrupted;
}

// The first piece of text as a caption takes it (the head alone when nothing else is left).
FormattedText captionPiece(const FormattedText& text, std::size_t headLength) {
    auto pieces =
        SplitFormatted(text, TelegramSender::kCaptionLimit, TextMeasure::Utf16Units, headLength);
    return pieces.empty() ? FormattedText{text.Text.substr(0, headLength), {}} : pieces[0];
}

std::vector<std::string> pieceTexts(const std::vector<FormattedText>& pieces) {
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    for (const FormattedText& piece : pieces)
        texts.push_back(piece.Text);
    return texts;
}

// Every file, when every one was fetched; none otherwise.
std::vector<DownloadedFile> allFiles(PreparedMedia& media) {
    std::vector<DownloadedFile> files;
    for (PreparedFile& prepared : media) {
        if (!prepared.File)
            return {};
        files.push_back(std::move(*prepared.File));
        prepared.File.reset();
    }
    return files;
}

} // namespace

ToTelegram::ToTelegram(ToTelegramParts parts, ToTelegramConfig config)
    : parts_(parts), config_(std::move(config)) {}

PreparedMedia ToTelegram::Prepare(const std::vector<std::string>& urls) {
    PreparedMedia prepared;
    prepared.reserve(urls.size());
    bool failed = false;
    for (const std::string& url : urls) {
        PreparedFile& entry = prepared.emplace_back();
        entry.Item.Url = url;
        if (failed) {
            entry.Problem = "not fetched: an earlier file could not be";
            continue;
        }
        auto file = parts_.Media.Fetch(url, MediaDestination::Telegram);
        if (file) {
            entry.File = std::move(*file);
        } else {
            entry.Problem = file.error().Text();
            failed = true; // the files go all or none
        }
    }
    return prepared;
}

bool ToTelegram::sendTextFirst(std::int64_t chatID, const FormattedText& caption,
                               std::size_t headLength, const std::string& sender,
                               TelegramConversation* conversation) {
    Error error = parts_.Telegram.SendToTelegram(chatID, caption.Text, headLength, conversation,
                                                 &caption.Entities);
    if (!error)
        return true;
    if (mayHaveArrived(error)) {
        log::Warnf("[Bridge] text of message from {} to Telegram may have arrived: {}", sender,
                   error.Text());
        return true;
    }
    // The files are still worth sending.
    log::Errorf("[Bridge] failed to send text of message from {} to Telegram, sending its files "
                "anyway: {}",
                sender, error.Text());
    return false;
}

void ToTelegram::Send(TelegramChatID chat, const std::string& text, const std::string& sender,
                      const std::vector<std::string>& urls, PreparedMedia media,
                      TelegramConversation* conversation, const std::string& quote) {
    const std::int64_t chatID = chat.Value();
    const Outcomes tally{parts_.Metrics, kDirection, config_.Label, sender};
    const std::string prefix = quote + "[DS] " + sender + ": ";
    // With RELAY_FORMATTING the markdown's entities go along (there are none without).
    const FormattedText caption = FormattedForTelegram(config_.Formatting, prefix, text);
    FormattedText fallback{prefix + compositeText(caption.Text.substr(prefix.size()), urls),
                           caption.Entities};
    // After a send that may have been carried out nothing more is sent: it would double.
    auto arrivedPerhaps = [&](const Error& error) {
        log::Warnf("[Bridge] message from {} to Telegram may have arrived (its answer was lost or "
                   "the server failed while handling it, so it is not sent again): {}",
                   sender, error.Text());
        tally.MayHaveArrived();
    };
    if (!urls.empty()) {
        std::string fallbackWhy = "download failed";
        if (std::vector<DownloadedFile> files = allFiles(media); !files.empty()) {
            // Too long for a caption: the text goes first on its own, the files follow bare.
            const bool textFirst =
                TextLength(caption.Text, TextMeasure::Utf16Units) > TelegramSender::kCaptionLimit;
            const bool textSent =
                textFirst && sendTextFirst(chatID, caption, prefix.size(), sender, conversation);
            std::size_t sent = 0;
            Error error =
                parts_.Telegram.SendFilesToTelegram(chatID, files, textFirst ? "" : caption.Text,
                                                    &sent, conversation, &caption.Entities);
            const std::size_t count = files.size();
            files.clear();
            if (!error) {
                if (textFirst && !textSent)
                    tally.Lost("its text was refused, its files were sent");
                else
                    tally.Relayed();
                return;
            }
            if (mayHaveArrived(error))
                return arrivedPerhaps(error);
            if (sent > 0) {
                log::Errorf("[Bridge] failed to send message from {} to Telegram after {} of {} "
                            "files: {}",
                            sender, sent, count, error.Text());
                tally.Lost(fmt::format("after {} of {} files: {}", sent, count, error.Text()));
                return;
            }
            // No file was posted: the links are better than nothing (the text is there already
            // when it went first).
            log::Warnf("[Bridge] failed to upload files of message from {} to Telegram, sending "
                       "text with links instead: {}",
                       sender, error.Text());
            fallbackWhy = "upload failed: " + error.Text();
            if (textSent) // no quote again, and no text for the entities
                fallback = {prefix.substr(quote.size()) + compositeText("", urls), {}};
        }
        tally.Fallback(fallbackWhy);
    }
    if (Error error = parts_.Telegram.SendToTelegram(chatID, fallback.Text, prefix.size(),
                                                     conversation, &fallback.Entities)) {
        if (mayHaveArrived(error))
            return arrivedPerhaps(error);
        log::Errorf("[Bridge] failed to send message from {} to Telegram: {}", sender,
                    error.Text());
        tally.Lost(error.Text());
        return;
    }
    tally.Relayed();
}

void ToTelegram::Deliver(const DiscordMessageRelay& relay, PreparedMedia media,
                         PieceProgress* progress) {
    const ReplyTarget reply = replyTarget(relay.Reply, parts_.Map, config_.Chat, false);
    TelegramConversation conversation{reply.Telegram, {}, progress};
    Send(relay.Chat, relay.Text, relay.Sender, relay.Media, std::move(media), &conversation,
         reply.Head);
    if (parts_.Map && !relay.Source.empty() && !conversation.Made.empty()) {
        parts_.Map->Record({relay.Source, telegramCopies(relay.Chat.Value(), conversation.Made),
                            relay.Sender, quoteStart(relay.Text), textDigest(relay.Text)});
    }
}

void ToTelegram::editCaption(const DiscordEditRelay& relay, const TelegramPost& post,
                             const FormattedText& formatted, std::size_t headLength,
                             MessageMapping mapping) {
    // The caption's limit: what does not fit is cut, as Telegram would refuse it.
    const FormattedText caption = captionPiece(formatted, headLength);
    if (Error error = parts_.Telegram.EditTelegramMessage(relay.Chat.Value(), post, caption.Text,
                                                          &caption.Entities)) {
        // Not recorded as relayed: the same edit coming again is tried again.
        log::Errorf("[Bridge] {}: caption not edited: {}", relay.Description, error.Text());
        return;
    }
    log::Logf("[Bridge] {}: caption edited", relay.Description);
    mapping.Digest = textDigest(relay.Text);
    mapping.Quote = quoteStart(relay.Text);
    parts_.Map->Record(std::move(mapping));
}

void ToTelegram::Deliver(const DiscordEditRelay& relay) {
    const std::int64_t chatID = relay.Chat.Value();
    const std::string& text = relay.Text;
    const std::string& sender = relay.Sender;
    std::optional<MessageMapping> target = editTarget(parts_.Map, relay.Source, relay.Description);
    if (!target)
        return;
    MessageMapping mapping = std::move(*target);
    if (mapping.Digest == textDigest(text))
        return; // an update that left the text as it was (an embed, a pin)
    const ReplyTarget reply = replyTarget(relay.Reply, parts_.Map, config_.Chat, false);
    const std::string head = reply.Head + "[DS] " + sender + ": ";
    // With RELAY_FORMATTING the markdown goes as entities, as for a new relay.
    const FormattedText formatted = FormattedForTelegram(config_.Formatting, head, text);
    std::vector<TelegramPost> texts;
    std::vector<MappedCopy> others;
    bool files = false;
    for (const MappedCopy& copy : mapping.Copies) {
        auto ids = telegramIDs(copy.Key);
        const auto part = static_cast<TelegramPart>(copy.Kind);
        if (ids && part == TelegramPart::Caption)
            return editCaption(relay, {ids->second, part}, formatted, head.size(),
                               std::move(mapping));
        if (ids && part == TelegramPart::Text)
            texts.push_back({ids->second, part});
        else
            others.push_back(copy);
        files = files || part == TelegramPart::File;
    }
    // Sent as text with the links when no file went: recomposed the same way.
    FormattedText content = formatted;
    if (!files)
        content.Text = head + compositeText(formatted.Text.substr(head.size()), relay.Media);
    std::vector<FormattedText> pieces =
        SplitFormatted(content, TelegramSender::kTextLimit, TextMeasure::Utf16Units, head.size(),
                       TelegramSender::kMaxPieces);
    EditPlan plan = planPieces(pieceTexts(pieces), texts.size());
    std::vector<TelegramPost> kept;
    // What Telegram accepted, for the summary.
    std::size_t edited = 0, deleted = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i < plan.Edited.size()) {
            if (Error error = parts_.Telegram.EditTelegramMessage(chatID, texts[i], plan.Edited[i],
                                                                  &pieces[i].Entities))
                log::Errorf("[Bridge] {}: message {} not edited: {}", relay.Description,
                            texts[i].MessageID, error.Text());
            else
                ++edited;
            kept.push_back(texts[i]);
        } else if (Error error =
                       parts_.Telegram.DeleteTelegramMessage(chatID, texts[i].MessageID)) {
            log::Errorf("[Bridge] {}: message {} not deleted: {}", relay.Description,
                        texts[i].MessageID, error.Text());
        } else {
            ++deleted;
        }
    }
    TelegramConversation added;
    for (std::size_t i = 0; i < plan.Added.size(); ++i) {
        if (Error error = parts_.Telegram.SendToTelegram(chatID, plan.Added[i], 0, &added,
                                                         &pieces[plan.DropFrom + i].Entities)) {
            log::Errorf("[Bridge] {}: a piece not sent: {}", relay.Description, error.Text());
            break;
        }
    }
    kept.insert(kept.end(), added.Made.begin(), added.Made.end());
    log::Logf("[Bridge] {}: {} message(s) edited, {} added, {} deleted", relay.Description, edited,
              added.Made.size(), deleted);
    std::vector<MappedCopy> copies = telegramCopies(chatID, kept);
    copies.insert(copies.end(), others.begin(), others.end());
    parts_.Map->Record(
        {mapping.Source, std::move(copies), sender, quoteStart(text), textDigest(text)});
}

void ToTelegram::Deliver(const DiscordDeletionRelay& relay) {
    const bool bulk = !relay.Bulk.empty();
    std::size_t unknown = 0;
    for (const std::string& source : bulk ? relay.Bulk : std::vector<std::string>{relay.Source}) {
        auto found = parts_.Map ? parts_.Map->Lookup(source) : std::nullopt;
        if (!found || found->AsCopy) {
            ++unknown;
            continue;
        }
        const std::string what =
            bulk ? fmt::format("deletion of Discord message {}", source.substr(3))
                 : relay.Description;
        deleteCopies(what, found->Mapping);
    }
    if (unknown == 0)
        return;
    if (bulk)
        log::Logf("[Bridge] {}: {} of them skipped: not in the message map", relay.Description,
                  unknown);
    else
        log::Logf("[Bridge] {} skipped: it is not in the message map", relay.Description);
}

void ToTelegram::deleteCopies(const std::string& what, const MessageMapping& mapping) {
    std::size_t deleted = 0;
    for (const MappedCopy& copy : mapping.Copies) {
        auto ids = telegramIDs(copy.Key);
        if (!ids)
            continue;
        Error error = parts_.Telegram.DeleteTelegramMessage(ids->first, ids->second);
        if (!error) {
            ++deleted;
        } else if (error.Text().find("message can't be deleted") != std::string::npos) {
            // Not repeated: only the bot's rights can change that.
            log::Warnf("[Bridge] {}: Telegram message {} cannot be deleted (past 48 hours the bot "
                       "needs the administrator right to delete messages): {}",
                       what, ids->second, error.Text());
        } else {
            log::Errorf("[Bridge] {}: Telegram message {} not deleted: {}", what, ids->second,
                        error.Text());
        }
    }
    log::Logf("[Bridge] {}: {} of {} Telegram message(s) deleted", what, deleted,
              mapping.Copies.size());
    parts_.Map->Forget(mapping.Source);
}

} // namespace velmora
