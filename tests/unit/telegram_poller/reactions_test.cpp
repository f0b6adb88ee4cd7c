/*
 * Checks the text forms of Telegram reactions, the comparison of an old reaction list with a new
 * one, and the kinds read from an update's raw JSON. The key decides whether two reactions are the
 * same, while the display value is what gets reported, so the expectations of the form table
 * underlie those of the added-reactions table. One test walks each table and puts the row's name
 * into the failure trace.
 */
#include "src/telegram_poller/reactions.h"
#include "src/telegram_poller/update_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using platform::telegramReactionType;

// The braces fill type, emoji and custom emoji ID in that order; a field the type does not use
// stays empty.
telegramReactionType emoji(std::string e) {
    return {"emoji", std::move(e), ""};
}
telegramReactionType custom(std::string id) {
    return {"custom_emoji", "", std::move(id)};
}
telegramReactionType ofType(std::string type) {
    return {std::move(type), "", ""};
}

// These strings must stay above the tables that use them: they are built at start-up, and within
// one file that happens in order of definition.
const std::string kThumbsUp = "👍";
const std::string kFire = "🔥";
// U+2764 HEAVY BLACK HEART without and with U+FE0F VARIATION SELECTOR-16.
const std::string kHeart = "\xe2\x9d\xa4";
const std::string kHeartVs16 = "\xe2\x9d\xa4\xef\xb8\x8f";

struct FormCase {
    const char* name;
    telegramReactionType reaction;
    std::string key;
    std::string display;
};

const FormCase kFormCases[] = {
    {"emoji", emoji(kThumbsUp), "emoji:" + kThumbsUp, kThumbsUp},
    {"custom emoji", custom("5"), "custom_emoji:5", "custom_emoji:5"},
    {"emoji without emoji", emoji(""), "emoji:", "emoji"},
    {"custom emoji without ID", custom(""), "custom_emoji:", "custom_emoji"},
    {"unfamiliar type", ofType("paid"), "paid", "paid"},
    {"empty type", ofType(""), "", ""},
    {"type names are case-sensitive", {"Emoji", kFire, ""}, "Emoji", "Emoji"},
    {"emoji type ignores a stray custom ID", {"emoji", kFire, "9"}, "emoji:" + kFire, kFire},
    {"custom type ignores a stray emoji",
     {"custom_emoji", kFire, ""},
     "custom_emoji:",
     "custom_emoji"},
};

TEST(Reactions, KeyAndDisplayValue) {
    for (const FormCase& c : kFormCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reactionKey(c.reaction), c.key);
        EXPECT_EQ(reactionDisplayValue(c.reaction), c.display);
        // A list of one must give the same pair in brackets: custom("5") becomes
        // "[custom_emoji:5=custom_emoji:5]", and the empty type "[=]".
        EXPECT_EQ(formatTelegramReactions({c.reaction}), "[" + c.key + "=" + c.display + "]");
    }
}

TEST(Reactions, FormatJoinsEntries) {
    EXPECT_EQ(formatTelegramReactions({}), "[]");
    EXPECT_EQ(formatTelegramReactions({emoji(kThumbsUp), custom("5"), ofType("paid")}),
              "[emoji:" + kThumbsUp + "=" + kThumbsUp + ", custom_emoji:5=custom_emoji:5, " +
                  "paid=paid]");
}

struct AddedCase {
    const char* name;
    std::vector<telegramReactionType> oldList;
    std::vector<telegramReactionType> newList;
    // Display values, not keys: an added emoji("") is expected as "emoji", although its key is
    // "emoji:".
    std::vector<std::string> added;
};

// A new entry is reported when its key is absent from the old list. With kFire as a custom ID
// before and as an emoji now, the keys are "custom_emoji:" and "emoji:" plus the same text, so it
// counts as added.
const AddedCase kAddedCases[] = {
    {"one added beside a kept one", {emoji(kThumbsUp)}, {emoji(kThumbsUp), emoji(kFire)}, {kFire}},
    {"replacement reports only the new one", {emoji(kThumbsUp)}, {emoji(kFire)}, {kFire}},
    {"removal reports nothing", {emoji(kThumbsUp)}, {}, {}},
    {"both empty", {}, {}, {}},
    {"custom emoji added", {}, {custom("5")}, {"custom_emoji:5"}},
    {"empty emoji on both sides is unchanged", {emoji("")}, {emoji("")}, {}},
    {"empty emoji added", {}, {emoji("")}, {"emoji"}},
    {"unfamiliar type added", {}, {ofType("paid")}, {"paid"}},
    {"unfamiliar type kept", {ofType("paid")}, {ofType("paid")}, {}},
    {"two new ones in the new list's order",
     {emoji(kThumbsUp)},
     {emoji(kFire), custom("7")},
     {kFire, "custom_emoji:7"}},
    {"repeats in the new list are kept", {}, {emoji(kFire), emoji(kFire)}, {kFire, kFire}},
    {"variation selector makes a different key",
     {emoji(kHeart)},
     {emoji(kHeartVs16)},
     {kHeartVs16}},
    {"emoji and custom ID with the same text differ", {custom(kFire)}, {emoji(kFire)}, {kFire}},
    {"custom emoji IDs compared exactly",
     {custom("5")},
     {custom("5"), custom("55")},
     {"custom_emoji:55"}},
    // An unfamiliar type named like a key collides with that key, by design of the key form.
    {"type spelled like a key", {emoji("")}, {ofType("emoji:")}, {}},
};

TEST(Reactions, AddedReactions) {
    for (const AddedCase& c : kAddedCases) {
        SCOPED_TRACE(c.name);
        // The old list goes first; swapped, the call would report removals instead.
        EXPECT_EQ(addedReactions(c.oldList, c.newList), c.added);
    }
}

struct KindsCase {
    const char* name;
    std::string raw;
    std::vector<std::string> kinds;
};

// A literal null reads like an object without keys and gives "none", while other non-objects give
// "unmarshal_error". Sorting is by byte: "C" (0x43) precedes "a" (0x61), and "é", whose first
// UTF-8 byte is 0xC3, follows "z" (0x7A).
const KindsCase kKindsCases[] = {
    {"message", R"({"update_id": 1, "message": {"text": "x"}})", {"message"}},
    {"reaction", R"({"update_id": 1, "message_reaction": {}})", {"message_reaction"}},
    {"only update_id", R"({"update_id": 1})", {"none"}},
    {"empty object", "{}", {"none"}},
    {"literal null", "null", {"none"}},
    {"null value still listed", R"({"update_id": 1, "message": null})", {"message"}},
    {"sorted, update_id left out", R"({"b": 1, "update_id": 2, "a": 3, "C": 4})", {"C", "a", "b"}},
    {"byte order puts non-ASCII last", R"({"é": 1, "z": 2, "_": 3})", {"_", "z", "é"}},
    {"duplicate key once", R"({"message": 1, "message": 2})", {"message"}},
    {"array", "[]", {"unmarshal_error"}},
    {"number", "5", {"unmarshal_error"}},
    {"string", R"("message")", {"unmarshal_error"}},
    {"empty input", "", {"unmarshal_error"}},
    {"truncated", R"({"message": )", {"unmarshal_error"}},
};

TEST(Reactions, DetectTelegramUpdateKinds) {
    for (const KindsCase& c : kKindsCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectTelegramUpdateKinds(c.raw), c.kinds);
    }
}

} // namespace
} // namespace velmora
