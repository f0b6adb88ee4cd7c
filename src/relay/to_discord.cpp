#include "src/relay/to_discord.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "src/delivery/edit_plan.h"
#include "src/delivery/relay_nonce.h"
#include "src/discord_sender/discord_sender.h"
#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/formatted_split.h"
#include "src/relay/edit_target.h"
#include "src/relay/outcomes.h"
#include "src/relay/reply_target.h"
#include "src/relay/upload_batches.h"

#include <fmt/core.h>

#include <filesystem>

namespace velmora {
namespace {

constexpr auto kDirection = platform::Direction::TelegramToDiscord;

// The first part of a service's error ("HTTP 413 Payload Too Large"), without the body.
std::string shortReason(const std::string& error) {
    const std::size_t comma = error.find(", ");
    return comma == std::string::npos ? error : error.substr(0, comma);
}

// "[TG] name: " after a reply's quote (the quote alone for a webhook post, whose author shows
// the name). In markdown (RELAY_FORMATTING) both are escaped so that they show as written.
std::string discordHead(bool markdown, const std::string& quote, const std::string& sender,
                        bool webhook) {
    std::string shownQuote = markdown ? EscapeMarkdownQuote(quote) : quote;
    if (webhook)
        return shownQuote;
    return shownQuote + "[TG] " + (markdown ? EscapeMarkdown(sender) : sender) + ": ";
}

// The notes naming files not carried, escaped in markdown as well.
std::vector<std::string> shownNotes(bool markdown, const std::vector<std::string>& notes) {
    if (!markdown)
        return notes;
    std::vector<std::string> escaped;
    escaped.reserve(notes.size());
    for (const std::string& note : notes)
        escaped.push_back(EscapeMarkdown(note));
    return escaped;
}

// The line of a Telegram message's post to the main channel that failed or went naming its
// files.
void logMainPost(const ToDiscord::Outcome& outcome, const std::string& channel) {
    if (outcome.Failure) {
        log::Errorf("[Bridge] failed to send telegram message to {}: {}", channel,
                    outcome.Failure.Text());
    } else if (!outcome.Named.empty()) {
        log::Warnf("[Bridge] telegram message sent to {} as text naming its files ({})", channel,
                   outcome.Named);
    }
}

// Files that go in a post after the first.
struct LaterUpload {
    std::vector<DownloadedFile> Files;
    std::vector<const MediaItem*> Items;
};

// Leaves the first post's files in files and items, and returns the others post by post, as
// UploadBatches cuts them by their sizes on disk.
std::vector<LaterUpload> splitUploads(std::vector<DownloadedFile>& files,
                                      std::vector<const MediaItem*>& items, std::uint64_t limit) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const DownloadedFile& file : files) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file.TempPath, error);
        sizes.push_back(error ? 0 : size);
    }
    const std::vector<std::size_t> batches = UploadBatches(sizes, limit);
    std::vector<LaterUpload> later;
    if (batches.size() <= 1)
        return later;
    std::size_t at = batches.front();
    for (std::size_t b = 1; b < batches.size(); ++b) {
        LaterUpload& upload = later.emplace_back();
        for (std::size_t i = at; i < at + batches[b]; ++i) {
            upload.Files.push_back(std::move(files[i]));
            upload.Items.push_back(items[i]);
        }
        at += batches[b];
    }
    const auto first = static_cast<std::ptrdiff_t>(batches.front());
    files.erase(files.begin() + first, files.end());
    items.erase(items.begin() + first, items.end());
    return later;
}

// The posts of files the first post of a message could not hold, in order, each with the head
// alone; one refused names its files in a text instead. Their posts are not the message's in the
// map: an edit recomposes only its text posts, and must never delete one carrying files.
struct LaterPosts {
    DiscordPosting& Discord;
    const std::string& ChannelID;
    const std::string& Head;
    bool Markdown;
    const std::string& Nonce;
    DiscordConversation* Conversation;

