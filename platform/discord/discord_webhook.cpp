#include "platform/discord/discord_webhook.h"

#include <boost/json.hpp>

#include <cctype>

namespace velmora::platform {
namespace json = boost::json;

namespace {

// The value a body holds, or an error naming what was expected.
Result<json::value> parse(std::string_view body) {
    json::error_code ec;
    json::value value = json::parse(body, ec);
    if (ec)
        return Error::Fail("not JSON: " + ec.message());
    return value;
}

std::string text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

DiscordWebhook webhookOf(const json::object& object) {
    DiscordWebhook webhook;
    webhook.ID = text(object, "id");
    webhook.Token = text(object, "token");
    if (const json::value* type = object.if_contains("type"); type && type->is_int64())
        webhook.Type = static_cast<int>(type->get_int64());
    webhook.Name = text(object, "name");
    webhook.ChannelID = text(object, "channel_id");
    if (const json::value* user = object.if_contains("user"); user && user->is_object())
        webhook.UserID = text(user->get_object(), "id");
    return webhook;
}

void putMentions(json::object& body, const WebhookMessage& message) {
    if (message.SuppressMentions)
        body["allowed_mentions"] = {{"parse", json::array()}};
}

} // namespace

Result<std::vector<DiscordWebhook>> DecodeWebhooks(std::string_view body) {
    auto value = parse(body);
    if (!value)
        return value.error();
    if (!value->is_array())
        return Error::Fail("webhooks: expected a JSON array");
    std::vector<DiscordWebhook> webhooks;
    for (const json::value& item : value->get_array()) {
        if (item.is_object())
            webhooks.push_back(webhookOf(item.get_object()));
    }
    return webhooks;
}

Result<DiscordWebhook> DecodeWebhook(std::string_view body) {
    auto value = parse(body);
    if (!value)
        return value.error();
    if (!value->is_object())
        return Error::Fail("webhook: expected a JSON object");
    DiscordWebhook webhook = webhookOf(value->get_object());
    if (webhook.ID.empty() || webhook.Token.empty())
        return Error::Fail("webhook: no id or token in the answer");
    return webhook;
}

const DiscordWebhook* FindOwnWebhook(const std::vector<DiscordWebhook>& webhooks,
                                     std::string_view userID, std::string_view name) {
    for (const DiscordWebhook& webhook : webhooks) {
        if (webhook.Type == kIncomingWebhook && !webhook.ID.empty() && !webhook.Token.empty() &&
            !userID.empty() && webhook.UserID == userID && webhook.Name == name)
            return &webhook;
    }
    return nullptr;
}

std::string EncodeCreateWebhook(std::string_view name) {
    json::object body;
    body["name"] = name;
    return json::serialize(body);
}

std::string EncodeExecuteWebhook(const WebhookMessage& message) {
    json::object body;
    if (!message.Content.empty())
        body["content"] = message.Content;
    if (!message.Username.empty())
        body["username"] = message.Username;
    if (!message.AvatarUrl.empty())
        body["avatar_url"] = message.AvatarUrl;
    body["tts"] = false;
    putMentions(body, message);
    return json::serialize(body);
}

std::string EncodeEditWebhookMessage(const WebhookMessage& message) {
    json::object body;
    body["content"] = message.Content;
    putMentions(body, message);
    return json::serialize(body);
}

bool IsUsernameRefusal(std::string_view body) {
    // Discord names the field in "errors"; compatible servers say it in their message, or in
    // a body that is no JSON at all. Any mention of the username is taken as its refusal.
    std::string lowered(body);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered.find("username") != std::string::npos;
}

std::optional<int> DecodeErrorCode(std::string_view body) {
    auto value = parse(body);
    if (!value || !value->is_object())
        return std::nullopt;
    const json::value* code = value->get_object().if_contains("code");
    if (!code || !code->is_int64())
        return std::nullopt;
    return static_cast<int>(code->get_int64());
}

} // namespace velmora::platform
