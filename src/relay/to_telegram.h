#pragma once

#include "platform/metrics/metrics.h"
#include "src/delivery/piece_progress.h"
#include "src/delivery/ports.h"
#include "src/delivery/prepared_media.h"
#include "src/delivery/telegram_chat_id.h"
#include "src/formatting/formatted_text.h"
#include "src/message_map/message_map.h"
#include "src/relay/outcomes.h"
#include "src/relay/relay.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ToTelegramParts {
    MediaFetching& Media;
    TelegramSending& Telegram;
    platform::Metrics& Metrics;
    MessageMap* Map = nullptr; // set while RELAY_EDITS, RELAY_REPLIES or RELAY_REACTIONS is on
};

struct ToTelegramConfig {
    std::optional<TelegramChatID> Chat; // where a reply's original may be answered
    // RELAY_FORMATTING: the markdown of Discord texts goes as Telegram entities.
    bool Formatting = false;
    std::string Label = kTelegramChatDestination; // the metrics' label
};

// Delivers the relays bound for the Telegram chat, in two stages as ToDiscord: Prepare fetches
// a relay's files ahead of its turn, Deliver sends it at its turn. Files go all or none: when
// one cannot be fetched or uploaded (and none went), the text goes with the links instead.
// Safe for concurrent use.
class ToTelegram {
public:
    ToTelegram(ToTelegramParts parts, ToTelegramConfig config);

    // Each URL fetched, in order, until one fails: that one carries the reason, those after it
    // are not fetched. Never throws.
    PreparedMedia Prepare(const std::vector<std::string>& urls);

    // progress: the pieces delivered before are skipped, each accepted recorded.
    void Deliver(const DiscordMessageRelay& relay, PreparedMedia media, PieceProgress* progress);
    void Deliver(const DiscordEditRelay& relay);
    void Deliver(const DiscordDeletionRelay& relay);
    void Deliver(const TelegramReactionRelay& relay);

    // A Discord message to the chat now, with its prepared files. conversation: the reply, the
    // messages made and the progress; quote: a line put before the "[DS] " prefix.
    void Send(TelegramChatID chat, const std::string& text, const std::string& sender,
              const std::vector<std::string>& urls, PreparedMedia media,
              TelegramConversation* conversation = nullptr, const std::string& quote = {});

private:
    // A caption too long for a file, sent first as a text of its own: whether it went (or may
    // have), the refusal logged otherwise.
    bool sendTextFirst(std::int64_t chatID, const FormattedText& caption, std::size_t headLength,
                       const std::string& sender, TelegramConversation* conversation);
    // An edit of a message relayed as a file with its caption: the caption edited.
    void editCaption(const DiscordEditRelay& relay, const TelegramPost& post,
                     const FormattedText& formatted, std::size_t headLength,
                     MessageMapping mapping);
    // Deletes the Telegram copies of one relayed message, a line saying how many went.
    void deleteCopies(const std::string& what, const MessageMapping& mapping);

    ToTelegramParts parts_;
    const ToTelegramConfig config_;
};

} // namespace velmora
