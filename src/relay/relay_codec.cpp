#include "src/relay/relay_codec.h"

#include "src/cache/message_cache.h"
#include "src/delivery/field_pack.h"

#include <charconv>
#include <map>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

// The kinds as this build writes them.
constexpr std::string_view kTelegramMessage = "telegram-message";
constexpr std::string_view kReactionNotice = "reaction-notice";
constexpr std::string_view kDuplicate = "duplicate";
constexpr std::string_view kTelegramEdit = "telegram-edit";
constexpr std::string_view kDiscordMessage = "discord-message";
constexpr std::string_view kDiscordEdit = "discord-edit";
constexpr std::string_view kDiscordDeletion = "discord-deletion";
constexpr std::string_view kTelegramReaction = "telegram-reaction";
constexpr std::string_view kDiscordReaction = "discord-reaction";

class Writer {
public:
    explicit Writer(std::string_view kind) { fields_.emplace_back(kind); }
    Writer& Add(std::string_view name, std::string value) {
        fields_.emplace_back(name);
        fields_.push_back(std::move(value));
        return *this;
    }
    // Left out when empty, so that a relay without it reads as one of an older build.
    Writer& Optional(std::string_view name, std::string value) {
        return value.empty() ? *this : Add(name, std::move(value));
    }
    Writer& Reply(const std::optional<ReplyQuote>& reply) {
        if (reply)
            Add("reply-key", reply->Key)
                .Add("reply-sender", reply->Sender)
                .Add("reply-text", reply->Text);
        return *this;
    }
    Writer& Media(const std::vector<MediaItem>& media) {
        for (const MediaItem& item : media)
            Add("media", packMediaItem(item));
        return *this;
    }
    Writer& Many(std::string_view name, const std::vector<std::string>& values) {
        for (const std::string& value : values)
            Add(name, value);
        return *this;
    }
    Writer& Urls(const std::vector<std::string>& urls) { return Many("url", urls); }
    std::string Packed() const { return packFields(fields_); }

private:
    std::vector<std::string> fields_;
};

// A row of this build: its fields by name, a name given more than once (media) in order.
class Reader {
public:
    explicit Reader(const std::vector<std::string>& fields) {
        for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
            fields_.emplace(fields[i], fields[i + 1]);
    }
    std::string Text(const std::string& name) const {
        auto found = fields_.find(name);
        return found == fields_.end() ? std::string() : found->second;
    }
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> all;
        for (auto [at, end] = fields_.equal_range(name); at != end; ++at)
            all.push_back(at->second);
        return all;
    }
    std::vector<MediaItem> Media() const {
        std::vector<MediaItem> media;
        for (const std::string& packed : All("media"))
            media.push_back(unpackMediaItem(packed));
        return media;
    }
    std::optional<ReplyQuote> Reply() const {
        if (!fields_.contains("reply-key"))
            return std::nullopt;
        return ReplyQuote{Text("reply-key"), Text("reply-sender"), Text("reply-text")};
    }
    std::optional<TelegramChatID> Chat() const { return TelegramChatID::Parse(Text("chat")); }

private:
    std::multimap<std::string, std::string> fields_;
};

