#include "platform/discord/gateway/message_forms_payload.h"

#include "platform/base/text.h"
#include "platform/discord/discord_limits.h"

#include <algorithm>
#include <limits>

namespace velmora::platform {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxStickerName = 30;
constexpr std::size_t kMaxTitle = 256;
constexpr std::size_t kMaxDescription = 4096;
constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kMaxQuestion = 300;
constexpr std::size_t kMaxAnswer = 55;

const json::object* objectAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

const json::array* arrayAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_array() : nullptr;
}

// The string at key, empty when absent, null or not a string.
std::string textAt(const json::object& object, std::string_view key, std::size_t limit) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string())
        return {};
    std::string text(value->get_string());
    (void)CutToCharacters(text, limit);
    return text;
}

std::string lineAt(const json::object& object, std::string_view key, std::size_t limit) {
    return text::TrimSpace(text::NameAsOneLine(textAt(object, key, limit)));
}

std::optional<std::int64_t> integerAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value && value->is_int64())
        return value->get_int64();
    if (value && value->is_uint64() &&
        value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->get_uint64());
    return std::nullopt;
}

bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An address as sent, or nothing: one that is too long or holds white space or a control
// character would not be a link on the other side.
std::string urlAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string())
        return {};
    const json::string& url = value->get_string();
    const bool usable =
        !url.empty() && url.size() <= kMaxUrl && std::none_of(url.begin(), url.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        });
    return usable ? std::string(url) : std::string();
}

std::optional<DiscordSticker> decodeSticker(const json::value& entry) {
    const json::object* item = entry.if_object();
    if (!item)
        return std::nullopt;
    DiscordSticker sticker;
    // Its id goes into an address path: digits or nothing.
    if (std::string id = textAt(*item, "id", kMaxUrl); digits(id))
        sticker.ID = std::move(id);
    sticker.Name = lineAt(*item, "name", kMaxStickerName);
    if (const auto format = integerAt(*item, "format_type"); format && *format >= 1 && *format <= 4)
        sticker.Kind = static_cast<DiscordSticker::Format>(*format);
    if (sticker.ID.empty() && sticker.Name.empty())
        return std::nullopt;
    return sticker;
}

std::optional<DiscordEmbed> decodeEmbed(const json::value& entry) {
    const json::object* item = entry.if_object();
    if (!item)
        return std::nullopt;
    DiscordEmbed embed;
    embed.Title = lineAt(*item, "title", kMaxTitle);
    embed.Description = textAt(*item, "description", kMaxDescription);
    embed.Url = urlAt(*item, "url");
    for (std::string_view media : {"image", "thumbnail", "video"}) {
        if (const json::object* part = objectAt(*item, media); part && embed.ImageUrl.empty())
            embed.ImageUrl = urlAt(*part, "url");
    }
    if (embed.Title.empty() && embed.Description.empty() && embed.Url.empty() &&
        embed.ImageUrl.empty())
        return std::nullopt;
    return embed;
}

// A poll's text: its emoji before it (a custom one by its name).
std::string pollMediaText(const json::object& media, std::size_t limit) {
    std::string text = lineAt(media, "text", limit);
    const json::object* emoji = objectAt(media, "emoji");
    if (!emoji)
        return text;
    std::string name = lineAt(*emoji, "name", kMaxAnswer);
    if (name.empty())
        return text;
    const json::value* id = emoji->if_contains("id");
    if (id && id->is_string())
        name = ":" + name + ":";
    return text.empty() ? name : name + " " + text;
}

std::optional<DiscordPoll> decodePoll(const json::object& item) {
    DiscordPoll poll;
    if (const json::object* question = objectAt(item, "question"))
        poll.Question = pollMediaText(*question, kMaxQuestion);
    if (const json::array* answers = arrayAt(item, "answers")) {
        for (const json::value& entry : *answers) {
            if (poll.Answers.size() == kMaxPollAnswers)
                break;
            const json::object* answer = entry.if_object();
            const json::object* media = answer ? objectAt(*answer, "poll_media") : nullptr;
            std::string text = media ? pollMediaText(*media, kMaxAnswer) : std::string();
            if (!text.empty())
                poll.Answers.push_back(std::move(text));
        }
    }
    if (const json::value* multiple = item.if_contains("allow_multiselect");
        multiple && multiple->is_bool())
        poll.Multiselect = multiple->get_bool();
    if (poll.Question.empty() && poll.Answers.empty())
        return std::nullopt;
    return poll;
}

} // namespace

void DecodeMessageForms(const json::object& message, DiscordMessageRecord& out) {
    if (const auto type = integerAt(message, "type");
        type && *type >= 0 && *type <= std::numeric_limits<int>::max())
        out.Type = static_cast<int>(*type);
    if (const json::array* stickers = arrayAt(message, "sticker_items")) {
        for (const json::value& entry : *stickers) {
            if (out.Stickers.size() == kMaxStickers)
                break;
            if (auto sticker = decodeSticker(entry))
                out.Stickers.push_back(std::move(*sticker));
        }
    }
    if (const json::array* embeds = arrayAt(message, "embeds")) {
        for (const json::value& entry : *embeds) {
            if (out.Embeds.size() == kMaxEmbeds)
                break;
            if (auto embed = decodeEmbed(entry))
                out.Embeds.push_back(std::move(*embed));
        }
    }
    if (const json::object* poll = objectAt(message, "poll"))
        out.Poll = decodePoll(*poll);
}

} // namespace velmora::platform
