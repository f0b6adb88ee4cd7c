// The router's part for the conversation features: relays that keep the message map, edits
// and deletions of relayed messages, and replies.
#include "src/app/router.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "src/delivery/edit_plan.h"
#include "src/delivery/relay_nonce.h"
#include "src/discord_sender/discord_sender.h"
#include "src/discord_sender/webhook_sender.h"
#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/formatted_split.h"
#include "src/formatting/markdown_to_entities.h"
#include "src/telegram_sender/telegram_sender.h"

#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <chrono>

namespace velmora {
namespace {

// The first piece of text as a caption takes it (the head alone when nothing else is left).
FormattedText captionPiece(const FormattedText& text, std::size_t headLength) {
    // The split counts UTF-16 units, and only its first piece is used: whatever passes the caption
    // limit is left out.
    auto pieces =
        SplitFormatted(text, TelegramSender::kCaptionLimit, TextMeasure::Utf16Units, headLength);
    // The fallback carries no entities, so a head standing alone goes as plain text.
    return pieces.empty() ? FormattedText{text.Text.substr(0, headLength), {}} : pieces[0];
}

// Piece order is kept, so an index into a plan made from these strings still finds the entities of
// the same piece.
std::vector<std::string> pieceTexts(const std::vector<FormattedText>& pieces) {
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    for (const FormattedText& piece : pieces)
        texts.push_back(piece.Text);
    return texts;
}

// The relay kinds of this file, and where their fields start. "M" a Telegram message and "E"
// its edit (nonce, text, sender, source, then the reply), "T" a Discord message and "U" its
// edit (chat, text, sender, source, the reply, then the media), "X" a deletion (chat, then the
// source of each message deleted: one, or all of a bulk deletion).
constexpr std::size_t kFirstMedia = 9;

// Always three fields, empty ones when there is no reply. They fill slots 6 to 8 after the six
// leading fields, which is why media can start at kFirstMedia whether or not the message answers
// anything.
std::vector<std::string> replyFields(const std::optional<ReplyQuote>& reply) {
    if (!reply)
        return {"", "", ""};
    return {reply->Key, reply->Sender, reply->Text};
}

// A key's message id on its side: "ds:<id>" gives <id>, "tg:<chat>:<id>" gives chat and id.
std::optional<std::pair<std::int64_t, std::int64_t>> telegramIDs(std::string_view key) {
    if (!key.starts_with("tg:"))
        return std::nullopt;
    key.remove_prefix(3);
    // The first colon after the prefix parts the two numbers: "tg:-100:42" gives chat -100 and id
    // 42, as from_chars accepts a leading minus.
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::int64_t chat = 0;
    std::int64_t id = 0;
    auto [chatEnd, chatError] = std::from_chars(key.data(), key.data() + colon, chat);
    auto [idEnd, idError] = std::from_chars(key.data() + colon + 1, key.data() + key.size(), id);
    // Each number must use up its whole part. For "tg:5:7x" the second parse stops at the x, short
    // of the end, and the key is refused; an empty part fails with an error code.
    if (chatError != std::errc() || idError != std::errc() || chatEnd != key.data() + colon ||
        idEnd != key.data() + key.size())
        return std::nullopt;
    return std::pair{chat, id};
}

// An empty result means the key is not a Discord one, which callers test for.
std::string discordID(std::string_view key) {
    return key.starts_with("ds:") ? std::string(key.substr(3)) : std::string();
}

std::vector<MappedCopy> discordCopies(const std::vector<DiscordPost>& posts) {
    std::vector<MappedCopy> copies;
    for (const DiscordPost& post : posts) {
        // A post without an ID could not be edited or deleted later, so it gets no copy. Via is
        // stored as a char and cast back to DiscordVia in deliverTelegramEdit.
        if (!post.MessageID.empty())
            copies.push_back({discordMessageKey(post.MessageID), static_cast<char>(post.Via)});
    }
    return copies;
}

std::vector<MappedCopy> telegramCopies(std::int64_t chatID, const std::vector<TelegramPost>& made) {
    std::vector<MappedCopy> copies;
    for (const TelegramPost& post : made) {
        // Zero stands for no known message id, and such a post is left out. The part is stored
        // too, since deliverDiscordEdit treats captions, texts and files differently.
        if (post.MessageID != 0)
            copies.push_back(
                {telegramMessageKey(chatID, post.MessageID), static_cast<char>(post.Part)});
    }
    return copies;
}

// A source key for an edit or deletion: each is its own relay, never taken for another.
std::string changeKey(std::string_view what) {
    // The counter parts two changes made within one clock tick; the time parts those of different
    // runs, as the counter starts again at zero with each process.
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}:{}:{}", what,
                       std::chrono::system_clock::now().time_since_epoch().count(), ++counter);
}

} // namespace

