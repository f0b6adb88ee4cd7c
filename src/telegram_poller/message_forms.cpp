#include "src/telegram_poller/message_forms.h"

#include "src/formatting/entities_to_markdown.h"

#include <fmt/core.h>

#include <initializer_list>
#include <string_view>

namespace velmora {
namespace {

// Lines joined with line feeds, the empty ones left out.
std::string joinLines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) {
        if (line.empty())
            continue;
        if (!out.empty())
            out += '\n';
        out += line;
    }
    return out;
}

std::string joinNames(std::string_view first, std::string_view last) {
    if (first.empty() || last.empty())
        return std::string(first.empty() ? last : first);
    return fmt::format("{} {}", first, last);
}

// Five decimals are about a metre, as close as a phone tells. A value that rounds to zero is
// written without a sign: "-0.00000" is no place a map knows better.
std::string coordinate(double value) {
    std::string text = fmt::format("{:.5f}", value);
    return text == "-0.00000" ? text.substr(1) : text;
}

std::string locationForm(const platform::telegramLocation& location) {
    const std::string lat = coordinate(location.Latitude);
    const std::string lon = coordinate(location.Longitude);
    return fmt::format("📍 {}, {}{}\nhttps://www.openstreetmap.org/?mlat={}&mlon={}#map=17/{}/{}",
                       lat, lon, location.LivePeriod ? " (live)" : "", lat, lon, lat, lon);
}

std::string pollForm(const platform::telegramPoll& poll) {
    std::string out = "📊 " + poll.Question;
    if (poll.Type == "quiz")
        out += " (quiz)";
    if (poll.AllowsMultipleAnswers)
        out += " (several answers)";
    for (const std::string& option : poll.Options)
        out += "\n• " + option;
    if (!poll.Explanation.empty())
        out += "\n" + poll.Explanation;
    return out;
}

std::string contactForm(const platform::telegramContact& contact) {
    const std::string name = joinNames(contact.FirstName, contact.LastName);
    if (name.empty())
        return contact.PhoneNumber.empty() ? "👤" : "👤 " + contact.PhoneNumber;
    return joinLines({"👤 " + name, contact.PhoneNumber});
}

// "[kind]", or "[kind: title]" when there is a title.
std::string named(std::string_view kind, std::string_view title) {
    return title.empty() ? fmt::format("[{}]", kind) : fmt::format("[{}: {}]", kind, title);
}

} // namespace

std::string telegramForm(const platform::telegramMessageForms& forms,
                         const platform::telegramSticker* sticker, bool videoNote,
                         CarriedFiles carried) {
    // A venue comes with its location set too.
    if (forms.Venue) {
        return joinLines(
            {forms.Venue->Title, forms.Venue->Address, locationForm(forms.Venue->Location)});
    }
    if (forms.Location)
        return locationForm(*forms.Location);
    if (forms.Contact)
        return contactForm(*forms.Contact);
    if (forms.Poll)
        return pollForm(*forms.Poll);
    if (forms.Dice)
        return fmt::format("{} {}", forms.Dice->Emoji.empty() ? "🎲" : forms.Dice->Emoji,
                           forms.Dice->Value);
    if (sticker && !carried.Sticker)
        return sticker->Emoji.empty() ? "[sticker]" : fmt::format("[sticker {}]", sticker->Emoji);
    if (videoNote && !carried.VideoNote)
        return "[video note]";
    if (forms.GameTitle)
        return named("game", *forms.GameTitle);
    if (forms.InvoiceTitle)
        return named("invoice", *forms.InvoiceTitle);
    if (forms.Giveaway)
        return "[giveaway]";
    if (forms.GiveawayWinners)
        return "[giveaway winners]";
    if (forms.Story)
        return "[story]";
    if (forms.PaidMedia)
        return "[paid media]";
    if (forms.ChecklistTitle)
        return named("checklist", *forms.ChecklistTitle);
    return {};
}

std::string forwardedFromLine(const std::optional<platform::telegramMessageOrigin>& origin) {
    if (!origin)
        return {};
    std::string name;
    if (origin->Type == "user" && origin->User)
        name = joinNames(origin->User->FirstName, origin->User->LastName);
    else if (origin->Type == "hidden_user")
        name = origin->SenderUserName;
    else if (origin->Type == "chat" || origin->Type == "channel")
        name = origin->ChatTitle;
    return name.empty() ? "↪ forwarded" : "↪ forwarded from " + name;
}

std::string telegramMessageText(const platform::telegramMessage& message, CarriedFiles carried,
                                bool markdown) {
    const std::string form =
        telegramForm(message.Forms, message.Sticker ? &*message.Sticker : nullptr,
                     message.VideoNote.has_value(), carried);
    const std::string head = joinLines({forwardedFromLine(message.Forms.ForwardOrigin), form});
    // A caption follows a form (paid media's); one with files the bridge carries is not relayed.
    const bool captioned = message.Text.empty() && !form.empty();
    const FormattedText body = captioned ? FormattedText{message.Caption, message.CaptionEntities}
                                         : FormattedText{message.Text, message.Entities};
    if (!markdown)
        return joinLines({head, body.Text});
    return joinLines({EscapeMarkdown(head), EntitiesToMarkdown(body)});
}

std::string repliedMessageText(const platform::telegramRepliedMessage& replied) {
    const std::string form =
        telegramForm(replied.Forms, replied.Sticker ? &*replied.Sticker : nullptr, false, {});
    return joinLines({form, replied.Text.empty() ? replied.Caption : replied.Text});
}

} // namespace velmora
