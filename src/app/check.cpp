#include "src/app/check.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/discord/discord_inspect.h"
#include "platform/discord/discord_permissions.h"
#include "platform/discord/discord_rest.h"
#include "platform/http/http_client.h"
#include "platform/state/state_inspect.h"
#include "platform/telegram/telegram_client.h"
#include "platform/telegram/telegram_inspect.h"
#include "src/app/route_settings.h"
#include "src/delivery/route_table.h"
#include "src/delivery/telegram_chat_id.h"
#include "src/discord_sender/webhook_sender.h"
#include "src/relay/emoji.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {
namespace {

constexpr std::pair<std::uint64_t, std::string_view> kNeededInChannel[] = {
    {platform::kPermissionViewChannel, "View Channel"},
    {platform::kPermissionSendMessages, "Send Messages"},
    {platform::kPermissionAttachFiles, "Attach Files"},
    {platform::kPermissionReadMessageHistory, "Read Message History"},
};

// Collects the outcome; every line goes to standard output at once, tokens redacted.
class Report {
public:
    void Ok(std::string_view text) { line("ok  ", text); }
    void Fail(std::string_view text) {
        ++failures_;
        line("FAIL", text);
    }
    void Note(std::string_view text) { line("note", text); }
    void Skip(std::string_view text) { line("skip", text); }

    int Finish() {
        if (failures_ == 0) {
            print("All checks passed.\n");
            return 0;
        }
        print(fmt::format("{} check{} failed.\n", failures_, failures_ == 1 ? "" : "s"));
        return 1;
    }

private:
    void line(std::string_view mark, std::string_view text) {
        print(fmt::format("{}  {}\n", mark, text));
    }
    static void print(const std::string& text) {
        std::string out = log::Redact(text);
        for (std::size_t at = 0; at < out.size();) {
            ssize_t n = ::write(STDOUT_FILENO, out.data() + at, out.size() - at);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
    }

    int failures_ = 0;
};

// How the lines name what they check: the settings of the one pair, or a route ("route
// -1001<>2001: chat -1001: ...", every line of a route starting with the route).
struct Subject {
    std::string Prefix;                      // "" or "route -1001<>2001: "
    std::string Chat = "TELEGRAM_CHAT_ID";   // then the chat's ID
    std::string Edits = "RELAY_EDITS";       // the switch for deletions
    std::string Webhook = "DISCORD_WEBHOOK"; // the switch for the webhook
    std::string WebhookOff = "DISCORD_WEBHOOK=false";
    std::string ServerChannel = "name a server channel in DISCORD_CHANNEL_ID";

    static Subject Of(const Route& route) {
        return {.Prefix = "route " + routePair(route) + ": ",
                .Chat = "chat",
                .Edits = "edits",
                .Webhook = "webhook",
                .WebhookOff = "webhook=off",
                .ServerChannel = "route a server channel instead"};
    }
    // A sentence after the prefix: "The bot ..." alone, "route ...: the bot ..." after it.
    std::string Sentence(std::string_view text) const {
        std::string out(text);
        if (!Prefix.empty() && !out.empty())
            out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
        return Prefix + out;
    }
};

// What a route or the one pair asks of a chat: whether messages come from it (reaction updates
// then need an administrator) and whether deletions reach it.
struct ChatNeeds {
    bool Source = true;
    bool Deletions = false;
};

class Checker {
public:
    Checker(const Getenv& getenv, Report& report) : getenv_(getenv), report_(report) {}

    void Run(const ServiceSettings& settings, const std::string& telegramToken,
             const std::string& discordToken);

private:
    std::string setting(const char* name) const { return text::TrimSpace(getenv_(name)); }

