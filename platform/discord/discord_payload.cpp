#include "platform/discord/discord_payload.h"

#include <boost/json.hpp>

#include <algorithm>

namespace velmora::platform {
namespace json = boost::json;

namespace {

// The object a body holds, or null when it is not a JSON object.
const json::object* parseObject(std::string_view body, json::value& storage) {
    json::error_code ec;
    storage = json::parse(body, ec);
    if (ec)
        return nullptr;
    return storage.if_object();
}

} // namespace

std::string EncodeCreateMessage(const DiscordMessage& message) {
    json::object body;
    if (!message.Content.empty())
        body["content"] = message.Content;
    body["tts"] = false;
    if (message.SuppressMentions)
        body["allowed_mentions"] = {{"parse", json::array()}};
    if (!message.Nonce.empty()) {
        body["nonce"] = message.Nonce;
        body["enforce_nonce"] = true;
    }
    if (!message.ReplyTo.empty())
        body["message_reference"] = {{"message_id", message.ReplyTo},
                                     {"fail_if_not_exists", false}};
    return json::serialize(body);
}

std::string EncodeEditMessage(const std::string& content, bool suppressMentions) {
    json::object body;
    body["content"] = content;
    if (suppressMentions)
        body["allowed_mentions"] = {{"parse", json::array()}};
    return json::serialize(body);
}

std::string DecodeMessageID(std::string_view body) {
    json::value storage;
    const json::object* object = parseObject(body, storage);
    if (!object)
        return {};
    const json::value* id = object->if_contains("id");
    if (!id || !id->is_string())
        return {};
    // It goes into the paths of later edits: a snowflake, digits only, or nothing.
    const json::string& text = id->get_string();
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    return digits ? std::string(text) : std::string();
}

DiscordRateLimitBody DecodeRateLimitBody(std::string_view body) {
    DiscordRateLimitBody out;
    json::value storage;
    const json::object* object = parseObject(body, storage);
    if (!object)
        return out;
    if (const json::value* retry = object->if_contains("retry_after");
        retry && retry->is_number()) {
        json::error_code ec;
        double seconds = retry->to_number<double>(ec);
        if (!ec)
            out.RetryAfter = seconds;
    }
    if (const json::value* global = object->if_contains("global"); global && global->is_bool()) {
        out.Global = global->get_bool();
    }
    return out;
}

Result<std::string> DecodeGatewayUrl(std::string_view body) {
    json::value storage;
    const json::object* object = parseObject(body, storage);
    if (!object)
        return Error::Fail("gateway reply is not a JSON object");
    const json::value* url = object->if_contains("url");
    if (!url || !url->is_string() || url->get_string().empty()) {
        return Error::Fail("gateway reply has no url");
    }
    return std::string(url->get_string());
}

} // namespace velmora::platform
