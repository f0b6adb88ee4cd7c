#include "src/discord_listener/discord_forms.h"

#include "src/formatting/entities_to_markdown.h"

#include <fmt/core.h>

#include <algorithm>

namespace velmora {
namespace {

using platform::DiscordSticker;

// The types people write: a message, a reply, and a bot's answers to commands.
bool writtenByPeople(int type) {
    return type == 0 || type == 19 || type == 20 || type == 23;
}

// Discord may give a preview's address with a slash the content did not have.
bool contentHolds(const std::string& content, std::string url) {
    if (url.empty())
        return false;
    if (content.find(url) != std::string::npos)
        return true;
    if (url.back() == '/')
        url.pop_back();
    return !url.empty() && content.find(url) != std::string::npos;
}

// Where a sticker's picture is: none for a Lottie one (an animation no chat shows as a file) or
// one of a format not known here.
std::string stickerPicture(const DiscordSticker& sticker, const DiscordFormsOptions& options) {
    if (!options.Stickers || sticker.ID.empty() || !sticker.Kind ||
        *sticker.Kind == DiscordSticker::Format::Lottie)
        return {};
    const bool gif = *sticker.Kind == DiscordSticker::Format::Gif;
    return fmt::format("{}/stickers/{}.{}", options.MediaUrl, sticker.ID, gif ? "gif" : "png");
}

class Lines {
public:
    explicit Lines(bool formatting) : formatting_(formatting) {}
    // A line shown as it is written.
    void Plain(std::string_view line) { Markdown(formatting_ ? EscapeMarkdown(line) : line); }
    // A line (or several) in Discord's markdown.
    void Markdown(std::string_view text) {
        if (text.empty())
            return;
        if (!text_.empty())
            text_ += '\n';
        text_ += text;
    }
    std::string Escaped(std::string_view text) const {
        return formatting_ ? EscapeMarkdown(text) : std::string(text);
    }
    std::string Take() { return std::move(text_); }

private:
    const bool formatting_;
    std::string text_;
};

void showOne(const platform::DiscordMessageRecord& message, const DiscordFormsOptions& options,
             Lines& lines, std::vector<std::string>& media) {
    for (const std::string& url : message.AttachmentUrls) {
        if (!url.empty())
            media.push_back(url);
    }
    for (const DiscordSticker& sticker : message.Stickers) {
        if (std::string picture = stickerPicture(sticker, options); !picture.empty())
            media.push_back(std::move(picture));
        else
            lines.Markdown(sticker.Name.empty() ? "[sticker]"
                                                : "[sticker: " + lines.Escaped(sticker.Name) + "]");
    }
    if (const auto& poll = message.Poll) {
        lines.Markdown(poll->Question.empty() ? "📊" : "📊 " + lines.Escaped(poll->Question));
        for (const std::string& answer : poll->Answers)
            lines.Markdown("• " + lines.Escaped(answer));
        if (poll->Multiselect)
            lines.Markdown("(several answers)");
    }
    lines.Markdown(message.Content);
    for (const platform::DiscordEmbed& embed : message.Embeds) {
        // A link's preview says again what the content links to.
        if (contentHolds(message.Content, embed.Url) ||
            (embed.Url.empty() && contentHolds(message.Content, embed.ImageUrl)))
            continue;
        lines.Plain(embed.Title);
        lines.Markdown(embed.Description);
        lines.Plain(embed.Url);
        if (embed.Title.empty() && embed.Description.empty() && embed.Url.empty())
            lines.Plain(embed.ImageUrl);
    }
}

} // namespace

DiscordShown discordShown(const platform::DiscordMessageRecord& message,
                          const DiscordFormsOptions& options) {
    DiscordShown shown;
    if (!writtenByPeople(message.Type))
        return shown;
    Lines lines(options.Formatting);
    std::vector<std::string> forwarded;
    for (const platform::DiscordMessageRecord& snapshot : message.Snapshots) {
        lines.Markdown("↪ forwarded");
        showOne(snapshot, options, lines, forwarded);
    }
    showOne(message, options, lines, shown.Media);
    shown.Media.insert(shown.Media.end(), forwarded.begin(), forwarded.end());
    shown.Text = lines.Take();
    return shown;
}

std::optional<std::string> discordNotShown(const platform::DiscordMessageRecord& message) {
    if (!writtenByPeople(message.Type))
        return fmt::format("a notice of Discord's own (message type {})", message.Type);
    const DiscordShown shown = discordShown(message, {});
    if (shown.Text.empty() && shown.Media.empty())
        return std::string("it has nothing to show");
    return std::nullopt;
}

} // namespace velmora
