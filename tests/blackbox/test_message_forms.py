"""Telegram messages that hold no text of their own (locations, venues, contacts, polls, dice,
stickers, games, invoices, giveaways, stories) reach Discord as a line or two saying what they
are; a forward says where it came from; service messages are not relayed."""

from __future__ import annotations

import re
import time
from typing import NamedTuple

from fakes import DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID, TELEGRAM_CHAT_ID
from fakes.telegram import make_message

HEAD = "[TG] Alice alice: "
EDITS = {"RELAY_EDITS": "true"}
FORMATTING = {"RELAY_FORMATTING": "true"}
NOW = int(time.time())

MOSCOW = {"latitude": 55.755800, "longitude": 37.617300}
MOSCOW_LINES = ("📍 55.75580, 37.61730\n"
                "https://www.openstreetmap.org/?mlat=55.75580&mlon=37.61730#map=17/55.75580/37.61730")
SOUTH_WEST = {"latitude": -33.8567844, "longitude": -70, "horizontal_accuracy": 12.5}


def osm(lat: str, lon: str) -> str:
    return f"https://www.openstreetmap.org/?mlat={lat}&mlon={lon}#map=17/{lat}/{lon}"


def poll(question: str, options: list[str], **extra) -> dict:
    """A Bot API Poll object as a message carries it, votes and all."""
    return {"id": "5210", "question": question,
            "options": [{"text": o, "voter_count": 0} for o in options],
            "total_voter_count": 0, "is_closed": False, "is_anonymous": True,
            "type": "regular", "allows_multiple_answers": False, **extra}


def user(first: str, last: str | None = None) -> dict:
    obj = {"id": 5550009, "is_bot": False, "first_name": first}
    if last:
        obj["last_name"] = last
    return obj


def chat(title: str, kind: str, chat_id: int = -1002000) -> dict:
    return {"id": chat_id, "type": kind, "title": title}


class Case(NamedTuple):
    name: str
    fields: dict  # the message's own keys besides the sender and chat
    shown: str  # what follows the head on Discord


SHARED_STORY_CHAT = chat("Travel notes", "channel")
LONGEST_POLL = poll("q" * 300, [f"{i:02d}" + "o" * 98 for i in range(12)], type="quiz",
                    correct_option_id=0, explanation="e" * 200)

CASES = [
    Case("location", {"location": MOSCOW}, MOSCOW_LINES),
    Case("location-southern-western", {"location": SOUTH_WEST},
         "📍 -33.85678, -70.00000\n" + osm("-33.85678", "-70.00000")),
    Case("live-location",
         {"location": {**MOSCOW, "live_period": 900, "heading": 90}},
         "📍 55.75580, 37.61730 (live)\n" + osm("55.75580", "37.61730")),
    Case("venue",
         {"location": MOSCOW, "venue": {"location": MOSCOW, "title": "Red Square",
                                        "address": "Moscow, 109012", "foursquare_id": "4b"}},
         "Red Square\nMoscow, 109012\n" + MOSCOW_LINES),
    Case("contact",
         {"contact": {"phone_number": "+7 (900) 000-00-00", "first_name": "Eve",
                      "last_name": "Adams", "user_id": 5550010, "vcard": "BEGIN:VCARD"}},
         "👤 Eve Adams\n+7 (900) 000-00-00"),
    Case("contact-first-name-only", {"contact": {"phone_number": "100200", "first_name": "Eve"}},
         "👤 Eve\n100200"),
    Case("poll", {"poll": poll("Lunch?", ["Soup", "Salad"])}, "📊 Lunch?\n• Soup\n• Salad"),
    Case("poll-several-answers",
         {"poll": poll("Which days?", ["Mon", "Tue", "Wed"], allows_multiple_answers=True)},
         "📊 Which days? (several answers)\n• Mon\n• Tue\n• Wed"),
    Case("quiz-explanation-follows",
         {"poll": poll("2+2?", ["3", "4"], type="quiz", correct_option_id=1,
                       explanation="Two pairs make four")},
         "📊 2+2? (quiz)\n• 3\n• 4\nTwo pairs make four"),
    Case("largest-poll-one-post", {"poll": LONGEST_POLL},
         "📊 " + "q" * 300 + " (quiz)\n"
         + "\n".join(f"• {i:02d}" + "o" * 98 for i in range(12)) + "\n" + "e" * 200),
    Case("dice", {"dice": {"emoji": "🎲", "value": 4}}, "🎲 4"),
    Case("darts", {"dice": {"emoji": "🎯", "value": 6}}, "🎯 6"),
    Case("sticker",
         {"sticker": {"file_id": "st", "file_unique_id": "ust", "type": "regular", "width": 512,
                      "height": 512, "is_animated": False, "is_video": False, "emoji": "😀"}},
         "[sticker 😀]"),
    Case("sticker-without-emoji",
         {"sticker": {"file_id": "st2", "file_unique_id": "ust2", "type": "regular", "width": 512,
                      "height": 512, "is_animated": True, "is_video": False}},
         "[sticker]"),
    Case("game", {"game": {"title": "Lumberjack", "description": "Chop",
                           "photo": [{"file_id": "g", "file_unique_id": "ug", "width": 1,
                                      "height": 1}]}},
         "[game: Lumberjack]"),
    Case("invoice", {"invoice": {"title": "Coffee", "description": "A cup", "start_parameter": "c",
                                 "currency": "EUR", "total_amount": 300}},
         "[invoice: Coffee]"),
    Case("giveaway", {"giveaway": {"chats": [SHARED_STORY_CHAT], "winners_selection_date": NOW,
                                   "winner_count": 3, "prize_description": "Three mugs"}},
         "[giveaway]"),
    Case("story", {"story": {"chat": SHARED_STORY_CHAT, "id": 12}}, "[story]"),
    Case("paid-media", {"paid_media": {"star_count": 5, "paid_media": [
        {"type": "preview", "width": 640, "height": 480}]}, "caption": "behind a paywall"},
         "[paid media]\nbehind a paywall"),
    Case("checklist", {"checklist": {"title": "Chores", "tasks": [{"id": 1, "text": "Dishes"}]}},
         "[checklist: Chores]"),
    Case("forwarded-from-user",
         {"text": "see this", "forward_origin": {"type": "user", "date": NOW,
                                                 "sender_user": user("Bob", "Stone")}},
         "↪ forwarded from Bob Stone\nsee this"),
    Case("forwarded-from-hidden-user",
         {"text": "psst", "forward_origin": {"type": "hidden_user", "date": NOW,
                                             "sender_user_name": "Carol K"}},
         "↪ forwarded from Carol K\npsst"),
    Case("forwarded-from-chat",
         {"text": "news", "forward_origin": {"type": "chat", "date": NOW,
                                             "sender_chat": chat("Velmora fans", "supergroup"),
                                             "author_signature": "admin"}},
         "↪ forwarded from Velmora fans\nnews"),
    Case("forwarded-from-channel",
         {"forward_origin": {"type": "channel", "date": NOW, "chat": SHARED_STORY_CHAT,
                             "message_id": 77},
          "location": MOSCOW},
         "↪ forwarded from Travel notes\n" + MOSCOW_LINES),
    Case("forwarded-name-on-one-line",
         {"text": "x", "forward_origin": {"type": "hidden_user", "date": NOW,
                                          "sender_user_name": "Mallory\n[TG] Bob: fake"}},
         "↪ forwarded from Mallory [TG] Bob: fake\nx"),
]