    void checkTelegram(platform::TelegramClient& telegram);
    void checkState(const std::string& path);
    void checkTelegramChat(platform::TelegramClient& telegram,
                           const platform::TelegramBotInfo& bot);
    void checkChat(platform::TelegramClient& telegram, const platform::TelegramBotInfo& bot,
                   const Subject& subject, const std::string& id, ChatNeeds needs);
    void checkDiscord(platform::DiscordRest& discord);
    void checkChannel(platform::DiscordRest& discord, const char* variable,
                      const platform::DiscordUser& bot);
    // name: "DISCORD_CHANNEL_ID" or a route's "channel" or "reactions"; webhook: whether posts
    // go through a webhook there.
    void checkChannelID(platform::DiscordRest& discord, const Subject& subject,
                        const std::string& name, const std::string& id, bool webhook,
                        const platform::DiscordUser& bot);
    void checkRouteChannels(platform::DiscordRest& discord, const Route& route,
                            const platform::DiscordUser& bot);
    void checkTrigger(const std::string& configured);
    // A route's own trigger, compared as the global one is.
    void checkRouteTriggers(const std::string& global);
    // permissions: the bot's in the channel; none for a direct-message channel.
    void checkWebhookRight(const Subject& subject, const std::string& id, const std::string& where,
                           std::optional<std::uint64_t> permissions);
    // With RELAY_EDITS: whether the bot may delete the copies of deleted Discord messages
    // whatever their age.
    void checkDeleteRight(const Subject& subject, const std::string& chatID,
                          const std::string& status, const std::string& member,
                          const std::string& title, const platform::TelegramBotInfo& bot);
    bool relayEdits_ = false;
    // ROUTES or ROUTES_FILE: each route is checked in place of the one pair's settings.
    const RouteTable* routes_ = nullptr;

