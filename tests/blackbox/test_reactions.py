"""Reactions on Telegram messages: the notice in the main channel, the trigger match and the
duplicate of the cached message in the reaction channel."""

from __future__ import annotations

import re

import pytest

from fakes import (
    DISCORD_CHANNEL_ID,
    DISCORD_REACTION_CHANNEL_ID,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
    custom_emoji,
)

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
NOTICE = "реакция поставлена"
DEFAULT_TRIGGER = "\u270d\ufe0f"
WRITING_HAND = "\u270d"
WRITING_HAND_MEDIUM_SKIN = "\u270d\U0001f3fd"


def messages(bridge) -> list[str]:
    """The log entries without their date and time (continuation lines dropped)."""
    return [LOG_PREFIX.sub("", line) for line in bridge.lines if LOG_PREFIX.match(line)]


def quoted(value: str) -> str:
    """The %q form for the values used here: printable, without quotes or backslashes."""
    return f'"{value}"'


def duplicated_line(message_id: int, reaction: str, chat_id: int = TELEGRAM_CHAT_ID) -> str:
    return (f"[Bridge] duplicated message {message_id} from chat {chat_id} "
            f"to reaction channel by reaction {quoted(reaction)}")


def relay(fakes, text="text", **kwargs) -> int:
    """Sends a Telegram message, waits until it reached the main channel, returns its ID."""
    update = fakes.telegram.push_message(text, **kwargs)
    ending = ": " + (text or "")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith(ending))
    return update["message"]["message_id"]


def barrier(fakes, bridge) -> None:
    """Updates are taken in one after another and the main channel's outbox delivers in order, so
    once a later message is posted and logged there, everything the earlier updates were going to
    log or post to the main channel has been. (The reaction channel has an outbox of its own.)"""
    fakes.telegram.push_message("barrier")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.endswith(": barrier"))
    bridge.wait_for_line(re.escape("[Bridge] Пересылка сообщения от telegram (Alice alice): barrier"))


def contents(fakes, channel_id) -> list[str]:
    return [m.content for m in fakes.discord.created(channel_id)]


@pytest.mark.parametrize(
    "reaction",
    [WRITING_HAND, DEFAULT_TRIGGER, WRITING_HAND_MEDIUM_SKIN],
    ids=["plain", "variation-selector", "skin-tone"],
)
def test_trigger_reaction_posts_notice_and_duplicate(fakes, start_bridge, reaction):
    bridge = start_bridge()
    message_id = relay(fakes, "text")
    fakes.telegram.push_reaction(message_id, old=[], new=[reaction])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: text"
    assert duplicate.request.json["content"] == "[TG] Alice alice: text"
    bridge.wait_for_line(re.escape(duplicated_line(message_id, reaction)) + "$")
    notice = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=1)
    assert notice.content == NOTICE

    lines = messages(bridge)
    chat = TELEGRAM_CHAT_ID
    expected = [
        f"[Telegram][diag] message_reaction chat_id={chat} message_id={message_id} "
        f"old=[] new=[emoji:{reaction}={reaction}]",
        f"[Telegram][diag] added reaction chat_id={chat} message_id={message_id} reaction={quoted(reaction)}",
        duplicated_line(message_id, reaction),
    ]
    assert [line for line in lines if line in expected] == expected

    # Nothing remembers an earlier duplicate: another user's trigger copies the message again.
    fakes.telegram.push_reaction(message_id, old=[], new=[reaction], user_id=5550003, first_name="Carol")
    fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID, index=1)
    # The notices have an outbox of their own (the main channel's): the second may come later.
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=2)
    assert contents(fakes, DISCORD_REACTION_CHANNEL_ID) == ["[TG] Alice alice: text"] * 2
    assert contents(fakes, DISCORD_CHANNEL_ID) == ["[TG] Alice alice: text", NOTICE, NOTICE]


@pytest.mark.parametrize(
    "configured, reaction, shown",
    [
        ("   ", DEFAULT_TRIGGER, DEFAULT_TRIGGER),
        (" custom_emoji:5 ", custom_emoji("5"), "custom_emoji:5"),
        (WRITING_HAND_MEDIUM_SKIN, WRITING_HAND, WRITING_HAND),
    ],
    ids=["spaces-mean-default", "custom-emoji-trimmed", "skin-tone-configured"],
)
def test_configured_trigger_matches(fakes, start_bridge, configured, reaction, shown):
    bridge = start_bridge({"TELEGRAM_DUPLICATE_REACTION": configured})
    message_id = relay(fakes, "text")
    fakes.telegram.push_reaction(message_id, old=[], new=[reaction])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: text"
    bridge.wait_for_line(re.escape(duplicated_line(message_id, shown)) + "$")