// Turns a Telegram message into an outbox relay, "E" for an edit and "M" for a new message, and
// sends nothing itself. deliverThread later reads the fields by position, so their order here and
// the indices in the deliver methods must change together.
void Router::forwardTelegramThread(const TelegramIncoming& message, RelayTicketPtr ticket) {
    const std::string source = telegramMessageKey(message.ChatID, message.MessageID);
    std::vector<std::string> reply = replyFields(message.Reply);
    if (message.Edited) {
        if (config_.discordChannelID.empty() || !config_.relayEdits)
            return;
        // The update ID is part of the nonce and of the outbox key, so two edits of one message
        // stay two relays. A new message uses only chat and message ID, and so gets the same nonce
        // if it is handed in again.
        const std::string nonce =
            relayNonce('e', {message.ChatID, message.MessageID, message.UpdateID});
        RelayFields relay{"E",
                          fmt::format("edit of Telegram message {} from {} in chat {}",
                                      message.MessageID, message.Sender, message.ChatID),
                          nonce,
                          message.Text,
                          message.Sender,
                          source};
        // The source in slot 5 is that of the original message, not of the edit: it is the key
        // under which the message map is searched at delivery.
        relay.insert(relay.end(), reply.begin(), reply.end());
        push(outboxes_.Main,
             fmt::format("tg-edit:{}:{}:{}", message.ChatID, message.MessageID, message.UpdateID),
             nonce, std::move(relay), std::move(ticket));
        return;
    }
    // The line goes once the links are known: for files to link, when it is delivered.
    if (config_.discordChannelID.empty() || !awaitsLinks(message.Media)) {
        log::Logf("[Bridge] Пересылка сообщения от telegram ({}): {}", message.Sender,
                  compositeText(message.Text, mediaUrls(message.Media)));
    }
    // With a state file, cached in the commit that stores its relay (see forward).
    telegramMessageCacheItem item{message.Text, message.Sender, message.Media};
    std::optional<platform::MessageToCache> cached;
    if (parts_.State && !config_.discordChannelID.empty()) {
        cached = platform::MessageToCache{message.ChatID, message.MessageID, storedMessage(item)};
    } else {
        // Also the path without a Discord channel: the message is cached even though no relay
        // follows.
        parts_.Cache.Store(cacheKey(message.ChatID, message.MessageID), std::move(item));
        parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
    }
    if (config_.discordChannelID.empty())
        return;
    const std::string nonce = relayNonce('m', {message.ChatID, message.MessageID});
    RelayFields relay{"M",
                      fmt::format("Telegram message {} from {} in chat {}", message.MessageID,
                                  message.Sender, message.ChatID),
                      nonce,
                      message.Text,
                      message.Sender,
                      source};
    relay.insert(relay.end(), reply.begin(), reply.end());
    // One packed string for each item, from slot kFirstMedia to the end; deliverTelegramMessage
    // unpacks them in the same order.
    for (const MediaItem& media : message.Media)
        relay.push_back(packMediaItem(media));
    // The pointer is to a local of this function, so it is valid only until the function returns.
    push(outboxes_.Main, source, nonce, std::move(relay), std::move(ticket),
         cached ? &*cached : nullptr);
    // Counted after the push, since on this path the message enters the cache there and not in the
    // Store call above.
    if (cached)
        parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
}