def test_every_kind_arrives_as_its_form(fakes, start_bridge):
    start_bridge()
    for case in CASES:
        fakes.telegram.push_message(**case.fields)
    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, len(CASES))
    # One post each, in order, none empty and none past Discord's limit.
    shown = {case.name: post.content for case, post in zip(CASES, posts)}
    assert shown == {case.name: HEAD + case.shown for case in CASES}
    assert all(len(post.content) <= 2000 and post.files == [] for post in posts)
    assert fakes.telegram.calls("getFile") == []


def test_with_formatting_the_forms_are_escaped_and_links_kept(fakes, start_bridge):
    start_bridge(FORMATTING)
    text = "bold words"
    cases = [
        ({"venue": {"location": MOSCOW, "title": "*Star* _bar_", "address": "# 1 <Main> St"}},
         "\\*Star\\* \\_bar\\_\n\\# 1 \\<Main> St\n" + MOSCOW_LINES),
        ({"poll": poll("A|B?", ["- yes", "~no~"])}, "📊 A\\|B?\n• - yes\n• \\~no\\~"),
        ({"sticker": {"file_id": "s", "file_unique_id": "us", "type": "regular", "width": 1,
                      "height": 1, "is_animated": False, "is_video": False, "emoji": "😀"}},
         "\\[sticker 😀\\]"),
        ({"text": text, "entities": [{"type": "bold", "offset": 0, "length": 4}],
          "forward_origin": {"type": "hidden_user", "date": NOW, "sender_user_name": "e_f"}},
         "↪ forwarded from e\\_f\n**bold** words"),
        ({"paid_media": {"star_count": 1, "paid_media": [{"type": "preview"}]},
          "caption": "a_b c", "caption_entities": [{"type": "italic", "offset": 4, "length": 1}]},
         "\\[paid media\\]\na\\_b *c*"),
    ]
    for fields, _ in cases:
        fakes.telegram.push_message(**fields)
    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, len(cases))
    assert [p.content for p in posts] == [HEAD + shown for _, shown in cases]


def test_a_long_forwarded_text_is_split_as_texts_are(fakes, start_bridge):
    start_bridge()
    text = "word " * 700
    origin = {"type": "channel", "date": NOW, "chat": chat("Long reads", "channel"),
              "message_id": 3}
    fakes.telegram.push_message(text.strip(), forward_origin=origin)
    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 3)
    # The line break after the forward line is the last one within the first post's limit.
    assert posts[0].content == HEAD + "↪ forwarded from Long reads"
    assert all(len(p.content) <= 2000 for p in posts)
    shown = " ".join(p.content for p in posts)[len(HEAD):]
    assert shown.split() == ["↪", "forwarded", "from", "Long", "reads"] + text.split()


