"""Discord messages beyond text and files, as they reach Telegram: stickers (their pictures with
RELAY_STICKERS), embeds, polls and forwards as lines of text; the notices Discord writes itself
are not relayed. The same forms in edits and in what the catch-up reads back."""

from __future__ import annotations

import json
import re

import pytest

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID
from fakes.discord_forms import (
    APNG, CALL, GIF, LOTTIE, MEMBER_JOIN, PIN, PNG, embed, embeds, forward, notice, poll, stickers,
)

HEAD = "[DS] carol: "
ON = {"RELAY_FORMATTING": "true"}
WAVE = ("1400000000000000001", "Wave", PNG)
PNG_BYTES = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x01\x40\x00\x00\x01\x40\x08\x06" + bytes(200)
GIF_BYTES = b"GIF89a\x40\x01\x40\x01\x80\x00\x00" + bytes(200)


def units(text: str) -> int:
    """Length in UTF-16 code units, as the Bot API counts."""
    return len(text.encode("utf-16-le")) // 2


def entity(text: str, part: str, kind: str) -> dict:
    return {"type": kind, "offset": units(text[: text.index(part)]), "length": units(part)}


def texts_sent(fakes, count: int, timeout: float = 10) -> list:
    found = fakes.telegram.requests.wait(
        lambda r: r.extra["api_method"] == "sendMessage" and r.status is not None, count, timeout)
    return sorted(found, key=lambda r: r.time)


def post(fakes, content: str = "", fields=None, **kwargs) -> dict:
    return fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, content, fields=fields, **kwargs)


LONG_CARD = embed(title="Report", description="y" * 4096, url="https://ci.example/runs/7")

CASES = [
    ("sticker", "", stickers(WAVE), HEAD + "[sticker: Wave]"),
    # The sender's text follows the form; Lottie stickers have no picture, so even with
    # RELAY_STICKERS (off here) they are named.
    ("sticker-with-text", "hello", stickers(("1400000000000000002", "Dance", LOTTIE)),
     HEAD + "[sticker: Dance]\nhello"),
    ("poll", "", poll("Lunch?", [("🍕", "Pizza"), "Soup"], multiselect=True),
     HEAD + "📊 Lunch?\n• 🍕 Pizza\n• Soup\n(several answers)"),
    ("poll-one-answer", "", poll("Coming?", ["Yes", "No"]), HEAD + "📊 Coming?\n• Yes\n• No"),
    # A preview of the address the content holds says nothing new (Discord adds the slash).
    ("link-preview", "see https://example.com/page",
     embeds(embed("article", title="Example", description="An example", url="https://example.com/page/")),
     HEAD + "see https://example.com/page"),
    ("preview-of-another-address", "https://youtu.be/abc",
     embeds(embed("video", title="A talk", description="About things",
                  url="https://www.youtube.com/watch?v=abc")),
     HEAD + "https://youtu.be/abc\nA talk\nAbout things\nhttps://www.youtube.com/watch?v=abc"),
    ("forward", "", forward("the original"), HEAD + "↪ forwarded\nthe original"),
    ("forward-of-a-card", "", forward(embeds=[
        embed(title="Build passed", description="main at abc123", url="https://ci.example/1"),
        embed(image="https://images.example/graph.png")]),
     HEAD + "↪ forwarded\nBuild passed\nmain at abc123\nhttps://ci.example/1\n"
     "https://images.example/graph.png"),
    ("forward-of-a-sticker", "", forward(sticker_items=stickers(WAVE)["sticker_items"]),
     HEAD + "↪ forwarded\n[sticker: Wave]"),
]