// Turns a Discord creation, update or deletion into relays "T", "U" or "X" for the Telegram
// outbox. Deletions leave early because they carry no text, author or media; the other two share
// one layout.
void Router::forwardDiscordThread(const platform::DiscordMessageCreate& message) {
    // Comes before all the filters below, so it also runs for events that end up pushing nothing.
    if (!config_.telegramChatID.empty())
        outboxes_.Telegram.Expect();
    using Event = platform::DiscordMessageEvent;
    if (message.Event == Event::Create) {
        // This list serves the log line only; the relay gathers the same URLs again further down.
        std::vector<std::string> media;
        for (const auto& url : message.AttachmentUrls) {
            if (!url.empty())
                media.push_back(url);
        }
        log::Logf("[Bridge] Пересылка сообщения от discord ({}): {}", message.AuthorUsername,
                  compositeText(message.Content, media));
    }
    if (config_.telegramChatID.empty())
        return;
    auto chatID = parseChatID(config_.telegramChatID);
    if (!chatID) {
        // Only a new message is reported and counted as lost; edits and deletions are passed over
        // silently.
        if (message.Event == Event::Create) {
            log::Errorf("[Bridge] message from {} dropped: TELEGRAM_CHAT_ID {} is not a chat ID",
                        message.AuthorUsername, text::Quote(config_.telegramChatID));
            parts_.Metrics.Lost(
                platform::Direction::DiscordToTelegram,
                {destinationOf(outboxes_.Telegram),
                 fmt::format("Discord message {} from {}", message.ID, message.AuthorUsername),
                 "TELEGRAM_CHAT_ID is not a chat ID"});
        }
        return;
    }
    const std::string chat = std::to_string(*chatID);
    if (message.Event == Event::Delete) {
        if (!config_.relayEdits)
            return;
        // The single ID and the list are checked separately, so an event that carries both pushes
        // two relays.
        if (!message.ID.empty()) {
            push(outboxes_.Telegram, changeKey("ds-delete:" + message.ID), "",
                 {"X", fmt::format("deletion of Discord message {}", message.ID), chat,
                  discordMessageKey(message.ID)},
                 nullptr);
        }
        // A bulk deletion is one relay, so what it says of ids never relayed is one line.
        if (!message.DeletedIDs.empty()) {
            RelayFields relay{
                "X",
                fmt::format("deletion of {} Discord messages at once", message.DeletedIDs.size()),
                chat};
            // Three leading fields (kind, description, chat), then one key for each ID, which
            // deliverDiscordDeletion reads from index 3.
            relay.reserve(3 + message.DeletedIDs.size());
            for (const std::string& id : message.DeletedIDs)
                relay.push_back(discordMessageKey(id));
            // Only the first ID is named in the outbox key; the time and counter added by
            // changeKey make it unique.
            push(outboxes_.Telegram, changeKey("ds-delete-bulk:" + message.DeletedIDs.front()), "",
                 std::move(relay), nullptr);
        }
        return;
    }
    const bool edit = message.Event == Event::Update;
    // An update without content (an embed unfurled, a pin) changes nothing relayed.
    if (edit && (!config_.relayEdits || !message.HasContent || message.ID.empty()))
        return;
    // Stays empty when replies are not relayed or the message answers nothing, and the relay then
    // gets three empty reply fields.
    std::optional<ReplyQuote> quote;
    if (config_.relayReplies && !message.ReplyToID.empty())
        quote = ReplyQuote{discordMessageKey(message.ReplyToID), message.ReplyToAuthor,
                           message.ReplyToContent};
    std::vector<std::string> reply = replyFields(quote);
    // A message without an ID gets a generated key, so several of them do not share one source. An
    // edit cannot get here without an ID, as the check above has returned.
    const std::string source =
        message.ID.empty() ? changeKey("ds-noid") : discordMessageKey(message.ID);
    RelayFields relay{
        edit ? "U" : "T",
        discordDescription(edit ? "edit of " : "", message.ID, message.AuthorUsername),
        chat,
        message.Content,
        message.AuthorUsername,
        source};
    relay.insert(relay.end(), reply.begin(), reply.end());
    for (const auto& url : message.AttachmentUrls) {
        if (!url.empty())
            relay.push_back(url);
    }
    std::optional<platform::DiscordNote> note;
    // The note is made for new messages of the configured Discord channel only, never for edits.
    if (!edit && message.ChannelID == config_.discordChannelID)
        note = noteOf(message.ID);
    // An edit is queued under a key of its own, so a second edit is not taken for the first, while
    // slot 5 keeps the message's source for the map lookup. A new message is queued under its
    // source itself.
    push(outboxes_.Telegram, edit ? changeKey("ds-edit:" + message.ID) : source, "",
         std::move(relay), nullptr, nullptr, note ? &*note : nullptr);
}

