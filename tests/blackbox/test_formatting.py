"""RELAY_FORMATTING: Telegram entities reach Discord as markdown, Discord markdown reaches
Telegram as entities; off, both texts go exactly as they did before."""

from __future__ import annotations

import json

import pytest

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID

ON = {"RELAY_FORMATTING": "true"}
CHAT = str(TELEGRAM_CHAT_ID)
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02" + bytes(range(200))


def units(text: str) -> int:
    """Length in UTF-16 code units, as the Bot API counts."""
    return len(text.encode("utf-16-le")) // 2


def entity(text: str, part: str, kind: str, **extra) -> dict:
    """The entity of `kind` over the first occurrence of `part` in text."""
    return {"type": kind, "offset": units(text[: text.index(part)]), "length": units(part), **extra}


def post(fakes, content: str, attachments=()) -> dict:
    return fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, content, attachments=attachments)


def sent_texts(fakes, count: int = 1) -> list:
    found = fakes.telegram.requests.wait(
        lambda r: r.extra["api_method"] == "sendMessage" and r.status is not None, count, 10
    )
    return sorted(found, key=lambda r: r.time)


# A Telegram message with each kind of entity, an emoji before them (two UTF-16 units), and
# markdown characters of its own in the plain parts.
TG_TEXT = "😀 bold italic code read docs at https://e.com/a_b 2*3 snake_case"
TG_ENTITIES = [
    entity(TG_TEXT, "bold", "bold"),
    entity(TG_TEXT, "italic", "italic"),
    entity(TG_TEXT, "code", "code"),
    entity(TG_TEXT, "docs", "text_link", url="https://docs.example.org/x"),
    entity(TG_TEXT, "https://e.com/a_b", "url"),
]


@pytest.mark.parametrize(
    "env, content",
    [
        (
            ON,
            "[TG] \\*bob\\* alice: 😀 **bold** *italic* `code` read [docs](https://docs.example.org/x) "
            "at https://e.com/a_b 2\\*3 snake\\_case",
        ),
        ({}, "[TG] *bob* alice: " + TG_TEXT),
    ],
    ids=["on", "off"],
)
def test_telegram_entities_reach_discord_as_markdown(fakes, start_bridge, env, content):
    bridge = start_bridge(env)
    fakes.telegram.push_message(TG_TEXT, first_name="*bob*", entities=TG_ENTITIES)

    post_made = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert post_made.content == content
    body = dict(post_made.request.json)
    body.pop("nonce"), body.pop("enforce_nonce")
    assert body == {"content": content, "tts": False, "allowed_mentions": {"parse": []}}
    # The log shows the text as written, not as markdown.
    bridge.wait_for_line(r"\[Telegram\] \*bob\* alice: " + "😀 bold italic")


def test_long_telegram_text_is_cut_with_its_markers_closed_and_reopened(fakes, start_bridge):
    start_bridge(ON)
    text = " ".join(f"word{i}" for i in range(500))  # about 3400 characters
    fakes.telegram.push_message(text, entities=[{"type": "bold", "offset": 0, "length": units(text)}])

    posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    first, second = (p.content for p in posts)
    assert first.startswith("[TG] Alice alice: **word0 ") and first.endswith("**")
    assert second.startswith("**word") and second.endswith(" word499**")
    assert all(len(p.content) <= 2000 for p in posts)
    shown = (first.removeprefix("[TG] Alice alice: ") + " " + second).replace("**", "")
    assert shown == text


DS_CONTENT = "**bold**, see [the docs](https://e.com/d) and ```py\nprint(1)\n``` \\*lit\\* 😀 *end*"
DS_TEXT = "[DS] carol: bold, see the docs and print(1) *lit* 😀 end"


def test_discord_markdown_reaches_telegram_as_entities(fakes, start_bridge):
    start_bridge(ON)
    post(fakes, DS_CONTENT)

    [request] = sent_texts(fakes)
    assert request.status == 200
    fields = dict(request.field_list)
    assert sorted(fields) == ["chat_id", "entities", "text"]  # entities, never parse_mode
    assert fields["text"] == DS_TEXT
    assert json.loads(fields["entities"]) == [
        entity(DS_TEXT, "bold", "bold"),
        entity(DS_TEXT, "the docs", "text_link", url="https://e.com/d"),
        entity(DS_TEXT, "print(1)", "pre", language="py"),
        entity(DS_TEXT, "end", "italic"),
    ]


def test_discord_markdown_goes_as_written_when_off(fakes, start_bridge):
    start_bridge()
    post(fakes, DS_CONTENT)

    [request] = sent_texts(fakes)
    assert sorted(request.field_list) == sorted([("chat_id", CHAT), ("text", "[DS] carol: " + DS_CONTENT)])


def test_a_caption_carries_its_entities(fakes, start_bridge):
    start_bridge(ON)
    url = fakes.media.add("/attachments/1/2/pic.png", PNG, content_type="image/png")
    post(fakes, "look at **this**", attachments=[url])

    [upload] = fakes.telegram.requests.wait(
        lambda r: r.extra["api_method"] == "sendPhoto" and r.status is not None, 1, 10
    )
    assert upload.status == 200
    caption = "[DS] carol: look at this"
    assert upload.fields["caption"] == caption
    assert json.loads(upload.fields["caption_entities"]) == [entity(caption, "this", "bold")]
    assert "entities" not in upload.fields and "parse_mode" not in upload.fields


def test_long_discord_text_splits_its_entities_at_the_cut(fakes, start_bridge):
    start_bridge(ON)
    # 3,499 characters (Discord allows 4,000), 4,199 UTF-16 units (Telegram's pieces hold 4,096).
    words = " ".join(f"\U0001F600{i:03}" for i in range(700))
    post(fakes, "||" + words + "||")

    first, second = sent_texts(fakes, 2)
    head = "[DS] carol: "
    one, two = first.fields["text"], second.fields["text"]
    assert (one + " " + two) == head + words
    assert json.loads(first.fields["entities"]) == [
        {"type": "spoiler", "offset": units(head), "length": units(one) - units(head)}
    ]
    assert json.loads(second.fields["entities"]) == [{"type": "spoiler", "offset": 0, "length": units(two)}]


def test_edits_carry_the_formatting_as_new_relays_do(fakes, start_bridge):
    start_bridge({**ON, "RELAY_EDITS": "true"}, wait_running=True)
    # Telegram to Discord: the edited text's entities become markdown in the same post.
    original = fakes.telegram.push_message("plain")["message"]
    first = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert first.content == "[TG] Alice alice: plain"
    edited = "now bold 2*2"
    message = dict(original, text=edited, edit_date=1, entities=[entity(edited, "bold", "bold")])
    fakes.telegram.push_update({"edited_message": message})
    fakes.discord.changes.wait(lambda r: r.method == "PATCH")
    content = fakes.discord.find(DISCORD_CHANNEL_ID, first.message["id"])["content"]
    assert content == "[TG] Alice alice: now **bold** 2\\*2"

    # Discord to Telegram: the edit goes with its entities, the markers taken out.
    ds = post(fakes, "**was** bold")
    [sent] = sent_texts(fakes)
    assert json.loads(sent.fields["entities"]) == [{"type": "bold", "offset": 12, "length": 3}]
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(ds, content="now *italic*"))
    [change] = fakes.telegram.requests.wait(
        lambda r: r.extra["api_method"] == "editMessageText" and r.status is not None, 1, 10
    )
    assert change.status == 200
    assert change.fields["text"] == "[DS] carol: now italic"
    assert json.loads(change.fields["entities"]) == [{"type": "italic", "offset": 16, "length": 6}]