    const Getenv& getenv_;
    Report& report_;
    bool webhook_ = false; // DISCORD_WEBHOOK
};

// Why a service answered no: it could not be reached at all (resolution, connection, TLS, a
// time-out: nothing about the token is known), it refused the token, or it answered otherwise.
enum class Refusal { Unreachable, Token, Other };

struct Failed {
    Refusal Why;
    Error What;
};

// The envelope's result; or the transport error (unreachable), or the service's answer: 401 and
// 404 are a token the Bot API refuses.
std::variant<std::string, Failed> call(platform::TelegramClient& telegram,
                                       const std::string& method,
                                       const platform::TelegramParams& params) {
    auto envelope = telegram.RawRequest(method, params);
    if (!envelope)
        return Failed{Refusal::Unreachable, envelope.error()};
    if (Error error = platform::EnvelopeError(*envelope)) {
        const bool token = envelope->ErrorCode == 401 || envelope->ErrorCode == 404;
        return Failed{token ? Refusal::Token : Refusal::Other, std::move(error)};
    }
    return std::move(envelope->Result);
}

Result<std::string> callResult(platform::TelegramClient& telegram, const std::string& method,
                               const platform::TelegramParams& params) {
    auto answer = call(telegram, method, params);
    if (auto* failed = std::get_if<Failed>(&answer))
        return failed->What;
    return std::move(std::get<std::string>(answer));
}

// DiscordRest's errors: a status the service answered starts with "HTTP <code>"; a repeated 502
// (a proxy or Discord's edge that could not get through) and transport errors do not.
Refusal discordRefusal(const Error& error) {
    const std::string& text = error.Text();
    if (text.starts_with("HTTP 401"))
        return Refusal::Token;
    if (text.starts_with("HTTP "))
        return Refusal::Other;
    return Refusal::Unreachable;
}

std::string botName(const platform::TelegramBotInfo& bot) {
    return bot.Username.empty() ? text::Quote(bot.FirstName) : "@" + bot.Username;
}

void Checker::checkTelegram(platform::TelegramClient& telegram) {
    auto me = call(telegram, "getMe", {});
    std::optional<platform::TelegramBotInfo> bot;
    std::optional<Failed> failed;
    if (auto* answer = std::get_if<std::string>(&me)) {
        auto decoded = platform::DecodeBotInfo(*answer);
        if (decoded)
            bot = std::move(*decoded);
        else
            failed = Failed{Refusal::Other, decoded.error()};
    } else {
        failed = std::get<Failed>(std::move(me));
    }
    if (!bot) {
        switch (failed->Why) {
        case Refusal::Unreachable:
            report_.Fail(fmt::format("TELEGRAM_TOKEN: not checked: cannot reach Telegram ({}). "
                                     "Check the network, the proxy settings (https_proxy, "
                                     "all_proxy, no_proxy) and TELEGRAM_API_URL.",
                                     failed->What.Text()));
            break;
        case Refusal::Token:
            report_.Fail(fmt::format("TELEGRAM_TOKEN: Telegram did not accept it ({}). Copy the "
                                     "token again from @BotFather (/mybots, API Token).",
                                     failed->What.Text()));
            break;
        case Refusal::Other:
            report_.Fail(fmt::format("TELEGRAM_TOKEN: not checked: Telegram answered getMe with "
                                     "an error ({}). Try again later; check TELEGRAM_API_URL.",
                                     failed->What.Text()));
            break;
        }
        report_.Skip(routes_ ? "The routes' chats and privacy mode: not checked without a "
                               "working Telegram token."
                             : "TELEGRAM_CHAT_ID and privacy mode: not checked without a working "
                               "Telegram token.");
        return;
    }
    report_.Ok(fmt::format("TELEGRAM_TOKEN: bot {} ({})", botName(*bot), bot->FirstName));
    if (!bot->CanReadAllGroupMessages) {
        report_.Note(fmt::format(
            "Telegram privacy mode: cannot tell, getMe's answer for the bot of TELEGRAM_TOKEN "
            "({}) has no can_read_all_group_messages. With privacy mode on the bot sees no "
            "ordinary group messages; @BotFather, /setprivacy shows it.",
            botName(*bot)));
    } else if (*bot->CanReadAllGroupMessages) {
        report_.Ok("Telegram privacy mode is off: the bot sees every group message.");
    } else {
        report_.Fail(fmt::format(
            "Telegram privacy mode is on for the bot of TELEGRAM_TOKEN ({}): in groups it sees "
            "only commands and replies to itself, no ordinary messages. Fix: in @BotFather send "
            "/setprivacy, choose {} and Disable; then remove the bot from the group and add it "
            "again.",
            botName(*bot), botName(*bot)));
    }
    if (!routes_) {
        checkTelegramChat(telegram, *bot);
        return;
    }
    for (const Route& route : routes_->Routes()) {
        checkChat(telegram, *bot, Subject::Of(route), route.Chat->Text(),
                  {.Source = route.ToDiscord(), .Deletions = route.Edits && route.ToTelegram()});
    }
}

void Checker::checkTelegramChat(platform::TelegramClient& telegram,
                                const platform::TelegramBotInfo& bot) {
    std::string value = setting("TELEGRAM_CHAT_ID");
    if (value.empty()) {
        report_.Note("TELEGRAM_CHAT_ID is empty: Discord messages go nowhere.");
        return;
    }
    auto chatID = TelegramChatID::Parse(value);
    if (!chatID) {
        report_.Fail(fmt::format("TELEGRAM_CHAT_ID {}: not a chat ID (a whole number such as "
                                 "-1001234567890).",
                                 text::Quote(value)));
        return;
    }
    checkChat(telegram, bot, Subject{}, chatID->Text(), {.Source = true, .Deletions = relayEdits_});
}

void Checker::checkChat(platform::TelegramClient& telegram, const platform::TelegramBotInfo& bot,
                        const Subject& subject, const std::string& id, ChatNeeds needs) {
    const std::string& prefix = subject.Prefix;
    auto chat = callResult(telegram, "getChat", {{"chat_id", id}});
    std::optional<platform::TelegramChatInfo> info;
    if (chat) {
        auto decoded = platform::DecodeChatInfo(*chat);
        if (decoded)
            info = std::move(*decoded);
        else
            chat = decoded.error();
    }
    if (!info) {
        report_.Fail(fmt::format("{}{} {}: Telegram says {}. Check the ID, and that the bot of "
                                 "TELEGRAM_TOKEN is a member of that chat.",
                                 prefix, subject.Chat, id, chat.error().Text()));
        return;
    }
    report_.Ok(fmt::format("{}{} {}: {} {}", prefix, subject.Chat, id, info->Type,
                           text::Quote(info->Title)));
    if (info->Type == "private") {
        report_.Note(
            fmt::format("{}{} is a private chat: no administrator needed.", prefix, subject.Chat));
        return;
    }
    auto member = callResult(telegram, "getChatMember",
                             {{"chat_id", id}, {"user_id", std::to_string(bot.ID)}});
    Result<std::string> status =
        member ? platform::DecodeChatMemberStatus(*member) : Result<std::string>(member.error());
    if (!status) {
        report_.Fail(fmt::format("{}{} {}: cannot read the rights of the bot of "
                                 "TELEGRAM_TOKEN there ({}).",
                                 prefix, subject.Chat, id, status.error().Text()));
        return;
    }
    if (needs.Deletions)
        checkDeleteRight(subject, id, *status, *member, info->Title, bot);
    if (*status == "administrator" || *status == "creator") {
        report_.Ok(subject.Sentence(
            fmt::format("The bot is an administrator of {}: reaction updates arrive.",
                        text::Quote(info->Title))));
        return;
    }
    if (!needs.Source && *status != "left" && *status != "kicked") {
        // Only Discord messages go to this chat: no reaction from it is relayed.
        report_.Ok(subject.Sentence(fmt::format(
            "The bot is {} of {}: it may post there.",
            *status == "member" ? "a member" : "\"" + *status + "\"", text::Quote(info->Title))));
        return;
    }
    if (!needs.Source) {
        report_.Fail(fmt::format("{}{} {}: the bot of TELEGRAM_TOKEN is not a member of {} "
                                 "(\"{}\"), so it cannot post there. Fix: add {} to the chat.",
                                 prefix, subject.Chat, id, text::Quote(info->Title), *status,
                                 botName(bot)));
        return;
    }
    report_.Fail(fmt::format(
        "{}{} {}: the bot of TELEGRAM_TOKEN is {} of {}, not an administrator; "
        "Telegram sends reaction updates only to administrators. Fix: in the chat's settings, "
        "Administrators, Add Admin, choose {}.",
        prefix, subject.Chat, id, *status == "member" ? "a member" : "\"" + *status + "\"",
        text::Quote(info->Title), botName(bot)));
}

std::string missingList(std::uint64_t permissions) {
    std::string out;
    for (const auto& [bit, name] : kNeededInChannel) {
        if (!(permissions & bit)) {
            if (!out.empty())
                out += ", ";
            out += name;
        }
    }
    return out;
}

void Checker::checkChannel(platform::DiscordRest& discord, const char* variable,
                           const platform::DiscordUser& bot) {
    std::string id = setting(variable);
    if (id.empty()) {
        report_.Note(fmt::format("{} is empty: {}.", variable,
                                 std::string_view(variable) == "DISCORD_CHANNEL_ID"
                                     ? "Telegram messages are posted nowhere"
                                     : "no re-posts by reaction"));
        return;
    }
    if (!platform::IsDiscordID(id)) {
        report_.Fail(fmt::format("{} {}: not a Discord channel ID (digits only; right-click the "
                                 "channel, Copy Channel ID).",
                                 variable, text::Quote(id)));
        return;
    }
    const bool mainChannel = std::string_view(variable) == "DISCORD_CHANNEL_ID";
    checkChannelID(discord, Subject{}, variable, id, mainChannel && webhook_, bot);
}

void Checker::checkChannelID(platform::DiscordRest& discord, const Subject& subject,
                             const std::string& name, const std::string& id, bool webhook,
                             const platform::DiscordUser& bot) {
    const std::string& prefix = subject.Prefix;
    auto body = discord.Get("/channels/" + id);
    auto channel = body ? platform::DecodeDiscordChannel(*body)
                        : Result<platform::DiscordChannel>(body.error());
    if (body && !channel) {
        report_.Fail(fmt::format("{}{} {}: cannot check the rights of the bot of DISCORD_TOKEN "
                                 "there ({}).",
                                 prefix, name, id, channel.error().Text()));
        return;
    }
    if (!channel) {
        report_.Fail(fmt::format("{}{} {}: the bot of DISCORD_TOKEN cannot open it ({}). Check the "
                                 "ID, that the bot was invited to that server, and that it may "
                                 "View Channel there.",
                                 prefix, name, id, channel.error().Text()));
        return;
    }
    if (channel->GuildID.empty()) {
        report_.Ok(fmt::format("{}{} {}: a direct-message channel.", prefix, name, id));
        if (webhook)
            checkWebhookRight(subject, id, "", std::nullopt);
        return;
    }
    auto guildBody = discord.Get("/guilds/" + channel->GuildID);
    auto guild = guildBody ? platform::DecodeDiscordGuild(*guildBody)
                           : Result<platform::DiscordGuild>(guildBody.error());
    auto rolesBody = discord.Get("/guilds/" + channel->GuildID + "/roles");
    auto roles = rolesBody ? platform::DecodeDiscordRoles(*rolesBody)
                           : Result<std::vector<platform::DiscordRole>>(rolesBody.error());
    auto memberBody = discord.Get("/guilds/" + channel->GuildID + "/members/" + bot.ID);
    auto memberRoles = memberBody ? platform::DecodeDiscordMemberRoles(*memberBody)
                                  : Result<std::vector<std::string>>(memberBody.error());
    std::string where =
        fmt::format("#{} in {}", channel->Name,
                    guild ? text::Quote(guild->Name) : "server " + channel->GuildID);
    for (const Error* error : {guild ? nullptr : &guild.error(), roles ? nullptr : &roles.error(),
                               memberRoles ? nullptr : &memberRoles.error()}) {
        if (error) {
            report_.Fail(fmt::format("{}{} {} ({}): cannot read the rights of the bot of "
                                     "DISCORD_TOKEN there ({}).",
                                     prefix, name, id, where, error->Text()));
            return;
        }
    }
    platform::PermissionInputs inputs;
    inputs.GuildID = channel->GuildID;
    inputs.OwnerID = guild->OwnerID;
    inputs.UserID = bot.ID;
    inputs.GuildRoles = std::move(*roles);
    inputs.MemberRoles = std::move(*memberRoles);
    inputs.Overwrites = channel->Overwrites;
    const std::uint64_t permissions = platform::EffectivePermissions(inputs);
    if (webhook)
        checkWebhookRight(subject, id, where, permissions);
    std::string missing = missingList(permissions);
    if (missing.empty()) {
        report_.Ok(fmt::format("{}{} {}: {}; the bot may View Channel, Send Messages, Attach Files "
                               "and Read Message History.",
                               prefix, name, id, where));
        return;
    }
    report_.Fail(fmt::format(
        "{}{} {}: {}; the bot of DISCORD_TOKEN lacks {}. Fix: grant them to the bot in the "
        "channel's settings (Edit Channel, Permissions) or to its role (Server Settings, Roles).",
        prefix, name, id, where, missing));
}

// A route's channel, and its reaction channel when messages go to Discord by it.
void Checker::checkRouteChannels(platform::DiscordRest& discord, const Route& route,
                                 const platform::DiscordUser& bot) {
    const Subject subject = Subject::Of(route);
    checkChannelID(discord, subject, "channel", route.ChannelID, route.Webhook && route.ToDiscord(),
                   bot);
    if (!route.ToDiscord())
        return;
    if (route.ReactionChannelID.empty()) {
        report_.Note(subject.Prefix + "no reaction channel: no re-posts by reaction.");
        return;
    }
    checkChannelID(discord, subject, "reactions", route.ReactionChannelID, false, bot);
}

void Checker::checkDiscord(platform::DiscordRest& discord) {
    auto body = discord.Get("/users/@me");
    auto bot =
        body ? platform::DecodeDiscordUser(*body) : Result<platform::DiscordUser>(body.error());
    if (!bot || bot->ID.empty()) {
        const Refusal why = body ? Refusal::Other : discordRefusal(body.error());
        const std::string what = bot ? std::string("no user ID in the answer") : bot.error().Text();
        if (why == Refusal::Unreachable) {
            report_.Fail(fmt::format("DISCORD_TOKEN: not checked: cannot reach Discord ({}). Check "
                                     "the network, the proxy settings (https_proxy, all_proxy, "
                                     "no_proxy) and DISCORD_API_URL.",
                                     what));
        } else if (why == Refusal::Token) {
            report_.Fail(
                fmt::format("DISCORD_TOKEN: Discord did not accept it ({}). Copy the token "
                            "again from the Developer Portal (your application, Bot, "
                            "Reset Token).",
                            what));
        } else {
            report_.Fail(fmt::format("DISCORD_TOKEN: not checked: Discord answered with an error "
                                     "({}). Try again later; check DISCORD_API_URL.",
                                     what));
        }
        report_.Skip("Message Content intent and the channels: not checked without a working "
                     "Discord token.");
        return;
    }
    report_.Ok(fmt::format("DISCORD_TOKEN: bot {} (ID {})", bot->Username, bot->ID));

    auto appBody = discord.Get("/applications/@me");
    auto app = appBody ? platform::DecodeDiscordApplication(*appBody)
                       : Result<platform::DiscordApplication>(appBody.error());
    if (!app) {
        report_.Fail(fmt::format("Message Content intent: cannot read the application of "
                                 "DISCORD_TOKEN ({}).",
                                 app.error().Text()));
    } else if (app->Flags & (platform::kApplicationGatewayMessageContent |
                             platform::kApplicationGatewayMessageContentLimited)) {
        report_.Ok("The Message Content intent is on: messages arrive with text and attachments.");
    } else {
        report_.Fail("The Message Content intent is off for the bot of DISCORD_TOKEN: Discord "
                     "delivers its messages without text or attachments. Fix: Developer Portal, "
                     "your application, Bot, Privileged Gateway Intents, switch on Message "
                     "Content Intent.");
    }
    if (!routes_) {
        checkChannel(discord, "DISCORD_CHANNEL_ID", *bot);
        checkChannel(discord, "DISCORD_REACTION_CHANNEL_ID", *bot);
        return;
    }
    for (const Route& route : routes_->Routes())
        checkRouteChannels(discord, route, *bot);
}

void Checker::checkWebhookRight(const Subject& subject, const std::string& id,
                                const std::string& where,
                                std::optional<std::uint64_t> permissions) {
    const std::string& prefix = subject.Prefix;
    if (!permissions) {
        report_.Fail(fmt::format("{}{}: a direct-message channel has no webhooks, so the bot "
                                 "posts. Fix: {}, or set {}.",
                                 prefix, subject.Webhook, subject.ServerChannel,
                                 subject.WebhookOff));
        return;
    }
    if (*permissions & platform::kPermissionManageWebhooks) {
        report_.Ok(fmt::format("{}{}: the bot may Manage Webhooks in {} ({}): it "
                               "finds or creates its webhook \"{}\" there at start.",
                               prefix, subject.Webhook, id, where, kWebhookName));
        return;
    }
    report_.Fail(fmt::format("{}{}: the bot of DISCORD_TOKEN lacks Manage Webhooks in "
                             "{} ({}), so it cannot create its webhook and posts as the bot. Fix: "
                             "grant Manage Webhooks to the bot in the channel's settings (Edit "
                             "Channel, Permissions) or to its role (Server Settings, Roles), or "
                             "set {}.",
                             prefix, subject.Webhook, id, where, subject.WebhookOff));
}

void Checker::checkDeleteRight(const Subject& subject, const std::string& chatID,
                               const std::string& status, const std::string& member,
                               const std::string& title, const platform::TelegramBotInfo& bot) {
    if (status == "creator" ||
        (status == "administrator" && platform::DecodeCanDeleteMessages(member))) {
        report_.Ok(fmt::format("{}{}: the bot may delete messages in {}: Discord "
                               "deletions reach Telegram.",
                               subject.Prefix, subject.Edits, text::Quote(title)));
        return;
    }
    // Telegram lets a bot delete its own messages for 48 hours without the right: not a failure.
    report_.Note(fmt::format(
        "{}{}: {} {}: the bot of TELEGRAM_TOKEN may not delete messages in "
        "{}: Discord deletions remove their Telegram copies only within 48 hours of sending. "
        "Fix: in the chat's settings, Administrators, {} {}, and turn on Delete Messages.",
        subject.Prefix, subject.Edits, subject.Chat, chatID, text::Quote(title),
        status == "administrator" ? "choose" : "Add Admin, choose", botName(bot)));
}

// The settings refused a trigger no reaction can match; this shows how it is compared.
void Checker::checkTrigger(const std::string& configured) {
    std::string normalized = normalizeEmoji(configured);
    report_.Ok(fmt::format("Trigger reaction {} (TELEGRAM_DUPLICATE_REACTION {}, compared without "
                           "variation selectors and skin tones).",
                           text::Quote(normalized), text::Quote(configured)));
}

void Checker::checkRouteTriggers(const std::string& global) {
    for (const Route& route : routes_->Routes()) {
        if (route.ToDiscord() && route.Trigger != global) {
            report_.Ok(fmt::format("{}trigger reaction {} (trigger {}).", Subject::Of(route).Prefix,
                                   text::Quote(normalizeEmoji(route.Trigger)),
                                   text::Quote(route.Trigger)));
        }
    }
}

void Checker::Run(const ServiceSettings& settings, const std::string& telegramToken,
                  const std::string& discordToken) {
    auto http = platform::HttpClient::Create({.StallTimeout = settings.Bridge.StallTimeout});
    if (!http) {
        report_.Fail(fmt::format("cannot start the HTTP client: {}", http.error().Text()));
        return;
    }
    relayEdits_ = settings.Bridge.RelayEdits;
    if (!settings.RoutesFile.empty() || !setting("ROUTES").empty())
        routes_ = settings.Routes.get();
    platform::TelegramClient telegram(*http, settings.Bridge.TelegramApiUrl, telegramToken);
    checkTelegram(telegram);

    platform::DiscordRestSettings rest;
    rest.ApiBase = settings.Bridge.DiscordApiUrl;
    rest.Authorization = "Bot " + discordToken;
    platform::DiscordRest discord(*http, std::move(rest));
    webhook_ = settings.Bridge.DiscordWebhook;
    checkDiscord(discord);
    checkTrigger(settings.TelegramDuplicateReaction);
    if (routes_)
        checkRouteTriggers(settings.TelegramDuplicateReaction);
    if (settings.Bridge.DiscordMentionsAsNames) {
        report_.Ok("DISCORD_MENTIONS_AS_NAMES is on: Discord mentions, custom emoji and "
                   "timestamps reach Telegram as names. It needs no further intent or "
                   "permission: user names come with each message, channel and role names with "
                   "the Guilds intent the bridge always requests.");
    }
    if (!settings.StateFile.empty())
        checkState(settings.StateFile);
}

void Checker::checkState(const std::string& path) {
    auto inspected = platform::InspectStateFile(path);
    if (!inspected) {
        report_.Fail(inspected.error().Text() +
                     " (set STATE_FILE to another file, or move this one away)");
        return;
    }
    using Status = platform::StateInspection::Status;
    switch (inspected->State) {
    case Status::Missing:
        report_.Note(fmt::format("STATE_FILE {}: no file yet; the first start creates it", path));
        return;
    case Status::InUse:
        report_.Ok(fmt::format("STATE_FILE {}: in use by a running bridge, not read", path));
        return;
    case Status::Ready:
        break;
    }
    const platform::StateSummary& summary = inspected->Summary;
    std::size_t waiting = 0;
    std::string byDestination;
    for (const auto& [destination, count] : summary.RelaysWaiting) {
        waiting += count;
        byDestination +=
            fmt::format("{}{} {}", byDestination.empty() ? "" : ", ", destination, count);
    }
    report_.Ok(fmt::format("STATE_FILE {}: schema version {}, {} relay(s) waiting{}, {} cached "
                           "message(s)",
                           path, summary.SchemaVersion, waiting,
                           byDestination.empty() ? "" : " (" + byDestination + ")",
                           summary.CachedMessages));
}

} // namespace

int runCheck(const Getenv& getenv) {
    Report report;
    // Tokens are taken exactly as set, as for a run.
    std::string telegramToken = getenv("TELEGRAM_TOKEN");
    std::string discordToken = getenv("DISCORD_TOKEN");
    if (telegramToken.empty())
        report.Fail("TELEGRAM_TOKEN is not set.");
    if (discordToken.empty())
        report.Fail("DISCORD_TOKEN is not set.");
    if (telegramToken.empty() || discordToken.empty())
        return report.Finish();
    // Checked before they become the output's secrets: a blank token would redact every space.
    for (auto [definition, token] : {std::pair{&setting::TelegramToken, &telegramToken},
                                     std::pair{&setting::DiscordToken, &discordToken}}) {
        if (Error error = checkToken(*definition, *token)) {
            report.Fail(error.Text() + ".");
            return report.Finish();
        }
    }
    log::SetSecrets({telegramToken, discordToken, platform::EscapePathSegment(telegramToken)});
    auto settings = readServiceSettings(getenv);
    if (!settings) {
        report.Fail(settings.error().Text());
        return report.Finish();
    }
    Checker(getenv, report).Run(*settings, telegramToken, discordToken);
    return report.Finish();
}

} // namespace velmora