// Finds how a reply can be shown on the other side. The result holds either the ID of a message to
// answer there or a quote line for the head of the text, never both, and it is empty when the
// message is no reply.
Router::ReplyTarget Router::replyTarget(const std::string& key, const std::string& sender,
                                        const std::string& text, bool towardsDiscord,
                                        bool answerable) const {
    ReplyTarget target;
    if (key.empty())
        return target;
    auto found = parts_.Map ? parts_.Map->Lookup(key) : std::nullopt;
    if (found && answerable) {
        // The original's copy on the other side, or, for a copy made here, its original there.
        std::vector<std::string> there;
        // The answered message may itself be a copy made by the bridge. If "ds:9" is a copy of
        // "tg:5:7", an answer to it in Discord looks at "tg:5:7" and becomes an answer to Telegram
        // message 7.
        if (found->AsCopy) {
            there.push_back(found->Mapping.Source);
        } else {
            for (const MappedCopy& copy : found->Mapping.Copies)
                there.push_back(copy.Key);
        }
        // The first fitting candidate wins, so for an original relayed in several pieces the
        // answer goes to the first piece recorded.
        for (const std::string& candidate : there) {
            if (towardsDiscord && !discordID(candidate).empty()) {
                target.Discord = discordID(candidate);
                return target;
            }
            auto ids = telegramIDs(candidate);
            // Only a message of the configured chat can be answered there.
            if (!towardsDiscord && ids && parseChatID(config_.telegramChatID) == ids->first) {
                target.Telegram = ids->second;
                return target;
            }
        }
    }
    // The reply's own payload names the original; the map's record when it does not (a
    // Discord original deleted meanwhile comes as null).
    if (found && sender.empty() && text.empty()) {
        // The recorded quote was cut by quoteStart when the message was relayed, so both ways of
        // building the head give the same form.
        target.Head = "> " + found->Mapping.Sender + ": " + found->Mapping.Quote + "\n";
        return target;
    }
    // Reached when the map knows no fitting message or when the caller cannot answer natively:
    // sender Ann with the text "hi" gives a line such as "> Ann: hi" ahead of the message.
    target.Head = "> " + sender + ": " + quoteStart(text) + "\n";
    return target;
}

// Picks the delivery by kind once the size is checked; the deliver methods index up to slot 8, or
// slot 3 for "X", without checks of their own. False means the relay was not understood; true
// means it was handled, not that sending succeeded.
bool Router::deliverThread(const RelayFields& relay) {
    if (relay.empty())
        return false;
    const std::string& kind = relay.front();
    if (kind == "M" && relay.size() >= kFirstMedia)
        deliverTelegramMessage(relay);
    else if (kind == "E" && relay.size() >= kFirstMedia)
        deliverTelegramEdit(relay);
    else if (kind == "T" && relay.size() >= kFirstMedia)
        deliverDiscordMessage(relay);
    else if (kind == "U" && relay.size() >= kFirstMedia)
        deliverDiscordEdit(relay);
    else if (kind == "X" && relay.size() >= 4)
        deliverDiscordDeletion(relay);
    else
        return false;
    return true;
}

