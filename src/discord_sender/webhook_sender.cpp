#include "src/discord_sender/webhook_sender.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/discord/discord_inspect.h"
#include "platform/discord/discord_webhook.h"
#include "src/delivery/text_split.h"
#include "src/formatting/entities_to_markdown.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

constexpr std::size_t kUsernameLimit = 80; // code points

// What a post refused by the webhook can correct before it is made again.
enum Correction : std::int64_t { kRefusedName, kWebhookGone };

platform::AttemptFailure corrected(Correction cause) {
    platform::AttemptFailure failure;
    failure.What = platform::AttemptFailure::Corrected;
    failure.Code = cause;
    return failure;
}

// DiscordRest's errors read "HTTP <code> <reason>, <body>".
bool hasStatus(const Error& error, std::string_view code) {
    return error.Text().starts_with(fmt::format("HTTP {}", code));
}

std::string_view bodyOf(const Error& error) {
    std::string_view text = error.Text();
    const std::size_t comma = text.find(", ");
    return comma == std::string_view::npos ? std::string_view() : text.substr(comma + 2);
}

// Deleted in Discord (404 Unknown Webhook), or its token reset (401 Invalid Webhook Token).
bool webhookGone(const Error& error) {
    const auto code = platform::DecodeErrorCode(bodyOf(error));
    return (hasStatus(error, "404") && code == platform::kUnknownWebhook) ||
           (hasStatus(error, "401") && code == platform::kInvalidWebhookToken);
}

} // namespace

namespace {

// Discord refuses webhook names holding "discord" or "clyde" in any case: one letter of each
// becomes its Cyrillic look-alike ("o" U+043E, "e" U+0435, capitals U+041E, U+0415), so the name
// reads the same and is taken.
std::string withoutRefusedWords(std::string name) {
    struct Word {
        std::string_view Text;
        std::size_t Letter; // which letter is swapped
        std::string_view Small, Capital;
    };
    static constexpr Word kWords[] = {{"discord", 4, "\xD0\xBE", "\xD0\x9E"},
                                      {"clyde", 4, "\xD0\xB5", "\xD0\x95"}};
    for (const Word& word : kWords) {
        std::size_t at = 0;
        for (;;) {
            std::string lowered(name);
            for (char& c : lowered)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            at = lowered.find(word.Text, at);
            if (at == std::string::npos)
                break;
            const std::size_t letter = at + word.Letter;
            const bool capital = std::isupper(static_cast<unsigned char>(name[letter])) != 0;
            name.replace(letter, 1, capital ? word.Capital : word.Small);
            at = letter + 1;
        }
    }
    return name;
}

} // namespace

std::string webhookUsername(std::string_view label) {
    const std::string trimmed = withoutRefusedWords(text::TrimSpace(label));
    if (trimmed.empty())
        return std::string(kFallbackUsername);
    std::vector<std::string> pieces = SplitText(trimmed, kUsernameLimit, TextMeasure::CodePoints);
    if (pieces.empty() || text::TrimSpace(pieces.front()).empty())
        return std::string(kFallbackUsername);
    return pieces.front();
}

WebhookSender::WebhookSender(std::shared_ptr<platform::DiscordRest> discord,
                             const DiscordSender& bot, bool allowMentions, std::string avatarUrl)
    : discord_(std::move(discord)), bot_(bot), allowMentions_(allowMentions),
      avatarUrl_(std::move(avatarUrl)) {}

std::optional<platform::DiscordRest::Webhook> WebhookSender::current() const {
    std::lock_guard lock(mu_);
    return webhook_;
}

std::string WebhookSender::WebhookID() const {
    auto webhook = current();
    return webhook ? webhook->ID : std::string();
}

Error WebhookSender::Prepare(const std::string& channelID) {
    {
        std::lock_guard lock(mu_);
        channelID_ = channelID;
    }
    return find(channelID);
}