std::optional<std::int64_t> integer(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<Relay> decodeNamed(const std::vector<std::string>& fields) {
    const std::string& kind = fields.front();
    const Reader row(fields);
    if (kind == kTelegramMessage) {
        return TelegramMessageRelay{row.Text("description"),
                                    row.Text("nonce"),
                                    row.Text("text"),
                                    row.Text("sender"),
                                    row.Media(),
                                    row.Text("source"),
                                    row.Reply(),
                                    row.All("member"),
                                    integer(row.Text("chat")).value_or(0)};
    }
    if (kind == kReactionNotice)
        return ReactionNoticeRelay{row.Text("description"), row.Text("nonce")};
    if (kind == kDuplicate) {
        auto chat = integer(row.Text("chat"));
        auto message = integer(row.Text("message"));
        if (!chat || !message)
            return std::nullopt;
        return DuplicateRelay{row.Text("description"),
                              row.Text("nonce"),
                              row.Text("text"),
                              row.Text("sender"),
                              row.Media(),
                              *chat,
                              *message,
                              row.Text("reaction")};
    }
    if (kind == kTelegramEdit) {
        return TelegramEditRelay{row.Text("description"), row.Text("nonce"),  row.Text("text"),
                                 row.Text("sender"),      row.Text("source"), row.Reply()};
    }
    if (kind == kDiscordReaction) {
        const std::string add = row.Text("add");
        if (add != "1" && add != "0")
            return std::nullopt;
        return DiscordReactionRelay{row.Text("description"), row.Text("channel"),
                                    row.Text("message"), row.Text("emoji"), add == "1"};
    }
    auto chat = row.Chat();
    if (!chat)
        return std::nullopt;
    if (kind == kTelegramReaction) {
        auto message = integer(row.Text("message"));
        if (!message)
            return std::nullopt;
        return TelegramReactionRelay{row.Text("description"), *chat, *message, row.Text("emoji")};
    }
    if (kind == kDiscordMessage) {
        return DiscordMessageRelay{row.Text("description"),
                                   *chat,
                                   row.Text("text"),
                                   row.Text("sender"),
                                   row.All("url"),
                                   row.Text("source"),
                                   row.Reply(),
                                   row.Text("channel")};
    }
    if (kind == kDiscordEdit) {
        return DiscordEditRelay{row.Text("description"),
                                *chat,
                                row.Text("text"),
                                row.Text("sender"),
                                row.All("url"),
                                row.Text("source"),
                                row.Reply(),
                                row.Text("channel")};
    }
    if (kind == kDiscordDeletion)
        return DiscordDeletionRelay{row.Text("description"), *chat, row.Text("source"),
                                    row.All("bulk")};
    return std::nullopt;
}

// The rows of earlier builds: fields by position, the kind a letter. "m" a Telegram message
// (description, nonce, text, sender, media...), "n" a notice (description, nonce), "d" a
// duplicate (description, nonce, text, sender, chat, message, reaction, media...), "t" a
// Discord message (description, chat, text, sender, URLs...); with the conversation features
// "M" and "E" a Telegram message and its edit (description, nonce, text, sender, source, reply
// key, sender and text, then media), "T" and "U" a Discord message and its edit (description,
// chat, text, sender, source, the reply, then URLs), "X" a deletion (description, chat, source).
std::optional<Relay> decodePositional(const std::vector<std::string>& f) {
    const std::string& kind = f.front();
    auto media = [&](std::size_t first) {
        std::vector<MediaItem> items;
        for (std::size_t i = first; i < f.size(); ++i)
            items.push_back(unpackMediaItem(f[i]));
        return items;
    };
    auto urls = [&](std::size_t first) {
        return std::vector<std::string>(f.begin() + static_cast<std::ptrdiff_t>(first), f.end());
    };
    // The reply at 6 to 8 (an empty key for none).
    auto reply = [&]() -> std::optional<ReplyQuote> {
        if (f[6].empty())
            return std::nullopt;
        return ReplyQuote{f[6], f[7], f[8]};
    };
    constexpr std::size_t kConversationFields = 9;
    if (kind == "m" && f.size() >= 5)
        return TelegramMessageRelay{f[1], f[2], f[3], f[4], media(5), "", std::nullopt};
    if (kind == "n" && f.size() >= 3)
        return ReactionNoticeRelay{f[1], f[2]};
    if (kind == "d" && f.size() >= 8) {
        auto chat = integer(f[5]);
        auto message = integer(f[6]);
        if (!chat || !message)
            return std::nullopt;
        return DuplicateRelay{f[1], f[2], f[3], f[4], media(8), *chat, *message, f[7]};
    }
    if (kind == "M" && f.size() >= kConversationFields)
        return TelegramMessageRelay{f[1], f[2],   f[3], f[4], media(kConversationFields),
                                    f[5], reply()};
    if (kind == "E" && f.size() >= kConversationFields)
        return TelegramEditRelay{f[1], f[2], f[3], f[4], f[5], reply()};
    if (kind != "t" && kind != "T" && kind != "U" && kind != "X")
        return std::nullopt;
    auto chat = f.size() >= 3 ? TelegramChatID::Parse(f[2]) : std::nullopt;
    if (!chat)
        return std::nullopt;
    if (kind == "t" && f.size() >= 5)
        return DiscordMessageRelay{f[1], *chat, f[3], f[4], urls(5), "", std::nullopt};
    if (kind == "T" && f.size() >= kConversationFields)
        return DiscordMessageRelay{f[1], *chat,  f[3], f[4], urls(kConversationFields),
                                   f[5], reply()};
    if (kind == "U" && f.size() >= kConversationFields)
        return DiscordEditRelay{f[1], *chat, f[3], f[4], urls(kConversationFields), f[5], reply()};
    if (kind == "X" && f.size() == 4)
        return DiscordDeletionRelay{f[1], *chat, f[3]};
    if (kind == "X" && f.size() > 4) // a bulk deletion: every source after the chat
        return DiscordDeletionRelay{f[1], *chat, "", {f.begin() + 3, f.end()}};
    return std::nullopt;
}

} // namespace

