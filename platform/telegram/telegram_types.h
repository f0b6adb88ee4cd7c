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
    std::int64_t ID = 0;  // read leniently: 0 when absent or malformed
    std::string LastName; // only a forward's origin shows it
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
    std::string Emoji; // the emoji it stands for, may be empty
};

// A point on the map; LivePeriod is set (in seconds) while it is a live location.
struct telegramLocation {
    double Latitude = 0;
    double Longitude = 0;
    std::optional<std::int64_t> LivePeriod;
};

struct telegramVenue {
    telegramLocation Location;
    std::string Title;
    std::string Address;
};

struct telegramContact {
    std::string PhoneNumber;
    std::string FirstName;
    std::string LastName;
};

// A poll as it was sent: its results are not read.
struct telegramPoll {
    std::string Question;
    std::vector<std::string> Options;
    std::string Type; // "regular" or "quiz"
    bool AllowsMultipleAnswers = false;
    std::string Explanation; // a quiz's, when the bot may see it
};

struct telegramDice {
    std::string Emoji;
    std::int64_t Value = 0;
};

// Who a forwarded message came from: Type "user" (User), "hidden_user" (SenderUserName),
// "chat" or "channel" (ChatTitle).
struct telegramMessageOrigin {
    std::string Type;
    std::optional<telegramUser> User;
    std::string SenderUserName;
    std::string ChatTitle;
};

// The kinds of message that hold neither text nor files, each read leniently: one of the wrong
// shape is left absent. Game, invoice and checklist keep only their title.
struct telegramMessageForms {
    std::optional<telegramLocation> Location;
    std::optional<telegramVenue> Venue;
    std::optional<telegramContact> Contact;
    std::optional<telegramPoll> Poll;
    std::optional<telegramDice> Dice;
    std::optional<std::string> GameTitle;
    std::optional<std::string> InvoiceTitle;
    bool Giveaway = false;
    bool GiveawayWinners = false;
    bool Story = false;
    bool PaidMedia = false;
    std::optional<std::string> ChecklistTitle;
    std::optional<telegramMessageOrigin> ForwardOrigin;
    // The key of a service message (members joined or left, a title changed, a pin...), empty
    // for any other message.
    std::string ServiceKind;
};

// The message a reply answers, as reply_to_message gives it (its own reply is not read).
struct telegramRepliedMessage {
    std::int64_t MessageID = 0;
    std::optional<telegramUser> From;
    std::string Text;
    std::string Caption;
    std::optional<telegramSticker> Sticker;
    telegramMessageForms Forms;
};

struct telegramMessage {
    std::int64_t MessageID = 0;
    std::optional<telegramUser> From;
    std::optional<telegramChat> Chat;
    std::string Text;
    // Read leniently: an entity that does not decode is left out, never failing the update.
    std::vector<telegramMessageEntity> Entities;
    // Read leniently, as the entities are.
    std::string Caption;
    std::vector<telegramMessageEntity> CaptionEntities;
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
    telegramMessageForms Forms;
    // In a forum topic every message answers the topic's first one: that is no reply.
    bool IsTopicMessage = false;
    std::int64_t MessageThreadID = 0;
    // An album's messages share it; their captions are their texts.
    std::string MediaGroupID;
};

// A change of one user's reactions on one message.
struct telegramMessageReactionUpdated {
    telegramChat Chat;
    std::int64_t MessageID = 0;
    std::int64_t Date = 0; // Unix time of the change
    std::vector<telegramReactionType> OldReaction;
    std::vector<telegramReactionType> NewReaction;
    // Who changed them: a user, or a chat reacting anonymously (read leniently: absent when
    // malformed).
    std::optional<telegramUser> User;
    std::optional<telegramChat> ActorChat;
};

// One reaction's total on a message whose reactions are anonymous.
struct telegramReactionCount {
    telegramReactionType Type;
    std::int64_t TotalCount = 0;
};

// message_reaction_count: the totals of a message's anonymous reactions, as they are now.
struct telegramMessageReactionCountUpdated {
    telegramChat Chat;
    std::int64_t MessageID = 0;
    std::vector<telegramReactionCount> Reactions;
};

// One element of the getUpdates result.
struct telegramRawUpdate {
    std::int64_t UpdateID = 0;
    std::optional<telegramMessage> Message;
    std::optional<telegramMessage> EditedMessage;
    std::optional<telegramMessageReactionUpdated> MessageReaction;
    // Read leniently: absent when it does not decode.
    std::optional<telegramMessageReactionCountUpdated> MessageReactionCount;
};

} // namespace velmora::platform