    // Returns how many files were named rather than posted.
    std::size_t operator()(std::vector<LaterUpload>& later) const {
        DiscordConversation filesOnly{
            {}, {}, Conversation ? Conversation->Progress : nullptr, Markdown};
        DiscordConversation* conversation = Conversation ? &filesOnly : nullptr;
        std::size_t named = 0;
        for (std::size_t k = 0; k < later.size(); ++k) {
            const std::string nonce = Nonce.empty() ? Nonce : fmt::format("{}.{}", Nonce, k + 1);
            bool posted = false;
            Error error = Discord.SendFilesToDiscord(ChannelID, later[k].Files, Head, Head.size(),
                                                     nonce, &posted, conversation);
            later[k].Files.clear(); // the temporary files go here, whatever happened
            if (!error || posted)
                continue;
            const std::string why = "not accepted by Discord: " + shortReason(error.Text());
            std::vector<std::string> notes;
            for (const MediaItem* item : later[k].Items)
                notes.push_back(mediaNote(*item, why));
            named += notes.size();
            if (Error failed = Discord.SendToDiscord(
                    ChannelID, Head + compositeText("", shownNotes(Markdown, notes)), Head.size(),
                    nonce, conversation)) {
                log::Errorf("[Bridge] files of a Telegram message not named in Discord: {}",
                            failed.Text());
            }
        }
        return named;
    }
};

std::vector<std::string> preparedUrls(const PreparedMedia& media) {
    std::vector<std::string> urls;
    for (const PreparedFile& prepared : media) {
        if (!prepared.Item.Url.empty())
            urls.push_back(prepared.Item.Url);
    }
    return urls;
}

} // namespace

ToDiscord::ToDiscord(ToDiscordParts parts, ToDiscordConfig config)
    : parts_(parts), config_(std::move(config)) {}

PreparedMedia ToDiscord::Prepare(const std::vector<MediaItem>& media) {
    const std::uint64_t limit = parts_.Media.UploadLimit(MediaDestination::Discord);
    const std::string tooLarge =
        fmt::format("larger than the {} MiB Discord upload limit", limit >> 20);
    PreparedMedia prepared;
    prepared.reserve(media.size());
    for (const MediaItem& item : media) {
        PreparedFile& entry = prepared.emplace_back(PreparedFile{item, std::nullopt, {}});
        MediaItem& ready = entry.Item;
        if (ready.Size && *ready.Size > limit) {
            entry.Problem = tooLarge; // named so without asking for its link
            continue;
        }
        if (ready.Url.empty() && !ready.FileID.empty() && ready.Problem.empty()) {
            auto link = parts_.Telegram.FileLink(ready.FileID, ready.MessageID);
            if (link)
                ready.Url = std::move(*link);
            else
                ready.Problem = "download failed: " + link.error().Text();
        }
        if (ready.Url.empty()) {
            entry.Problem = ready.Problem;
            continue;
        }
        auto file = parts_.Media.Fetch(ready.Url, MediaDestination::Discord);
        if (!file) {
            const std::string& why = file.error().Text();
            entry.Problem = why == tooLarge ? why : "download failed: " + why;
            continue;
        }
        entry.File = std::move(*file);
    }
    return prepared;
}

ToDiscord::Expected ToDiscord::Expect(const std::vector<MediaItem>& media) const {
    const std::uint64_t limit = parts_.Media.UploadLimit(MediaDestination::Discord);
    Expected expected;
    for (const MediaItem& item : media) {
        if (item.Size && *item.Size > limit)
            continue; // named, not fetched
        if (item.Url.empty() && (item.FileID.empty() || !item.Problem.empty()))
            continue;
        ++expected.Files;
        expected.Bytes += item.Size.value_or(0);
    }
    return expected;
}