std::string encodeRelay(const Relay& relay) {
    return std::visit(
        [](const auto& r) {
            using Kind = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<Kind, TelegramMessageRelay>) {
                return Writer(kTelegramMessage)
                    .Add("description", r.Description)
                    .Add("nonce", r.Nonce)
                    .Add("text", r.Text)
                    .Add("sender", r.Sender)
                    .Add("source", r.Source)
                    .Reply(r.Reply)
                    .Media(r.Media)
                    .Many("member", r.Members)
                    .Optional("chat", r.ChatID == 0 ? "" : std::to_string(r.ChatID))
                    .Packed();
            } else if constexpr (std::is_same_v<Kind, ReactionNoticeRelay>) {
                return Writer(kReactionNotice)
                    .Add("description", r.Description)
                    .Add("nonce", r.Nonce)
                    .Packed();
            } else if constexpr (std::is_same_v<Kind, DuplicateRelay>) {
                return Writer(kDuplicate)
                    .Add("description", r.Description)
                    .Add("nonce", r.Nonce)
                    .Add("text", r.Text)
                    .Add("sender", r.Sender)
                    .Add("chat", std::to_string(r.ChatID))
                    .Add("message", std::to_string(r.MessageID))
                    .Add("reaction", r.Reaction)
                    .Media(r.Media)
                    .Packed();
            } else if constexpr (std::is_same_v<Kind, TelegramEditRelay>) {
                return Writer(kTelegramEdit)
                    .Add("description", r.Description)
                    .Add("nonce", r.Nonce)
                    .Add("text", r.Text)
                    .Add("sender", r.Sender)
                    .Add("source", r.Source)
                    .Reply(r.Reply)
                    .Packed();
            } else if constexpr (std::is_same_v<Kind, TelegramReactionRelay>) {
                return Writer(kTelegramReaction)
                    .Add("description", r.Description)
                    .Add("chat", r.Chat.Text())
                    .Add("message", std::to_string(r.MessageID))
                    .Add("emoji", r.Emoji)
                    .Packed();
            } else if constexpr (std::is_same_v<Kind, DiscordReactionRelay>) {
                return Writer(kDiscordReaction)
                    .Add("description", r.Description)
                    .Add("channel", r.ChannelID)
                    .Add("message", r.MessageID)
                    .Add("emoji", r.Emoji)
                    .Add("add", r.Add ? "1" : "0")
                    .Packed();
            } else if constexpr (std::is_same_v<Kind, DiscordDeletionRelay>) {
                return Writer(kDiscordDeletion)
                    .Add("description", r.Description)
                    .Add("chat", r.Chat.Text())
                    .Add("source", r.Source)
                    .Many("bulk", r.Bulk)
                    .Packed();
            } else {
                constexpr bool edit = std::is_same_v<Kind, DiscordEditRelay>;
                return Writer(edit ? kDiscordEdit : kDiscordMessage)
                    .Add("description", r.Description)
                    .Add("chat", r.Chat.Text())
                    .Add("text", r.Text)
                    .Add("sender", r.Sender)
                    .Add("source", r.Source)
                    .Reply(r.Reply)
                    .Urls(r.Media)
                    .Optional("channel", r.Channel)
                    .Packed();
            }
        },
        relay);
}

std::optional<Relay> decodeRelay(std::string_view payload) {
    auto fields = unpackFields(payload);
    if (!fields || fields->empty())
        return std::nullopt;
    // A letter names a kind of the rows by position.
    if (fields->front().size() == 1)
        return decodePositional(*fields);
    // A kind, then pairs of name and value.
    if (fields->size() % 2 == 0)
        return std::nullopt;
    return decodeNamed(*fields);
}

} // namespace velmora