// Delivers a new Telegram message to Discord and records the posts made, so that later edits and
// replies can find them.
void Router::deliverTelegramMessage(const RelayFields& relay) {
    const std::string& text = relay[3];
    const std::string& sender = relay[4];
    // A webhook cannot answer a message: its posts quote what they answer.
    std::optional<WebhookAuthor> author;
    if (parts_.Webhook)
        author.emplace(*parts_.Webhook, parts_.Discord, sender);
    // With a webhook the last argument is false, so replyTarget gives a quote head and
    // thread.Discord stays empty.
    const ReplyTarget reply = replyTarget(relay[6], relay[7], relay[8], true, !author);
    // Goes in with the ID to answer and comes back with the posts made in Made.
    DiscordThread thread{reply.Discord, {}};
    std::vector<MediaItem> media;
    for (std::size_t i = kFirstMedia; i < relay.size(); ++i)
        media.push_back(unpackMediaItem(relay[i]));
    if (awaitsLinks(media)) {
        // The links are known only now, so the log line that forwardTelegramThread held back is
        // written here.
        media = withLinks(std::move(media));
        log::Logf("[Bridge] Пересылка сообщения от telegram ({}): {}", sender,
                  compositeText(text, mediaUrls(media)));
    }
    DiscordOutcome outcome =
        sendTelegramMessageToDiscord(config_.discordChannelID, sender, text, media, relay[2],
                                     author ? &*author : nullptr, &thread, reply.Head);
    logMainPost(outcome);
    // The test is on posts made and not on the outcome: if only some pieces went out, those are
    // still recorded and can be edited. The digest lets deliverTelegramEdit see whether the text
    // changed.
    if (parts_.Map && !thread.Made.empty()) {
        parts_.Map->Record(
            {relay[5], discordCopies(thread.Made), sender, quoteStart(text), textDigest(text)});
    }
}