@pytest.mark.parametrize(
    "configured, reaction, line",
    [
        (None, "👍", '[Bridge] reaction "👍" does not match configured "✍️"'),
        (None, custom_emoji("5"), '[Bridge] reaction "custom_emoji:5" does not match configured "✍️"'),
        (None, {"type": "paid"}, '[Bridge] reaction "paid" does not match configured "✍️"'),
        ("custom_emoji:5", DEFAULT_TRIGGER,
         '[Bridge] reaction "✍️" does not match configured "custom_emoji:5"'),
    ],
    ids=["thumbs-up", "custom-emoji-vs-default", "paid", "emoji-vs-custom"],
)
def test_other_reaction_posts_only_the_notice(fakes, start_bridge, configured, reaction, line):
    bridge = start_bridge({"TELEGRAM_DUPLICATE_REACTION": configured})
    message_id = relay(fakes, "text")
    fakes.telegram.push_reaction(message_id, old=[], new=[reaction])

    bridge.wait_for_line(re.escape(line) + "$")
    barrier(fakes, bridge)
    assert contents(fakes, DISCORD_CHANNEL_ID) == [
        "[TG] Alice alice: text", NOTICE, "[TG] Alice alice: barrier",
    ]
    assert fakes.discord.created(DISCORD_REACTION_CHANNEL_ID) == []


@pytest.mark.parametrize(
    "old, new, added",
    [
        ([], ["👍", DEFAULT_TRIGGER], ["👍", DEFAULT_TRIGGER]),
        (["👍"], [DEFAULT_TRIGGER], [DEFAULT_TRIGGER]),
        (["👍"], ["👍", DEFAULT_TRIGGER], [DEFAULT_TRIGGER]),
        ([DEFAULT_TRIGGER], [], []),
    ],
    ids=["two-added", "replaced", "one-kept-one-added", "removed"],
)
def test_each_added_reaction_is_handled_in_order(fakes, start_bridge, old, new, added):
    bridge = start_bridge()
    message_id = relay(fakes, "text")
    fakes.telegram.push_reaction(message_id, old=old, new=new)
    barrier(fakes, bridge)

    prefix = f"[Telegram][diag] added reaction chat_id={TELEGRAM_CHAT_ID} message_id={message_id} reaction="
    lines = messages(bridge)
    assert [line[len(prefix):] for line in lines if line.startswith(prefix)] == [quoted(r) for r in added]
    no_added = (f"[Telegram][diag] message_reaction chat_id={TELEGRAM_CHAT_ID} "
                f"message_id={message_id} has no added reactions")
    assert (no_added in lines) == (not added)
    assert contents(fakes, DISCORD_CHANNEL_ID) == (
        ["[TG] Alice alice: text"] + [NOTICE] * len(added) + ["[TG] Alice alice: barrier"]
    )
    triggers = added.count(DEFAULT_TRIGGER)
    if triggers:
        fakes.discord.wait_for_messages(DISCORD_REACTION_CHANNEL_ID, triggers)
    assert contents(fakes, DISCORD_REACTION_CHANNEL_ID) == ["[TG] Alice alice: text"] * triggers


def test_duplicate_of_a_photo_downloads_it_afresh(fakes, start_bridge):
    bridge = start_bridge()
    photo = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 8
    fakes.telegram.add_file("p_small", "photos/small.jpg", b"\xff\xd8\xff small")
    fakes.telegram.add_file("p_big", "photos/big.jpg", photo)
    message_id = relay(fakes, None, photo=["p_small", "p_big"], caption="ignored")
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: "
    assert [(f.field, f.filename, f.data) for f in duplicate.files] == [("files[0]", "big.jpg", photo)]
    downloads = [r.path for r in fakes.telegram.file_requests.items()]
    assert downloads == [f"/file/bot{TELEGRAM_TOKEN}/photos/big.jpg"] * 2
    # The cache holds the file_id: its link is asked for afresh, as the first may have expired.
    assert len(fakes.telegram.calls("getFile")) == 2
    bridge.wait_for_line(re.escape(duplicated_line(message_id, DEFAULT_TRIGGER)))
    assert bridge.wait_tmpdir_empty() == []


def test_reaction_to_an_unknown_message_posts_the_notice_only(fakes, start_bridge):
    bridge = start_bridge()
    relay(fakes, "known")
    fakes.telegram.push_reaction(999, old=[], new=[DEFAULT_TRIGGER])

    bridge.wait_for_line(re.escape(
        f'[Telegram] reaction "✍️" for message 999 in chat {TELEGRAM_CHAT_ID} ignored: '
        "original message not in cache"
    ) + "$")
    barrier(fakes, bridge)
    assert contents(fakes, DISCORD_CHANNEL_ID) == [
        "[TG] Alice alice: known", NOTICE, "[TG] Alice alice: barrier",
    ]
    assert fakes.discord.created(DISCORD_REACTION_CHANNEL_ID) == []


def test_cache_key_tells_chats_apart(fakes, start_bridge):
    bridge = start_bridge()
    other_chat = -1009876543210
    message_id = relay(fakes, "from the main chat", message_id=4242)
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER], chat_id=other_chat)
    bridge.wait_for_line(re.escape(
        f"for message {message_id} in chat {other_chat} ignored: original message not in cache"
    ))
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: from the main chat"
    assert len(fakes.discord.created(DISCORD_REACTION_CHANNEL_ID)) == 1


