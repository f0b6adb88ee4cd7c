/*
 * Decodes the answers to a few Bot API queries into small records or single values. Each decoder
 * first runs parseObject, which fails on broken JSON or a non-object, then picks keys by hand. A
 * key that is absent or of the wrong type leaves its default instead of failing, except for a
 * member's status.
 */
#include "platform/telegram/telegram_inspect.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmora::platform {
namespace json = boost::json;
namespace {

Result<json::object> parseObject(std::string_view result, std::string_view method) {
    boost::system::error_code ec;
    json::value value = json::parse(result, ec);
    if (ec || !value.is_object())
        return Error::Fail(std::string("cannot read the answer to ") + std::string(method));
    // Moved out of the local tree, so the members are not copied.
    return std::move(value.as_object());
}

std::string text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

} // namespace

Result<TelegramBotInfo> DecodeBotInfo(std::string_view result) {
    auto object = parseObject(result, "getMe");
    if (!object)
        return object.error();
    TelegramBotInfo info;
    // A missing or non-integer id is no error: ID stays 0.
    if (const json::value* id = object->if_contains("id"); id && id->is_int64())
        info.ID = id->as_int64();
    info.FirstName = text(*object, "first_name");
    info.Username = text(*object, "username");
    const json::value* read = object->if_contains("can_read_all_group_messages");
    if (read && read->is_bool())
        info.CanReadAllGroupMessages = read->as_bool();
    return info;
}

Result<TelegramChatInfo> DecodeChatInfo(std::string_view result) {
    auto object = parseObject(result, "getChat");
    if (!object)
        return object.error();
    TelegramChatInfo info;
    info.Type = text(*object, "type");
    info.Title = text(*object, "title");
    // Private chats carry no title, so the name stands in: "Ann" and "Lee" give "Ann Lee", and
    // "Ann" alone gets no trailing space.
    if (info.Title.empty()) {
        info.Title = text(*object, "first_name");
        if (std::string last = text(*object, "last_name"); !last.empty())
            info.Title += " " + last;
    }
    return info;
}

Result<std::string> DecodeChatMemberStatus(std::string_view result) {
    auto object = parseObject(result, "getChatMember");
    if (!object)
        return object.error();
    std::string status = text(*object, "status");
    if (status.empty())
        return Error::Fail("the answer to getChatMember has no status");
    return status;
}

// An unreadable answer and a missing right both come back as false; DecodeChatMemberStatus on the
// same text tells the two apart.
bool DecodeCanDeleteMessages(std::string_view result) {
    auto object = parseObject(result, "getChatMember");
    if (!object)
        return false;
    const json::value* right = object->if_contains("can_delete_messages");
    return right && right->is_bool() && right->as_bool();
}

} // namespace velmora::platform
