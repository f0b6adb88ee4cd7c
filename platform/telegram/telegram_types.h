#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// The parts of the Bot API's update objects the bridge reads. Missing keys leave the zero value;
// a JSON null for an object leaves it absent.

// One reaction: "emoji" sets Emoji, "custom_emoji" sets CustomEmojiID, other types set neither.
struct telegramReactionType {
    std::string Type;
    std::string Emoji;
    std::string CustomEmojiID;
};

struct telegramUser {
    std::string FirstName;
    std::string Username;
};

struct telegramChat {
    std::int64_t ID = 0;
    std::string Title; // groups, supergroups and channels; empty for a private chat
};

struct telegramFile {
    std::string FileID;
    std::string FileName;                  // documents, audio, videos, animations; may be empty
    std::optional<std::uint64_t> FileSize; // bytes, when the service said
};

// One MessageEntity; offsets and lengths count UTF-16 code units. Url is text_link's, Language
// pre's.
struct telegramMessageEntity {
    std::string Type;
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
    std::string Url;
    std::string Language;
};

// A sticker: a .webp image, or an animated (.tgs, Lottie) or video (.webm) one, which may come
// with a still thumbnail.
struct telegramSticker {
    telegramFile File;
    bool IsAnimated = false;
    bool IsVideo = false;
    std::optional<telegramFile> Thumbnail;
};

// The message a reply answers, as reply_to_message gives it (its own reply is not read).
struct telegramRepliedMessage {
    std::int64_t MessageID = 0;
    std::optional<telegramUser> From;
    std::string Text;
    std::string Caption;
};

struct telegramMessage {
    std::int64_t MessageID = 0;
    std::optional<telegramUser> From;
    std::optional<telegramChat> Chat;
    std::string Text;
    // Read leniently: an entity that does not decode is left out, never failing the update.
    std::vector<telegramMessageEntity> Entities;
    std::vector<telegramFile> Photo; // sizes, smallest first
    std::optional<telegramFile> Document;
    std::optional<telegramFile> Video;
    std::optional<telegramFile> Audio;
    std::optional<telegramFile> Voice;
    std::optional<telegramFile> Animation;
    // Read leniently: a malformed one is left absent, so it never costs the message.
    std::optional<telegramSticker> Sticker;
    std::optional<telegramFile> VideoNote;
    std::optional<telegramRepliedMessage> ReplyToMessage;
    // In a forum topic every message answers the topic's first one: that is no reply.
    bool IsTopicMessage = false;
    std::int64_t MessageThreadID = 0;
};

// A change of one user's reactions on one message.
struct telegramMessageReactionUpdated {
    telegramChat Chat;
    std::int64_t MessageID = 0;
    std::int64_t Date = 0; // Unix time of the change
    std::vector<telegramReactionType> OldReaction;
    std::vector<telegramReactionType> NewReaction;
};

// One element of the getUpdates result.
struct telegramRawUpdate {
    std::int64_t UpdateID = 0;
    std::optional<telegramMessage> Message;
    std::optional<telegramMessage> EditedMessage;
    std::optional<telegramMessageReactionUpdated> MessageReaction;
};

} // namespace velmora::platform