// Brings the posts of a relayed message in line with its new text: existing posts are edited,
// surplus ones deleted, missing ones added, and the map then gets the new list.
void Router::deliverTelegramEdit(const RelayFields& relay) {
    const std::string& text = relay[3];
    const std::string& sender = relay[4];
    auto found = parts_.Map ? parts_.Map->Lookup(relay[5]) : std::nullopt;
    // A key found as a copy belongs to a message the bridge itself made, so its edits are not sent
    // back to where the text came from.
    if (!found || found->AsCopy || found->Mapping.Copies.empty()) {
        log::Logf("[Bridge] {} skipped: it is not in the message map", relay[1]);
        return;
    }
    MessageMapping mapping = std::move(found->Mapping);
    // Compares with the text last recorded, so an update that leaves the text alone causes no
    // calls to Discord.
    if (mapping.Digest == textDigest(text)) {
        log::Logf("[Bridge] {} skipped: its text is as relayed", relay[1]);
        return;
    }
    // Posts keep the way they were made: the webhook's without the "[TG] name: " head.
    const bool byWebhook =
        static_cast<DiscordVia>(mapping.Copies.front().Kind) == DiscordVia::Webhook;
    std::optional<WebhookAuthor> author;
    if (parts_.Webhook)
        author.emplace(*parts_.Webhook, parts_.Discord, sender);
    // A reference to the local author when there is one, so author must live to the end of the
    // function. This choice follows the present settings, while each post passed on carries the
    // way it was made.
    DiscordPosting& discord = author ? *author : parts_.Discord;
    // Only Head is used here. For a reply that was answered natively it is empty, so the edit puts
    // no quote into the text.
    const ReplyTarget reply = replyTarget(relay[6], relay[7], relay[8], true, !byWebhook);
    // With RELAY_FORMATTING the text is markdown: the head is escaped and the split keeps the
    // markers whole, as for a new relay.
    const bool markdown = config_.relayFormatting;
    // The quote line is built from plain names and text, so in markdown mode it is escaped before
    // it joins text that already is markdown.
    const std::string quote = markdown ? EscapeMarkdownQuote(reply.Head) : reply.Head;
    // For a post by the bot and sender Ann without a quote the head is "[TG] Ann: "; a webhook
    // post has only the quote, if any.
    const std::string head =
        byWebhook ? quote : quote + "[TG] " + (markdown ? EscapeMarkdown(sender) : sender) + ": ";
    // The number of existing posts goes into the plan, which says what each of them becomes and
    // which pieces need new posts.
    EditPlan plan = markdown ? planPieces(SplitMarkdown(head + text, DiscordSender::kTextLimit,
                                                        head.size(), DiscordSender::kMaxPieces),
                                          mapping.Copies.size())
                             : planEdit(head + text, head.size(), DiscordSender::kTextLimit,
                                        TextMeasure::CodePoints, DiscordSender::kMaxPieces,
                                        mapping.Copies.size());
    const std::string& channel = config_.discordChannelID;
    std::vector<DiscordPost> kept;
    // What Discord accepted, for the summary.
    std::size_t edited = 0, deleted = 0;
    for (std::size_t i = 0; i < mapping.Copies.size(); ++i) {
        const MappedCopy& copy = mapping.Copies[i];
        DiscordPost post{discordID(copy.Key), static_cast<DiscordVia>(copy.Kind)};
        // With three posts and two entries in Edited, posts 0 and 1 are edited and post 2 is
        // deleted.
        if (i < plan.Edited.size()) {
            if (Error error = discord.EditDiscordPost(channel, post, plan.Edited[i]))
                log::Errorf("[Bridge] {}: post {} not edited: {}", relay[1], post.MessageID,
                            error.Text());
            else
                ++edited;
            // Kept even when the edit failed, so the map still holds the post and a later change
            // of the text can try it again.
            kept.push_back(std::move(post));
        } else if (Error error = discord.DeleteDiscordPost(channel, post)) {
            log::Errorf("[Bridge] {}: post {} not deleted: {}", relay[1], post.MessageID,
                        error.Text());
        } else {
            ++deleted;
        }
    }
    DiscordThread added;
    for (std::size_t i = 0; i < plan.Added.size(); ++i) {
        // Each piece has its own nonce, made from the relay's nonce and the piece's index, so that
        // pieces of one edit are not taken for each other.
        if (Error error =
                discord.SendToDiscord(channel, plan.Added[i], 0, pieceNonce(relay[2], i), &added)) {
            log::Errorf("[Bridge] {}: a piece not posted: {}", relay[1], error.Text());
            // Stops at the first failure, since later pieces would leave a gap in the text. Those
            // already posted are in added.Made and are recorded below.
            break;
        }
    }
    // New posts come after the kept ones, so the recorded order is the order of the text. The next
    // edit pairs copies with pieces by index and relies on this.
    kept.insert(kept.end(), added.Made.begin(), added.Made.end());
    log::Logf("[Bridge] {}: {} post(s) edited, {} added, {} deleted", relay[1], edited,
              added.Made.size(), deleted);
    parts_.Map->Record(
        {mapping.Source, discordCopies(kept), sender, quoteStart(text), textDigest(text)});
}

// Delivers a new Discord message to Telegram and records what was made, the counterpart of
// deliverTelegramMessage.
void Router::deliverDiscordMessage(const RelayFields& relay) {
    // The chat is the one written into the relay when it was pushed, not read again from the
    // settings.
    auto chatID = parseChatID(relay[2]);
    if (!chatID) {
        log::Errorf("[State] {} cannot be read; dropped", relay[1]);
        return;
    }
    const std::string& text = relay[3];
    const std::string& sender = relay[4];
    const ReplyTarget reply = replyTarget(relay[6], relay[7], relay[8], false);
    // Carries the message to answer in, and the Telegram messages made out.
    TelegramThread thread{reply.Telegram, {}};
    forwardToTelegram(*chatID, text, sender,
                      std::vector<std::string>(relay.begin() + kFirstMedia, relay.end()), &thread,
                      reply.Head);
    if (parts_.Map && !thread.Made.empty()) {
        parts_.Map->Record({relay[5], telegramCopies(*chatID, thread.Made), sender,
                            quoteStart(text), textDigest(text)});
    }
}