@pytest.mark.parametrize("content, fields, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_kind_arrives_as_its_text(fakes, start_bridge, content, fields, text):
    bridge = start_bridge()
    post(fakes, content, fields)

    [request] = texts_sent(fakes, 1)
    assert request.status == 200
    assert sorted(request.field_list) == sorted([("chat_id", str(TELEGRAM_CHAT_ID)), ("text", text)])
    # The log names what is relayed (its further lines continue the entry).
    first_line = text.removeprefix(HEAD).split("\n")[0]
    bridge.wait_for_line(re.escape("[Bridge] Пересылка сообщения от discord (carol): " + first_line) + "$")


@pytest.mark.parametrize(
    "fields, text, formatted",
    [
        # What Discord shows as written stays as written: names, titles and polls are no markdown.
        (poll("Is *this* ok?", ["a_b", "**c**"]), HEAD + "📊 Is *this* ok?\n• a_b\n• **c**", []),
        (forward("**bold** text", embeds=[embed(title="*Title*", description="__under__ ~~gone~~")]),
         HEAD + "↪ forwarded\nbold text\n*Title*\nunder gone",
         [("bold", "bold"), ("under", "underline"), ("gone", "strikethrough")]),
    ],
    ids=["poll", "forward-with-markdown"],
)
def test_with_formatting_forms_are_plain_and_the_markdown_in_them_converted(
        fakes, start_bridge, fields, text, formatted):
    start_bridge(ON)
    post(fakes, "", fields)

    [request] = texts_sent(fakes, 1)
    assert request.fields["text"] == text
    expected = [entity(text, part, kind) for part, kind in formatted]
    assert json.loads(request.fields.get("entities", "[]")) == expected


def test_a_long_forward_is_split_within_telegrams_limit(fakes, start_bridge):
    start_bridge()
    post(fakes, "", forward("q" * 4000, embeds=[LONG_CARD]))

    pieces = [r.fields["text"] for r in texts_sent(fakes, 3)]
    assert all(units(p) <= 4096 for p in pieces)
    assert pieces[0].startswith(HEAD + "↪ forwarded\nqqq")
    joined = "".join(pieces)
    assert joined.count("q") == 4000 and joined.count("y") == 4096
    assert joined.rstrip().endswith("https://ci.example/runs/7")


@pytest.mark.parametrize(
    "kind, extension, method",
    [(PNG, "png", "sendPhoto"), (APNG, "png", "sendPhoto"), (GIF, "gif", "sendPhoto")],
    ids=["png", "apng", "gif"],
)
def test_with_relay_stickers_a_sticker_arrives_as_its_picture(fakes, start_bridge, kind, extension, method):
    sticker_id = "1400000000000000009"
    data = GIF_BYTES if kind == GIF else PNG_BYTES
    fakes.media.add(f"/stickers/{sticker_id}.{extension}", data,
                    content_type="image/gif" if kind == GIF else "image/png")
    start_bridge({"RELAY_STICKERS": "true", "DISCORD_MEDIA_URL": fakes.media.url})
    post(fakes, "", stickers((sticker_id, "Wave", kind)))

    upload = fakes.telegram.wait_for_answered(method)
    assert upload.status == 200
    assert upload.fields["caption"] == HEAD
    [file] = upload.files
    assert file.filename == f"{sticker_id}.{extension}"
    assert file.data == data
    assert fakes.telegram.calls("sendMessage") == []


def test_a_sticker_picture_the_cdn_refuses_arrives_as_its_link(fakes, start_bridge):
    url = fakes.media.add("/stickers/1400000000000000009.png", b"<html>not found</html>", status=404,
                          content_type="text/html")
    bridge = start_bridge({"RELAY_STICKERS": "true", "DISCORD_MEDIA_URL": fakes.media.url})
    post(fakes, "", stickers(("1400000000000000009", "Wave", PNG)))

    [request] = texts_sent(fakes, 1)
    assert request.fields["text"] == HEAD + url
    assert bridge.count(re.escape("[Bridge] media download failed: ")) == 1
    assert [r.extra["api_method"] for r in fakes.telegram.calls() if r.extra["api_method"].startswith("send")] \
        == ["sendMessage"]


def test_with_relay_stickers_a_lottie_sticker_is_named_and_nothing_fetched(fakes, start_bridge):
    start_bridge({"RELAY_STICKERS": "true", "DISCORD_MEDIA_URL": fakes.media.url})
    post(fakes, "", stickers(("1400000000000000003", "Dance", LOTTIE)))

    [request] = texts_sent(fakes, 1)
    assert request.fields["text"] == HEAD + "[sticker: Dance]"
    assert fakes.media.requests_for() == []


def test_notices_and_empty_messages_are_not_relayed_with_a_line_each(fakes, start_bridge):
    bridge = start_bridge()
    skipped = [(post(fakes, "", notice(kind)), f"a notice of Discord's own (message type {kind})")
               for kind in (CALL, PIN, MEMBER_JOIN)]
    # Without the Message Content intent Discord sends a message with nothing in it.
    skipped.append((post(fakes, ""), "it has nothing to show"))
    post(fakes, "after them")

    [request] = texts_sent(fakes, 1)
    assert request.fields["text"] == HEAD + "after them"
    for message, why in skipped:
        assert bridge.count(re.escape(f"[Discord] message {message['id']} from carol not relayed: {why}")) == 1
    assert bridge.count(r"\[Discord\] carol: $") == 0
    assert [r.extra["api_method"] for r in fakes.telegram.calls()
            if r.extra["api_method"] not in ("getMe", "getUpdates")] == ["sendMessage"]


def test_an_edit_carries_the_forms_and_a_preview_unfurled_later_changes_nothing(fakes, start_bridge):
    start_bridge({"RELAY_EDITS": "true"})
    original = post(fakes, "see https://example.com/a", stickers(WAVE))
    [sent] = texts_sent(fakes, 1)
    assert sent.fields["text"] == HEAD + "[sticker: Wave]\nsee https://example.com/a"

    preview = embeds(embed("article", title="A", description="page a", url="https://example.com/a"))
    fakes.discord.gateway.dispatch("MESSAGE_UPDATE", dict(original, **preview))
    fakes.discord.gateway.dispatch(
        "MESSAGE_UPDATE", dict(original, content="see https://example.com/a now", **preview))
    edit = fakes.telegram.wait_for_answered("editMessageText")
    assert edit.status == 200
    assert edit.fields["text"] == HEAD + "[sticker: Wave]\nsee https://example.com/a now"
    post(fakes, "barrier")
    texts_sent(fakes, 2)
    assert len(fakes.telegram.calls("editMessageText")) == 1


def test_the_catch_up_reads_back_the_same_forms(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    texts_sent(fakes, 1)
    gateway.send_invalid_session(resumable=False)
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "", fields=poll("Lunch?", ["Pizza", "Soup"]))
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "", fields=notice(PIN))
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "", fields=forward("the original"))
    gateway.wait_for_identify(index=1, timeout=15)
    bridge.wait_for_line(re.escape("[Discord] caught up 3 message(s) of channel " + DISCORD_CHANNEL_ID))

    assert [r.fields["text"] for r in texts_sent(fakes, 3)] == [
        HEAD + "before", HEAD + "📊 Lunch?\n• Pizza\n• Soup", HEAD + "↪ forwarded\nthe original"]
    assert bridge.count(r"not relayed: a notice of Discord's own \(message type 6\)") == 1