ToDiscord::Outcome ToDiscord::Post(const std::string& channelID, const std::string& sender,
                                   const std::string& text, PreparedMedia media,
                                   const std::string& nonce, DiscordPosting* author,
                                   DiscordConversation* conversation, const std::string& quote) {
    Outcome outcome;
    if (channelID.empty())
        return outcome;
    // Re-posts by reaction are counted too: each is a message delivered to Discord.
    const bool reaction = channelID == config_.ReactionChannel && channelID != config_.MainChannel;
    const Outcomes tally{parts_.Metrics, kDirection,
                         reaction ? config_.ReactionLabel : config_.MainLabel, sender};
    DiscordPosting& discord = author ? *author : parts_.Discord;
    const bool markdown = config_.Markdown; // the text is markdown already
    const std::string prefix = discordHead(markdown, quote, sender, author != nullptr);
    if (conversation)
        conversation->Markdown = markdown; // cut as its route formats it

    std::vector<DownloadedFile> files;
    std::vector<const MediaItem*> carried;
    std::vector<std::string> notes;
    for (PreparedFile& prepared : media) {
        if (prepared.File) {
            files.push_back(std::move(*prepared.File));
            prepared.File.reset();
            carried.push_back(&prepared.Item);
        } else {
            notes.push_back(mediaNote(prepared.Item, prepared.Problem));
        }
    }
    const bool someNamed = !notes.empty();
    if (someNamed)
        tally.Fallback(fmt::format("{} of {} files not carried", notes.size(), media.size()));
    // Discord counts its upload limit over all the files of a post (an album's): what the first
    // post cannot hold follows it (see postLater).
    std::vector<LaterUpload> later =
        splitUploads(files, carried, parts_.Media.UploadLimit(MediaDestination::Discord));
    const LaterPosts postLater{discord, channelID, prefix, markdown, nonce, conversation};

    if (!files.empty()) {
        bool filesPosted = false;
        Error error = discord.SendFilesToDiscord(
            channelID, files, prefix + compositeText(text, shownNotes(markdown, notes)),
            prefix.size(), nonce, &filesPosted, conversation);
        files.clear(); // the temporary files go here, whatever happened
        // Once the files are posted, only a later piece of the text can have failed.
        if (!error || filesPosted) {
            tally.Relayed();
            outcome.Failure = std::move(error);
            const std::size_t laterNamed = outcome.Failure ? 0 : postLater(later);
            if (!notes.empty() || laterNamed > 0) {
                outcome.Named =
                    fmt::format("{} of {} not carried", notes.size() + laterNamed, media.size());
            }
            return outcome;
        }
        // The upload was refused (too large, say): the text, naming every file. The same nonce:
        // should the upload have been created after all, Discord answers with it.
        const std::string why = "not accepted by Discord: " + shortReason(error.Text());
        for (const MediaItem* item : carried)
            notes.push_back(mediaNote(*item, why));
        outcome.Named = "upload refused: " + error.Text();
        if (!someNamed)
            tally.Fallback(outcome.Named);
    }
    Error error =
        discord.SendToDiscord(channelID, prefix + compositeText(text, shownNotes(markdown, notes)),
                              prefix.size(), nonce, conversation);
    if (error) {
        tally.Lost(error.Text());
        outcome.Failure = outcome.Named.empty()
                              ? std::move(error)
                              : Error::Fail(outcome.Named + "; text: " + error.Text());
        outcome.Named.clear();
        return outcome;
    }
    tally.Relayed();
    const std::size_t laterNamed = postLater(later);
    if (outcome.Named.empty() && (!notes.empty() || laterNamed > 0))
        outcome.Named =
            fmt::format("{} of {} not carried", notes.size() + laterNamed, media.size());
    return outcome;
}

void ToDiscord::Deliver(const TelegramMessageRelay& relay, PreparedMedia media,
                        PieceProgress* progress) {
    // A webhook cannot answer a message: its posts quote what they answer.
    std::optional<WebhookAuthor> author;
    if (parts_.Webhook)
        author.emplace(*parts_.Webhook, parts_.Discord, relay.Sender);
    const ReplyTarget reply =
        replyTarget(relay.Reply, parts_.Map, config_.Chat, true, !author, config_.AnswerCopies);
    DiscordConversation conversation{reply.Discord, {}, progress};
    // The line went when the message was taken in, unless its files were still to be linked.
    if (awaitsLinks(relay.Media)) {
        log::Logf("[Bridge] Пересылка сообщения от telegram ({}): {}", relay.Sender,
                  compositeText(relay.Text, preparedUrls(media)));
    }
    const Outcome outcome =
        Post(config_.MainChannel, relay.Sender, relay.Text, std::move(media), relay.Nonce,
             author ? &*author : nullptr, &conversation, reply.Head);
    logMainPost(outcome, config_.MainName);
    if (parts_.Map && !relay.Source.empty() && !conversation.Made.empty()) {
        // An album's members map to its posts too; the first, recorded last, owns them, so a
        // Discord reply to the post answers it.
        for (auto member = relay.Members.rbegin(); member != relay.Members.rend(); ++member) {
            parts_.Map->Record({*member, discordCopies(conversation.Made), relay.Sender,
                                quoteStart(relay.Text), textDigest(relay.Text)});
        }
        parts_.Map->Record({relay.Source, discordCopies(conversation.Made), relay.Sender,
                            quoteStart(relay.Text), textDigest(relay.Text)});
    }
}

void ToDiscord::Deliver(const ReactionNoticeRelay& relay, PieceProgress* progress) {
    DiscordConversation conversation{{}, {}, progress};
    if (Error error = parts_.Discord.SendToDiscord(config_.MainChannel, "реакция поставлена", 0,
                                                   relay.Nonce, &conversation)) {
        log::Errorf("[Bridge] failed to post reaction notice to {}: {}", config_.MainName,
                    error.Text());
    }
}