Error WebhookSender::find(const std::string& channelID) {
    auto me = discord_->Get("/users/@me");
    auto bot = me ? platform::DecodeDiscordUser(*me) : Result<platform::DiscordUser>(me.error());
    if (!bot)
        return Error::Fail("cannot read the bot's own user: " + bot.error().Text());
    const std::string path = "/channels/" + channelID + "/webhooks";
    auto listed = discord_->Get(path);
    auto webhooks = listed ? platform::DecodeWebhooks(*listed)
                           : Result<std::vector<platform::DiscordWebhook>>(listed.error());
    if (!webhooks)
        return Error::Fail("cannot list the channel's webhooks: " + webhooks.error().Text());
    platform::DiscordWebhook found;
    bool created = false;
    if (const auto* own = platform::FindOwnWebhook(*webhooks, bot->ID, kWebhookName)) {
        found = *own;
    } else {
        auto answer = discord_->Post(path, platform::EncodeCreateWebhook(kWebhookName));
        auto made = answer ? platform::DecodeWebhook(*answer)
                           : Result<platform::DiscordWebhook>(answer.error());
        if (!made)
            return Error::Fail("cannot create a webhook: " + made.error().Text());
        found = std::move(*made);
        created = true;
    }
    // Before anything could log a route that shows it.
    log::AddSecret(found.Token);
    log::Logf("[Discord] {} webhook {} ({}) of channel {}: Telegram messages are posted through it",
              created ? "created" : "found", found.ID, kWebhookName, channelID);
    std::lock_guard lock(mu_);
    webhook_ = platform::DiscordRest::Webhook{found.ID, found.Token};
    return {};
}

Error WebhookSender::postOnce(const platform::DiscordRest::Webhook& webhook,
                              const std::string& username, const std::string& text,
                              std::size_t headLength,
                              const std::vector<platform::DiscordFilePart>& parts,
                              bool* filesPosted, std::vector<std::string>* ids,
                              bool* usernameRefused, PieceProgress* progress,
                              std::optional<bool> markdown) {
    const std::string content = bot_.Redact(text);
    const std::size_t head = bot_.Redact(text.substr(0, headLength)).size();
    std::vector<std::string> pieces = bot_.Split(content, head, markdown);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!takePiece(progress)) {
            if (i == 0 && !parts.empty() && filesPosted)
                *filesPosted = true; // delivered before, with the files
            continue;
        }
        platform::WebhookMessage message;
        message.Content = std::move(pieces[i]);
        message.Username = bot_.Redact(username);
        message.AvatarUrl = avatarUrl_;
        message.SuppressMentions = !allowMentions_;
        const bool withFiles = i == 0 && !parts.empty();
        auto posted = withFiles ? discord_->ExecuteWebhookWithFiles(webhook, message, parts)
                                : discord_->ExecuteWebhook(webhook, message);
        if (!posted) {
            if (i == 0 && hasStatus(posted.error(), "400") &&
                platform::IsUsernameRefusal(bodyOf(posted.error())))
                *usernameRefused = true;
            return posted.error();
        }
        pieceAccepted(progress);
        if (withFiles && filesPosted)
            *filesPosted = true;
        if (ids)
            ids->push_back(std::move(*posted)); // empty when Discord did not name it
    }
    return {};
}

Error WebhookSender::Post(const std::string& username, const std::string& head,
                          const std::string& text, const std::vector<DownloadedFile>& files,
                          bool* filesPosted, std::vector<std::string>* ids, PieceProgress* progress,
                          std::optional<bool> markdown) {
    if (filesPosted)
        *filesPosted = false;
    std::vector<platform::UniqueFd> fds;
    std::vector<platform::DiscordFilePart> parts;
    if (Error error = bot_.OpenUploads(files, fds, parts))
        return error;
    auto rewind = [&]() -> Error {
        for (const auto& fd : fds) {
            if (::lseek(fd.Get(), 0, SEEK_SET) < 0)
                return Error::Fail(fmt::format("cannot rewind an upload to post it again: {}",
                                               std::strerror(errno)));
        }
        return {};
    };
    auto webhook = current();
    if (!webhook)
        return Error::Fail("no webhook to post through");

    // Which pieces went.
    std::vector<std::string> ownIds;
    std::vector<std::string>* posted = ids ? ids : &ownIds;
    const std::size_t postedBefore = posted->size();
    std::string name = webhookUsername(username);
    std::string body = text;
    std::size_t headLength = 0;
    const std::size_t mark = progress ? progress->Mark() : 0;
    // The repeats after a transient failure are DiscordRest's, for each request; this budget
    // decides only whether a post is made again once its refusal is corrected.
    platform::RepeatPolicy::Budget budget = corrections_.Start(platform::RepeatService::Discord);
    for (;;) {
        bool usernameRefused = false;
        if (progress)
            progress->Resume(mark); // posted again only when none of its pieces went
        Error error = postOnce(*webhook, name, body, headLength, parts, filesPosted, posted,
                               &usernameRefused, progress, markdown);
        if (!error)
            return {};
        if (usernameRefused && budget.Next(corrected(kRefusedName))) {
            log::Warnf("[Discord] webhook name {} refused by Discord ({}); posting as {} with the "
                       "text headed by the sender's name",
                       text::Quote(name), bodyOf(error), text::Quote(kFallbackUsername));
            name = std::string(kFallbackUsername);
            // In markdown the name is escaped, as in the bot's posts.
            const std::string shownHead =
                markdown.value_or(bot_.Markdown()) ? EscapeMarkdown(head) : head;
            body = shownHead + text;
            headLength = shownHead.size();
        } else if (webhookGone(error) && posted->size() == postedBefore &&
                   budget.Next(corrected(kWebhookGone))) {
            // Only before any piece went: a webhook made again never repeats one.
            std::string channelID;
            {
                std::lock_guard lock(mu_);
                channelID = channelID_;
            }
            log::Warnf("[Discord] the webhook is gone ({}); looking for it again", error.Text());
            if (Error lost = find(channelID))
                return Error::Fail(error.Text() + "; " + lost.Text());
            webhook = current();
        } else {
            return error;
        }
        if (Error rewound = rewind())
            return rewound;
    }
}

