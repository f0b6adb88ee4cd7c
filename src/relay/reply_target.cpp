#include "src/relay/reply_target.h"

#include <charconv>

namespace velmora {

std::string_view messageKeyOf(std::string_view key) {
    return key.substr(0, key.find(kMapKeyDestination));
}

std::optional<std::pair<std::int64_t, std::int64_t>> telegramIDs(std::string_view key) {
    key = messageKeyOf(key);
    if (!key.starts_with("tg:"))
        return std::nullopt;
    key.remove_prefix(3);
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::int64_t chat = 0;
    std::int64_t id = 0;
    auto [chatEnd, chatError] = std::from_chars(key.data(), key.data() + colon, chat);
    auto [idEnd, idError] = std::from_chars(key.data() + colon + 1, key.data() + key.size(), id);
    if (chatError != std::errc() || idError != std::errc() || chatEnd != key.data() + colon ||
        idEnd != key.data() + key.size())
        return std::nullopt;
    return std::pair{chat, id};
}

std::string discordID(std::string_view key) {
    key = messageKeyOf(key);
    return key.starts_with("ds:") ? std::string(key.substr(3)) : std::string();
}

std::vector<MappedCopy> discordCopies(const std::vector<DiscordPost>& posts) {
    std::vector<MappedCopy> copies;
    for (const DiscordPost& post : posts) {
        if (!post.MessageID.empty())
            copies.push_back({discordMessageKey(post.MessageID), static_cast<char>(post.Via)});
    }
    return copies;
}

std::vector<MappedCopy> telegramCopies(std::int64_t chatID, const std::vector<TelegramPost>& made) {
    std::vector<MappedCopy> copies;
    for (const TelegramPost& post : made) {
        if (post.MessageID != 0)
            copies.push_back(
                {telegramMessageKey(chatID, post.MessageID), static_cast<char>(post.Part)});
    }
    return copies;
}

ReplyTarget replyTarget(const std::optional<ReplyQuote>& reply, const MessageMap* map,
                        const std::optional<TelegramChatID>& chat, bool towardsDiscord,
                        bool answerable, bool answerCopies) {
    ReplyTarget target;
    if (!reply || reply->Key.empty())
        return target;
    auto found = map ? map->Lookup(reply->Key) : std::nullopt;
    // Not relayed to this destination from here: perhaps a copy the bridge made here.
    if (!found && map && messageKeyOf(reply->Key).size() != reply->Key.size())
        found = map->Lookup(std::string(messageKeyOf(reply->Key)));
    if (found && answerable && (answerCopies || !found->AsCopy)) {
        // The original's copy on the other side, or, for a copy made here, its original there.
        std::vector<std::string> there;
        if (found->AsCopy) {
            there.push_back(found->Mapping.Source);
        } else {
            for (const MappedCopy& copy : found->Mapping.Copies)
                there.push_back(copy.Key);
        }
        for (const std::string& candidate : there) {
            if (towardsDiscord && !discordID(candidate).empty()) {
                target.Discord = discordID(candidate);
                return target;
            }
            auto ids = telegramIDs(candidate);
            // Only a message of the configured chat can be answered there.
            if (!towardsDiscord && ids && chat && chat->Value() == ids->first) {
                target.Telegram = ids->second;
                return target;
            }
        }
    }
    // The reply's own payload names the original; the map's record when it does not (a
    // Discord original deleted meanwhile comes as null).
    if (found && reply->Sender.empty() && reply->Text.empty()) {
        target.Head = "> " + found->Mapping.Sender + ": " + found->Mapping.Quote + "\n";
        return target;
    }
    target.Head = "> " + reply->Sender + ": " + quoteStart(reply->Text) + "\n";
    return target;
}

} // namespace velmora