// The counterpart of deliverTelegramEdit. How it goes depends on the first delivery: a caption is
// edited alone, otherwise the text messages are edited, deleted or added to while files stay
// untouched.
void Router::deliverDiscordEdit(const RelayFields& relay) {
    auto chatID = parseChatID(relay[2]);
    const std::string& text = relay[3];
    const std::string& sender = relay[4];
    auto found = parts_.Map ? parts_.Map->Lookup(relay[5]) : std::nullopt;
    if (!chatID || !found || found->AsCopy || found->Mapping.Copies.empty()) {
        log::Logf("[Bridge] {} skipped: it is not in the message map", relay[1]);
        return;
    }
    MessageMapping mapping = std::move(found->Mapping);
    if (mapping.Digest == textDigest(text))
        return; // an update that left the text as it was (an embed, a pin)
    const ReplyTarget reply = replyTarget(relay[6], relay[7], relay[8], false);
    // The "[DS] name: " head is always there, after the quote if any, and its length is passed on
    // to the splits.
    const std::string head = reply.Head + "[DS] " + sender + ": ";
    // With RELAY_FORMATTING the markdown goes as entities, as for a new relay.
    const FormattedText formatted = FormattedForTelegram(config_.relayFormatting, head, text);
    // Only text messages are paired with pieces. Everything else goes to others unchanged, so it
    // is still in the record afterwards and a later deletion reaches it.
    std::vector<TelegramPost> texts;
    std::vector<MappedCopy> others;
    bool files = false;
    for (const MappedCopy& copy : mapping.Copies) {
        auto ids = telegramIDs(copy.Key);
        const auto part = static_cast<TelegramPart>(copy.Kind);
        // The caption holds the whole text of the message, so the first one found settles the edit
        // and the other copies are left alone.
        if (ids && part == TelegramPart::Caption) {
            // The caption's limit: what does not fit is cut, as Telegram would refuse it.
            const FormattedText caption = captionPiece(formatted, head.size());
            Error error = parts_.Telegram.EditTelegramMessage(*chatID, {ids->second, part},
                                                              caption.Text, &caption.Entities);
            if (error)
                log::Errorf("[Bridge] {}: caption not edited: {}", relay[1], error.Text());
            log::Logf("[Bridge] {}: caption edited", relay[1]);
            // The copies stay as recorded; only the digest and the quote follow the new text.
            mapping.Digest = textDigest(text);
            mapping.Quote = quoteStart(text);
            // This moves from mapping while the loop is still walking mapping.Copies, so the
            // return must follow at once.
            parts_.Map->Record(std::move(mapping));
            return;
        }
        if (ids && part == TelegramPart::Text)
            texts.push_back({ids->second, part});
        else
            others.push_back(copy);
        files = files || part == TelegramPart::File;
    }
    // Sent as text with the links when no file went: recomposed the same way.
    const std::vector<std::string> media(relay.begin() + kFirstMedia, relay.end());
    FormattedText content = formatted;
    // Cutting at head.size() takes the body alone, which holds only while formatted.Text begins
    // with exactly this head.
    if (!files)
        content.Text = head + compositeText(formatted.Text.substr(head.size()), media);
    std::vector<FormattedText> pieces =
        SplitFormatted(content, TelegramSender::kTextLimit, TextMeasure::Utf16Units, head.size(),
                       TelegramSender::kMaxPieces);
    // Planned against the text messages only, as files cannot take a piece of text.
    EditPlan plan = planPieces(pieceTexts(pieces), texts.size());
    std::vector<TelegramPost> kept;
    // What Telegram accepted, for the summary.
    std::size_t edited = 0, deleted = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i < plan.Edited.size()) {
            // Edited[i] and pieces[i] are the same piece, the plan giving its text and the split
            // its entities.
            if (Error error = parts_.Telegram.EditTelegramMessage(*chatID, texts[i], plan.Edited[i],
                                                                  &pieces[i].Entities))
                log::Errorf("[Bridge] {}: message {} not edited: {}", relay[1], texts[i].MessageID,
                            error.Text());
            else
                ++edited;
            kept.push_back(texts[i]);
        } else if (Error error =
                       parts_.Telegram.DeleteTelegramMessage(*chatID, texts[i].MessageID)) {
            log::Errorf("[Bridge] {}: message {} not deleted: {}", relay[1], texts[i].MessageID,
                        error.Text());
        } else {
            ++deleted;
        }
    }
    TelegramThread added;
    for (std::size_t i = 0; i < plan.Added.size(); ++i) {
        // Added starts at piece DropFrom, so the entities are found with that offset: with
        // DropFrom 2, Added[0] takes those of pieces[2].
        if (Error error = parts_.Telegram.SendToTelegram(*chatID, plan.Added[i], 0, &added,
                                                         &pieces[plan.DropFrom + i].Entities)) {
            log::Errorf("[Bridge] {}: a piece not sent: {}", relay[1], error.Text());
            break;
        }
    }
    kept.insert(kept.end(), added.Made.begin(), added.Made.end());
    log::Logf("[Bridge] {}: {} message(s) edited, {} added, {} deleted", relay[1], edited,
              added.Made.size(), deleted);
    std::vector<MappedCopy> copies = telegramCopies(*chatID, kept);
    // Files follow the text messages in the record; the texts keep their order among themselves,
    // which the next edit needs for pairing.
    copies.insert(copies.end(), others.begin(), others.end());
    parts_.Map->Record(
        {mapping.Source, std::move(copies), sender, quoteStart(text), textDigest(text)});
}

