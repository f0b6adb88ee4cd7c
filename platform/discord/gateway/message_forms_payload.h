#pragma once

#include "platform/discord/gateway/discord_gateway.h"

#include <boost/json/object.hpp>

namespace velmora::platform {

// Discord's own limits, past which nothing it sent is kept.
inline constexpr std::size_t kMaxStickers = 3;
inline constexpr std::size_t kMaxEmbeds = 10;
inline constexpr std::size_t kMaxPollAnswers = 10;

// The type, stickers, embeds and poll of a message object into out. One part of the wrong shape
// is left out, never the message: a sticker or an embed that is not an object, a poll without
// a question or answers, an address with white space in it. Texts are cut to what Discord
// itself accepts (a title 256 characters, a description 4,096, a question 300, an answer 55);
// names and titles become one line. Pure.
void DecodeMessageForms(const boost::json::object& message, DiscordMessageRecord& out);

} // namespace velmora::platform
