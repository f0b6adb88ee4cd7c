#pragma once

#include "platform/metrics/metrics.h"
#include "src/delivery/piece_progress.h"
#include "src/delivery/ports.h"
#include "src/delivery/prepared_media.h"
#include "src/delivery/telegram_chat_id.h"
#include "src/discord_sender/webhook_sender.h"
#include "src/message_map/message_map.h"
#include "src/relay/outcomes.h"
#include "src/relay/relay.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ToDiscordParts {
    MediaFetching& Media;
    DiscordPosting& Discord;   // the bot
    TelegramSending& Telegram; // for the links of Telegram files
    platform::Metrics& Metrics;
    // Set (DISCORD_WEBHOOK): Telegram messages go to the main channel through it, under their
    // senders' names; notices and re-posts stay the bot's.
    WebhookSender* Webhook = nullptr;
    // Set while RELAY_EDITS, RELAY_REPLIES or RELAY_REACTIONS is on: what each relayed message
    // became.
    MessageMap* Map = nullptr;
};

struct ToDiscordConfig {
    std::string MainChannel;
    std::string ReactionChannel;
    std::optional<TelegramChatID> Chat; // where a reply's original may be answered
    // RELAY_FORMATTING: the texts are Discord markdown, so the head and the notes are escaped.
    bool Markdown = false;
    // False: a reply to a message the bridge made in the chat may answer one of another channel,
    // so it quotes (see replyTarget).
    bool AnswerCopies = true;
    // How the log names the two channels.
    std::string MainName = "main Discord channel";
    std::string ReactionName = "reaction Discord channel";
    std::string RepostedTo = "reaction channel";
    // The metrics' labels of the two channels' posts.
    std::string MainLabel = kMainChannelDestination;
    std::string ReactionLabel = kReactionChannelDestination;
};

// Delivers the relays bound for a Discord channel, in two stages: Prepare fetches a relay's
// files ahead of its turn, Deliver posts it at its turn with what was prepared. A file that
// cannot be carried is named in the text instead (a Telegram link would carry the bot token,
// so it is never posted). Stateless between calls apart from the map; safe for concurrent use.
class ToDiscord {
public:
    ToDiscord(ToDiscordParts parts, ToDiscordConfig config);

    // Each item's Telegram link (getFile) asked for, then its file fetched; an item too large
    // for Discord by the size Telegram gave is neither linked nor fetched. Never throws.
    PreparedMedia Prepare(const std::vector<MediaItem>& media);
    // What Prepare fetches of them: how many files, and their known sizes' sum.
    struct Expected {
        std::size_t Files = 0;
        std::uint64_t Bytes = 0;
    };
    Expected Expect(const std::vector<MediaItem>& media) const;

    // progress: the pieces delivered before are skipped, each accepted recorded.
    void Deliver(const TelegramMessageRelay& relay, PreparedMedia media, PieceProgress* progress);
    void Deliver(const ReactionNoticeRelay& relay, PieceProgress* progress);
    void Deliver(const DuplicateRelay& relay, PreparedMedia media, PieceProgress* progress);
    void Deliver(const TelegramEditRelay& relay);
    void Deliver(const DiscordReactionRelay& relay);

    // How a Telegram message went to a Discord channel.
    struct Outcome {
        Error Failure;     // the post could not be made (logged by the caller)
        std::string Named; // set when the post went without (some of) its files, naming why
    };
    // The post with its prepared files, now. author: who posts it, without the "[TG] name: "
    // head (the webhook); the bot, with the head, when null. conversation: the reply, the posts
    // made and the progress; quote: a line put before the "[TG] " prefix.
    Outcome Post(const std::string& channelID, const std::string& sender, const std::string& text,
                 PreparedMedia media, const std::string& nonce, DiscordPosting* author = nullptr,
                 DiscordConversation* conversation = nullptr, const std::string& quote = {});

private:
    ToDiscordParts parts_;
    const ToDiscordConfig config_;
};

} // namespace velmora