// Deletes the Telegram copies of one or many Discord messages. IDs not in the map are only
// counted, so a large bulk deletion gives one log line for them.
void Router::deliverDiscordDeletion(const RelayFields& relay) {
    // Only its validity matters here: when it cannot be read, every ID counts as unknown. The chat
    // to delete in comes from each copy's key.
    auto chatID = parseChatID(relay[2]);
    // A relay for one message has four fields; one with seven carries four keys. A bulk deletion
    // of a single message therefore also takes the single form.
    const bool bulk = relay.size() > 4;
    std::size_t unknown = 0;
    for (std::size_t i = 3; i < relay.size(); ++i) {
        auto found = chatID && parts_.Map ? parts_.Map->Lookup(relay[i]) : std::nullopt;
        // Deleting a copy in Discord does not delete the Telegram original it was made from.
        if (!found || found->AsCopy) {
            ++unknown;
            continue;
        }
        // In a bulk each message gets its own description for the log; substr(3) drops the "ds:"
        // prefix, so "ds:42" reads 42.
        const std::string what =
            bulk ? fmt::format("deletion of Discord message {}", relay[i].substr(3)) : relay[1];
        deleteTelegramCopies(what, found->Mapping);
    }
    if (unknown == 0)
        return;
    if (bulk)
        log::Logf("[Bridge] {}: {} of them skipped: not in the message map", relay[1], unknown);
    else
        log::Logf("[Bridge] {} skipped: it is not in the message map", relay[1]);
}

void Router::deleteTelegramCopies(const std::string& what, const MessageMapping& mapping) {
    std::size_t deleted = 0;
    for (const MappedCopy& copy : mapping.Copies) {
        // Chat and ID both come from the key, so a copy is deleted in the chat it was sent to even
        // if the configured chat has changed since.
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
    // Forgotten whether or not each deletion succeeded, so a repeated deletion finds nothing. The
    // map is known to exist, as the caller got this mapping from it.
    parts_.Map->Forget(mapping.Source);
}

} // namespace velmora