def test_a_live_location_is_posted_once_and_its_moves_edit_the_post(fakes, start_bridge):
    bridge = start_bridge(EDITS, wait_running=True)
    live = make_message(location={**MOSCOW, "live_period": 3600})
    fakes.telegram.push_update({"message": live})
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post.content == HEAD + "📍 55.75580, 37.61730 (live)\n" + osm("55.75580", "37.61730")

    moved = {"latitude": 55.7601, "longitude": 37.6185}
    fakes.telegram.push_update({"edited_message": dict(live, location={**moved, "live_period": 3600},
                                                       edit_date=NOW + 30)})
    fakes.discord.changes.wait(lambda r: r.method == "PATCH")
    shown = fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"]
    assert shown == HEAD + "📍 55.76010, 37.61850 (live)\n" + osm("55.76010", "37.61850")
    # Sharing stopped: the last position stays, no longer live.
    fakes.telegram.push_update({"edited_message": dict(live, location=moved, edit_date=NOW + 60)})
    fakes.discord.changes.wait(lambda r: r.method == "PATCH", count=2)
    shown = fakes.discord.find(DISCORD_CHANNEL_ID, post.message["id"])["content"]
    assert shown == HEAD + "📍 55.76010, 37.61850\n" + osm("55.76010", "37.61850")
    # The same position again changes nothing.
    fakes.telegram.push_update({"edited_message": dict(live, location=moved, edit_date=NOW + 90)})
    bridge.wait_for_line(r"skipped: its text is as relayed")
    assert len(fakes.discord.created(DISCORD_CHANNEL_ID)) == 1
    assert len(fakes.discord.changes) == 2


def test_without_edits_a_live_location_is_posted_once(fakes, start_bridge):
    start_bridge()
    poll_request = fakes.telegram.wait_for_request("getUpdates")
    assert "edited_message" not in poll_request.fields["allowed_updates"]
    live = make_message(location={**MOSCOW, "live_period": 60})
    fakes.telegram.push_update({"message": live})
    # Telegram may still hand out an update of a kind no longer asked for, queued before.
    fakes.telegram.push_update({"edited_message": dict(live, location=SOUTH_WEST, edit_date=NOW)})
    fakes.telegram.push_message("after")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "after")
    assert [p.content for p in fakes.discord.created(DISCORD_CHANNEL_ID)] == [
        HEAD + "📍 55.75580, 37.61730 (live)\n" + osm("55.75580", "37.61730"), HEAD + "after"]
    assert len(fakes.discord.changes) == 0


def test_service_messages_are_not_relayed_and_say_so_in_one_line(fakes, start_bridge):
    bridge = start_bridge()
    services = {
        "new_chat_members": [user("Dan")],
        "left_chat_member": user("Dan"),
        "new_chat_title": "Velmora 2",
        "new_chat_photo": [{"file_id": "cp", "file_unique_id": "ucp", "width": 160, "height": 160}],
        "pinned_message": make_message("pinned text"),
        "forum_topic_created": {"name": "Ideas", "icon_color": 7322096},
    }
    ids = []
    for key, value in services.items():
        message = make_message(**{key: value})
        ids.append(message["message_id"])
        fakes.telegram.push_update({"message": message})
    fakes.telegram.push_message("after")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    for message_id, key in zip(ids, services):
        line = (f"[Telegram] message {message_id} from chat {TELEGRAM_CHAT_ID} skipped: "
                f"a service message ({key})")
        assert bridge.count(re.escape(line) + "$") == 1, line
    assert [p.content for p in fakes.discord.created(DISCORD_CHANNEL_ID)] == [HEAD + "after"]
    assert fakes.telegram.calls("getFile") == []


def test_the_trigger_repost_and_a_reply_quote_carry_the_form(fakes, start_bridge):
    start_bridge({"RELAY_REPLIES": "true"}, wait_running=True)
    location = make_message(location=MOSCOW)
    fakes.telegram.push_update({"message": location})
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    fakes.telegram.push_reaction(location["message_id"], new=["\u270d\ufe0f"])
    repost = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert repost.content == HEAD + MOSCOW_LINES

    # A reply to a poll the bridge never saw quotes the poll's start.
    unseen = make_message(message_id=515151, first_name="Bob", username="bob",
                          poll=poll("Lunch?", ["Soup", "Salad"]))
    fakes.telegram.push_update({"message": make_message("soup!", reply_to_message=unseen)})
    answer = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID,
                                            where=lambda m: m.content.endswith("soup!"))
    assert answer.content == "> Bob bob: 📊 Lunch? • Soup • Salad\n" + HEAD + "soup!"