@pytest.mark.parametrize("value", ["", "   "], ids=["empty", "spaces"])
def test_no_reaction_channel_means_notice_only(fakes, start_bridge, value):
    bridge = start_bridge({"DISCORD_REACTION_CHANNEL_ID": value})
    message_id = relay(fakes, "text")
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    skipped = "[Bridge] reaction duplicate skipped: DISCORD_REACTION_CHANNEL_ID is empty"
    bridge.wait_for_line(re.escape(skipped) + "$")
    barrier(fakes, bridge)
    assert contents(fakes, DISCORD_CHANNEL_ID) == [
        "[TG] Alice alice: text", NOTICE, "[TG] Alice alice: barrier",
    ]
    assert fakes.discord.created(DISCORD_REACTION_CHANNEL_ID) == []


def test_no_main_channel_still_duplicates_without_a_notice(fakes, start_bridge):
    bridge = start_bridge({"DISCORD_CHANNEL_ID": ""})
    update = fakes.telegram.push_message("cached anyway")
    message_id = update["message"]["message_id"]
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: cached anyway"
    bridge.wait_for_line(re.escape(duplicated_line(message_id, DEFAULT_TRIGGER)))
    assert [m.channel_id for m in fakes.discord.created()] == [DISCORD_REACTION_CHANNEL_ID]
    assert len([r for r in fakes.discord.requests.items() if r.path.endswith("/messages")]) == 1


def test_cache_limit_evicts_the_oldest_message(fakes, start_bridge):
    bridge = start_bridge({"MESSAGE_CACHE_LIMIT": "1"})
    first = relay(fakes, "first")
    second = relay(fakes, "second")
    fakes.telegram.push_reaction(first, old=[], new=[DEFAULT_TRIGGER])
    fakes.telegram.push_reaction(second, old=[], new=[DEFAULT_TRIGGER])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == "[TG] Alice alice: second"
    bridge.wait_for_line(re.escape(duplicated_line(second, DEFAULT_TRIGGER)))
    assert (f'[Telegram] reaction "✍️" for message {first} in chat {TELEGRAM_CHAT_ID} ignored: '
            "original message not in cache") in messages(bridge)
    assert len(fakes.discord.created(DISCORD_REACTION_CHANNEL_ID)) == 1


def test_refused_duplicate_is_logged(fakes, start_bridge):
    bridge = start_bridge()
    fakes.discord.forbid(DISCORD_REACTION_CHANNEL_ID)
    message_id = relay(fakes, "text")
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    line = bridge.wait_for_line(
        re.escape("[Bridge] failed to send duplicated message to reaction Discord channel: ")
        + r"HTTP 403 Forbidden, (.*)$"
    )
    assert "Missing Access" in line.group(1)
    assert bridge.count(r"\[Bridge\] duplicated message ") == 0
    # The notice goes through the main channel's outbox, beside the duplicate's.
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, index=1)
    assert contents(fakes, DISCORD_CHANNEL_ID) == ["[TG] Alice alice: text", NOTICE]


def test_refused_duplicate_upload_goes_as_text_naming_the_file_and_says_so(fakes, start_bridge):
    bridge = start_bridge()
    fakes.telegram.add_file("doc", "documents/big.bin", b"\x01" * 2048)
    message_id = relay(fakes, "with a file", document="doc")
    fakes.discord.fail_channel(DISCORD_REACTION_CHANNEL_ID, 413,
                               {"message": "Request entity too large", "code": 40005})
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    # A Telegram link would need the token: the file is named with the reason instead.
    assert duplicate.content == ("[TG] Alice alice: with a file\n[document, 1000 B: not accepted by "
                                 "Discord: HTTP 413 Request Entity Too Large]")
    assert duplicate.files == [] and "[REDACTED]" not in duplicate.content
    line = bridge.wait_for_line(re.escape(duplicated_line(message_id, DEFAULT_TRIGGER) +
                                          " as text naming its files (upload refused: HTTP 413 ") + ".*")
    assert "Request entity too large" in line.string
    barrier(fakes, bridge)
    assert bridge.count(r"\[Bridge\] failed to send duplicated message") == 0


def test_long_duplicate_is_split_like_the_relay(fakes, start_bridge):
    bridge = start_bridge()
    text = "\n".join("line " + "q" * 95 for _ in range(30))
    message_id = fakes.telegram.push_message(text)["message"]["message_id"]
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    fakes.telegram.push_reaction(message_id, old=[], new=[DEFAULT_TRIGGER])

    first, second = fakes.discord.wait_for_messages(DISCORD_REACTION_CHANNEL_ID, 2)
    main = [m.content for m in fakes.discord.created(DISCORD_CHANNEL_ID)][:2]
    assert [first.content, second.content] == main
    assert all(len(c) <= 2000 for c in main)
    bridge.wait_for_line(re.escape(duplicated_line(message_id, DEFAULT_TRIGGER)) + "$")