Error WebhookSender::EditMessage(const std::string& messageID, const std::string& content) {
    auto webhook = current();
    if (!webhook)
        return Error::Fail("no webhook to edit through");
    platform::WebhookMessage message;
    message.Content = bot_.Redact(content);
    message.SuppressMentions = !allowMentions_;
    return discord_->EditWebhookMessage(*webhook, messageID, message);
}

Error WebhookSender::DeleteMessage(const std::string& messageID) {
    auto webhook = current();
    if (!webhook)
        return Error::Fail("no webhook to delete through");
    bot_.Deletions()->Deleting(messageID);
    return discord_->DeleteWebhookMessage(*webhook, messageID);
}

namespace {

void noteMade(DiscordConversation* conversation, const std::vector<std::string>& ids) {
    if (conversation == nullptr)
        return;
    for (const std::string& id : ids)
        conversation->Made.push_back({id, DiscordVia::Webhook});
}

} // namespace

Error WebhookAuthor::SendToDiscord(const std::string& channelID, const std::string& text,
                                   std::size_t headLength, const std::string& nonce,
                                   DiscordConversation* conversation) {
    if (text.empty()) {
        const std::string bare = head();
        return bot_.SendToDiscord(channelID, bare, bare.size(), nonce, conversation);
    }
    (void)headLength;
    std::vector<std::string> ids;
    Error error = webhook_.Post(sender_, head(), text, {}, nullptr, &ids,
                                conversation ? conversation->Progress : nullptr,
                                conversation ? conversation->Markdown : std::nullopt);
    noteMade(conversation, ids);
    return error;
}

Error WebhookAuthor::SendFilesToDiscord(const std::string& channelID,
                                        const std::vector<DownloadedFile>& files,
                                        const std::string& content, std::size_t headLength,
                                        const std::string& nonce, bool* filesPosted,
                                        DiscordConversation* conversation) {
    (void)channelID, (void)headLength, (void)nonce;
    std::vector<std::string> ids;
    Error error = webhook_.Post(sender_, head(), content, files, filesPosted, &ids,
                                conversation ? conversation->Progress : nullptr,
                                conversation ? conversation->Markdown : std::nullopt);
    noteMade(conversation, ids);
    return error;
}

Error WebhookAuthor::EditDiscordPost(const std::string& channelID, const DiscordPost& post,
                                     const std::string& content) {
    if (post.Via == DiscordVia::Webhook)
        return webhook_.EditMessage(post.MessageID, content);
    return bot_.EditDiscordPost(channelID, post, content);
}

Error WebhookAuthor::DeleteDiscordPost(const std::string& channelID, const DiscordPost& post) {
    if (post.Via == DiscordVia::Webhook)
        return webhook_.DeleteMessage(post.MessageID);
    return bot_.DeleteDiscordPost(channelID, post);
}

} // namespace velmora