void ToDiscord::Deliver(const DuplicateRelay& relay, PreparedMedia media, PieceProgress* progress) {
    DiscordConversation conversation{{}, {}, progress};
    const Outcome outcome = Post(config_.ReactionChannel, relay.Sender, relay.Text,
                                 std::move(media), relay.Nonce, nullptr, &conversation);
    const std::string reaction = text::Quote(relay.Reaction);
    if (outcome.Failure) {
        log::Errorf("[Bridge] failed to send duplicated message to {}: {}", config_.ReactionName,
                    outcome.Failure.Text());
    } else if (!outcome.Named.empty()) {
        log::Warnf("[Bridge] duplicated message {} from chat {} to {} by reaction {} "
                   "as text naming its files ({})",
                   relay.MessageID, relay.ChatID, config_.RepostedTo, reaction, outcome.Named);
    } else {
        log::Logf("[Bridge] duplicated message {} from chat {} to {} by reaction {}",
                  relay.MessageID, relay.ChatID, config_.RepostedTo, reaction);
    }
}

void ToDiscord::Deliver(const TelegramEditRelay& relay) {
    const std::string& text = relay.Text;
    const std::string& sender = relay.Sender;
    std::optional<MessageMapping> target = editTarget(parts_.Map, relay.Source, relay.Description);
    if (!target)
        return;
    MessageMapping mapping = std::move(*target);
    if (mapping.Digest == textDigest(text)) {
        log::Logf("[Bridge] {} skipped: its text is as relayed", relay.Description);
        return;
    }
    // Posts keep the way they were made: the webhook's without the "[TG] name: " head.
    const bool byWebhook =
        static_cast<DiscordVia>(mapping.Copies.front().Kind) == DiscordVia::Webhook;
    std::optional<WebhookAuthor> author;
    if (parts_.Webhook)
        author.emplace(*parts_.Webhook, parts_.Discord, sender);
    DiscordPosting& discord = author ? *author : parts_.Discord;
    const ReplyTarget reply =
        replyTarget(relay.Reply, parts_.Map, config_.Chat, true, !byWebhook, config_.AnswerCopies);
    // With RELAY_FORMATTING the text is markdown: the head is escaped and the split keeps the
    // markers whole, as for a new relay.
    const bool markdown = config_.Markdown;
    const std::string head = discordHead(markdown, reply.Head, sender, byWebhook);
    EditPlan plan = markdown ? planPieces(SplitMarkdown(head + text, DiscordSender::kTextLimit,
                                                        head.size(), DiscordSender::kMaxPieces),
                                          mapping.Copies.size())
                             : planEdit(head + text, head.size(), DiscordSender::kTextLimit,
                                        TextMeasure::CodePoints, DiscordSender::kMaxPieces,
                                        mapping.Copies.size());
    const std::string& channel = config_.MainChannel;
    std::vector<DiscordPost> kept;
    // What Discord accepted, for the summary.
    std::size_t edited = 0, deleted = 0;
    for (std::size_t i = 0; i < mapping.Copies.size(); ++i) {
        const MappedCopy& copy = mapping.Copies[i];
        DiscordPost post{discordID(copy.Key), static_cast<DiscordVia>(copy.Kind)};
        if (i < plan.Edited.size()) {
            if (Error error = discord.EditDiscordPost(channel, post, plan.Edited[i]))
                log::Errorf("[Bridge] {}: post {} not edited: {}", relay.Description,
                            post.MessageID, error.Text());
            else
                ++edited;
            kept.push_back(std::move(post));
        } else if (Error error = discord.DeleteDiscordPost(channel, post)) {
            log::Errorf("[Bridge] {}: post {} not deleted: {}", relay.Description, post.MessageID,
                        error.Text());
        } else {
            ++deleted;
        }
    }
    DiscordConversation added;
    added.Markdown = markdown;
    for (std::size_t i = 0; i < plan.Added.size(); ++i) {
        if (Error error = discord.SendToDiscord(channel, plan.Added[i], 0,
                                                pieceNonce(relay.Nonce, i), &added)) {
            log::Errorf("[Bridge] {}: a piece not posted: {}", relay.Description, error.Text());
            break;
        }
    }
    kept.insert(kept.end(), added.Made.begin(), added.Made.end());
    log::Logf("[Bridge] {}: {} post(s) edited, {} added, {} deleted", relay.Description, edited,
              added.Made.size(), deleted);
    parts_.Map->Record(
        {mapping.Source, discordCopies(kept), sender, quoteStart(text), textDigest(text)});
}

} // namespace velmora
