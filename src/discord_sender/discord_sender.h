#pragma once

#include "platform/discord/discord_rest.h"
#include "src/delivery/own_deletions.h"
#include "src/delivery/ports.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Posts to Discord: texts split to Discord's length, and files with the first piece. Telegram
// file URLs and names carry the bot token, so everything posted has the token replaced by the
// redaction mark first. The repeats are the REST client's (the nonce makes them safe). Safe for
// concurrent use.
class DiscordSender : public DiscordPosting {
public:
    static constexpr std::size_t kTextLimit = 2000; // code points
    static constexpr std::size_t kMaxPieces = 10;

    // markdown (RELAY_FORMATTING): the texts are Discord markdown, cut by SplitMarkdown so that
    // no piece breaks a marker.
    DiscordSender(std::shared_ptr<platform::DiscordRest> discord, std::string telegramToken,
                  bool allowMentions, bool markdown = false);

    using DiscordPosting::SendFilesToDiscord;
    using DiscordPosting::SendToDiscord;

    // One create-message request per piece of at most kTextLimit, in order; content left out
    // when empty. Stops at the first piece refused. nonce: the first piece's (pieceNonce() the
    // others'), empty for fresh ones. conversation: see DiscordPosting.
    Error SendToDiscord(const std::string& channelID, const std::string& text,
                        std::size_t headLength, const std::string& nonce,
                        DiscordConversation* conversation) override;
    Error SendToDiscord(const std::string& channelID, const std::string& text) {
        return SendToDiscord(channelID, text, 0, {}, nullptr);
    }
    // One post carrying every file and the first piece of content; further pieces follow as
    // posts of their own. filesPosted tells whether the post with the files was created.
    Error SendFilesToDiscord(const std::string& channelID, const std::vector<DownloadedFile>& files,
                             const std::string& content, std::size_t headLength,
                             const std::string& nonce, bool* filesPosted,
                             DiscordConversation* conversation) override;
    // Posts made by the bot go through the channel's routes. A webhook's posts need the
    // webhook's own routes, which this sender does not hold: those fail with a note saying so.
    Error EditDiscordPost(const std::string& channelID, const DiscordPost& post,
                          const std::string& content) override;
    Error DeleteDiscordPost(const std::string& channelID, const DiscordPost& post) override;
    Error ReactOnDiscord(const std::string& channelID, const std::string& messageID,
                         const std::string& emoji, bool add) override;
    // The posts this sender (and the webhook's, through it) deleted, whose gateway echoes the
    // listener leaves out.
    const std::shared_ptr<OwnDeletions>& Deletions() const { return deletions_; }
    // content's pieces as every post to Discord is cut: SplitText, or SplitMarkdown for markdown;
    // the first head bytes are not cut.
    // markdown: the text's form when it is not this sender's own (a route's formatting).
    std::vector<std::string> Split(const std::string& content, std::size_t head,
                                   std::optional<bool> markdown = std::nullopt) const;
    // Whether the texts are markdown (RELAY_FORMATTING).
    bool Markdown() const { return markdown_; }
    // text with every occurrence of the Telegram token replaced by the redaction mark.
    std::string Redact(const std::string& text) const;
    // Opens every file before anything is sent, so that a post never goes with some of them;
    // the descriptors (in fds) close whatever happens. Names are redacted: one taken from a
    // Telegram file URL could hold the bot token.
    Error OpenUploads(const std::vector<DownloadedFile>& files,
                      std::vector<platform::UniqueFd>& fds,
                      std::vector<platform::DiscordFilePart>& parts) const;

private:
    const std::shared_ptr<platform::DiscordRest> discord_;
    const std::string telegramToken_;
    const bool allowMentions_;
    const bool markdown_;
    const std::shared_ptr<OwnDeletions> deletions_ = std::make_shared<OwnDeletions>();
};

} // namespace velmora
