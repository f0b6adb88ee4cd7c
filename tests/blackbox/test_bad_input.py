"""What outsiders can send: oversized texts, deeply nested JSON, lone surrogates, hostile file
names and headers, unwritable temporary directories and media URLs that never deliver.

Each case ends in a log line or the text fallback, and a normal message sent afterwards must
still be relayed: one bad message never stops the bridge.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import socket

import pytest

from fakes import DISCORD_CHANNEL_ID, make_message_create, make_message_update
from fakes.discord import snowflake

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
MAIN_FAILURE = "[Bridge] failed to send telegram message to main Discord channel: "
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(64))


def nested(depth: int) -> str:
    """JSON arrays nested `depth` deep."""
    return "[" * depth + "]" * depth


def with_log(bridge, wait):
    """Runs a fake's wait; a timeout also shows the end of the bridge's log."""
    try:
        return wait()
    except AssertionError as error:
        tail = "\n".join(line[:300] for line in bridge.lines[-30:])
        raise AssertionError(f"{error}\n--- end of the bridge log ---\n{tail}") from None


def assert_telegram_side_relays(fakes, bridge, text: str = "still here"):
    """A normal Telegram message pushed now reaches the main Discord channel."""
    fakes.telegram.push_message(text)
    expected = f"[TG] Alice alice: {text}"
    return with_log(bridge, lambda: fakes.discord.wait_for_message(
        DISCORD_CHANNEL_ID, where=lambda m: m.content == expected, timeout=15
    ))


def assert_discord_side_relays(fakes, bridge, text: str = "still here"):
    """A normal Discord message dispatched now reaches the Telegram chat."""
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, text)
    expected = f"[DS] carol: {text}"
    return with_log(bridge, lambda: fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda r: r.fields.get("text") == expected, timeout=15
    ))


def attachment(url: str, filename: str = "file") -> dict:
    # A ready attachment object: the URL may be one urlsplit refuses.
    return {"id": snowflake(), "filename": filename, "size": 64, "url": url, "proxy_url": url}


def assert_one_entry_per_line(bridge):
    stray = [line for line in bridge.lines if not LOG_PREFIX.match(line)]
    assert stray == [], f"lines that do not start a log entry: {stray!r}"


# ---- oversized texts ---------------------------------------------------------------------------


def test_multi_megabyte_telegram_text_is_refused_by_discord_and_the_next_relays(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.push_message("x" * (4 * 1024 * 1024))

    refused = fakes.discord.wait_for_request(where=lambda r: r.path.endswith("/messages"), timeout=20)
    assert refused.status == 400
    failure = bridge.wait_for_line(re.escape(MAIN_FAILURE + "HTTP 400 Bad Request, "), timeout=20)
    assert "50035" in failure.string  # the service's own error body is quoted
    assert fakes.discord.created() == []

    assert_telegram_side_relays(fakes, bridge)
    assert bridge.returncode is None


def test_multi_megabyte_discord_content_is_cut_to_discords_limit_and_the_next_relays(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "y" * (3 * 1024 * 1024))

    # Discord allows 4,000 characters: what a server sends beyond them is not carried.
    sent = fakes.telegram.wait_for_answered("sendMessage", timeout=20)
    assert (sent.status, sent.fields["text"]) == (200, "[DS] carol: " + "y" * 4000)
    bridge.wait_for_line(re.escape("content of 3145728 characters cut to the 4000 Discord allows"))

    assert_discord_side_relays(fakes, bridge)
    assert bridge.returncode is None


# ---- deeply nested JSON ------------------------------------------------------------------------


def deep_update(depth: int, text: str, update_id: int) -> str:
    """A message update whose unknown top-level key holds arrays nested `depth` deep."""
    update = make_message_update(text)
    update.update(update_id=update_id, x_future="@@DEEP@@")
    raw = json.dumps(update, ensure_ascii=False, separators=(",", ":"))
    return raw.replace('"@@DEEP@@"', nested(depth))


def test_update_with_an_unknown_key_nested_100_deep_is_relayed(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    uid = fakes.telegram.push_update(deep_update(100, "deep but fine", 500000))

    expected = "[TG] Alice alice: deep but fine"
    with_log(bridge, lambda: fakes.discord.wait_for_message(where=lambda m: m.content == expected))
    trace = f"[Telegram][diag] update_id={uid} kinds=message,x_future has_message=true"
    bridge.wait_for_line(re.escape(trace))
    assert_telegram_side_relays(fakes, bridge)


def test_update_nested_100000_deep_is_refused_and_the_next_update_relayed(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.push_update(deep_update(100_000, "deep marker", 500000), update_id=500000)

    refusal = r"\[Telegram\] (cannot decode |getUpdates error: )"
    bridge.wait_for_line(refusal, timeout=10)
    assert "deep marker" not in bridge.log
    assert bridge.returncode is None

    # A good update queued behind the refused one must still get through.
    assert_telegram_side_relays(fakes, bridge, "after the deep one")
    assert [m.content for m in fakes.discord.created()] == ["[TG] Alice alice: after the deep one"]
    assert bridge.returncode is None


def test_gateway_dispatch_nested_very_deep_is_dropped_and_the_session_goes_on(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    message = make_message_create(DISCORD_CHANNEL_ID, "deep marker")
    message["x_future"] = "@@DEEP@@"
    raw = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    gateway.dispatch_raw("MESSAGE_CREATE", raw.replace('"@@DEEP@@"', nested(100_000)))

    bridge.wait_for_line(re.escape("[Discord] dropped a gateway payload: "))
    assert_discord_side_relays(fakes, bridge)
    assert "deep marker" not in bridge.log
    assert len(gateway.connections) == 1 and len(gateway.identifies) == 1
    assert bridge.returncode is None


# ---- lone surrogates ---------------------------------------------------------------------------

# JSON escapes of UTF-16 halves with no partner: valid JSON syntax, but no Unicode text.
SURROGATE_NAME = "Eve\\ud800"
SURROGATE_TEXT = "half \\ud800 and \\udfff end"


def with_surrogates(raw: str) -> str:
    return raw.replace("@@NAME@@", SURROGATE_NAME).replace("@@TEXT@@", SURROGATE_TEXT)


def test_lone_surrogates_from_telegram_are_relayed_or_logged(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    update = make_message_update("@@TEXT@@", first_name="@@NAME@@", username=None)
    fakes.telegram.push_update(with_surrogates(json.dumps(update)))

    # Relayed with some stand-in for the halves, or refused with a line of its own.
    relayed_or_logged = (
        r"\[Bridge\] Пересылка сообщения от telegram \(Eve"
        r"|\[Telegram\] cannot decode|\[Telegram\] getUpdates error"
    )
    bridge.wait_for_line(relayed_or_logged)
    assert_one_entry_per_line(bridge)
    assert_telegram_side_relays(fakes, bridge)
    for post in fakes.discord.created():
        if post.content.startswith("[TG] Eve"):
            assert post.content.endswith(" end")
    assert_one_entry_per_line(bridge)
    assert bridge.returncode is None


def test_lone_surrogates_from_discord_are_relayed_or_logged(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    message = make_message_create(DISCORD_CHANNEL_ID, "@@TEXT@@", username="@@NAME@@")
    fakes.discord.gateway.dispatch_raw("MESSAGE_CREATE", with_surrogates(json.dumps(message)))

    relayed_or_logged = r"\[Discord\] Eve|\[Discord\] dropped a gateway payload: "
    bridge.wait_for_line(relayed_or_logged)
    assert_one_entry_per_line(bridge)
    assert_discord_side_relays(fakes, bridge)
    for call in fakes.telegram.calls("sendMessage"):
        text = call.fields.get("text", "")
        if text.startswith("[DS] Eve"):
            assert text.endswith(" end")
    assert_one_entry_per_line(bridge)
    assert len(fakes.discord.gateway.connections) == 1
    assert bridge.returncode is None


# ---- hostile file names and headers ------------------------------------------------------------


def test_file_name_with_quotes_and_line_breaks_cannot_break_the_part_header(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    body = b"plain text body\n"
    url = fakes.media.add("/files/a%22b%0D%0Ac%22.txt", body)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "odd name", attachments=[url])

    upload = fakes.telegram.wait_for_answered("sendDocument", timeout=15)
    assert upload.status == 200, upload
    [part] = upload.files
    assert part.data == body
    assert "\r" not in part.raw_disposition and "\n" not in part.raw_disposition
    assert 'filename="a\\"b' in part.raw_disposition and 'c\\".txt"' in part.raw_disposition
    # Whatever stands in for the line break, the quotes survive unescaped on the other side.
    assert part.filename.startswith('a"b') and part.filename.endswith('c".txt')
    assert upload.fields.get("caption") == "[DS] carol: odd name"
    assert_discord_side_relays(fakes, bridge)


def test_ten_kilobyte_content_type_on_a_download(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    content_type = "image/png; x=" + "a" * 10 * 1024
    url = fakes.media.add("/media/big-type.png", PNG, content_type=content_type)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "long type", attachments=[url])

    fakes.media.wait_for_request("/media/big-type.png")
    delivered = fakes.telegram.requests.wait_one(
        lambda r: r.status is not None
        and (r.files or r.fields.get("text", "").startswith("[DS] carol: long type")),
        timeout=15,
    )
    if delivered.files:
        # Downloaded: typed by the header as sent or by the bytes, both an image.
        assert delivered.extra["api_method"] == "sendPhoto" and delivered.status == 200, delivered
        assert delivered.files[0].data == PNG
    else:
        assert delivered.fields["text"] == f"[DS] carol: long type\n{url}"
    assert_discord_side_relays(fakes, bridge)
    assert bridge.returncode is None


# ---- downloads that cannot be written ----------------------------------------------------------


def take_away(kind: str, tmpdir):
    """Makes the bridge's folder in TMPDIR unwritable while it runs (start-up refuses a TMPDIR
    that is already so)."""
    if kind == "read-only-dir":
        for folder in tmpdir.iterdir():
            folder.chmod(0o500)
    elif kind == "missing-dir":
        shutil.rmtree(tmpdir)
    else:  # no root-free way to build a small full filesystem: a path below a regular file
        shutil.rmtree(tmpdir.parent)
        tmpdir.parent.write_bytes(b"")


@pytest.mark.parametrize("kind", ["read-only-dir", "missing-dir", "parent-is-a-file"])
def test_download_that_cannot_be_written_falls_back_to_text(fakes, start_bridge, tmp_path, kind):
    if kind == "read-only-dir" and os.geteuid() == 0:
        pytest.skip("root writes into read-only directories")
    tmpdir = tmp_path / "holder" / "tmp"
    tmpdir.mkdir(parents=True)
    bridge = start_bridge({"TMPDIR": tmpdir}, wait_running=True)
    take_away(kind, tmpdir)
    url = fakes.media.add("/media/photo.png", PNG, content_type="image/png")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "no room", attachments=[url])

    fallback = fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda r: r.fields.get("text", "").startswith("[DS] carol: no room")
    )
    assert fallback.fields["text"] == f"[DS] carol: no room\n{url}"
    assert fakes.telegram.calls("sendPhoto") == []
    if kind == "read-only-dir":
        assert [files for _, _, files in os.walk(tmpdir)] == [[], []]
    else:
        assert not tmpdir.exists()
    assert_discord_side_relays(fakes, bridge)


# ---- media URLs that never deliver -------------------------------------------------------------


@pytest.fixture
def silent_server():
    """A port whose connections the kernel accepts and on which nothing is ever sent."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        yield f"http://127.0.0.1:{sock.getsockname()[1]}/media/silent.png"


@pytest.mark.parametrize(
    "kind",
    ["redirect-loop", "silent-server", "headers-then-silence", "not-a-url", "unclosed-ipv6", "ftp"],
)
def test_attachment_that_never_delivers_falls_back_to_text(fakes, start_bridge, request, kind):
    bridge = start_bridge(wait_running=True)
    if kind == "redirect-loop":
        url = fakes.media.add("/media/loop.png", redirect_to="/media/loop.png")
    elif kind == "silent-server":
        url = request.getfixturevalue("silent_server")
    elif kind == "headers-then-silence":
        url = fakes.media.add("/media/stalled.png", PNG, content_type="image/png", stall_after=0)
    else:
        url = {"not-a-url": "not a url", "unclosed-ipv6": "http://[::1", "ftp": "ftp://x/y"}[kind]
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "bad link", attachments=[attachment(url)])

    # The stall limit is 3 s; the wait leaves room for it.
    fallback = fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda r: r.fields.get("text", "").startswith("[DS] carol: bad link"), timeout=20
    )
    assert fallback.fields["text"] == f"[DS] carol: bad link\n{url}"
    assert [c for c in fakes.telegram.calls() if c.files] == []
    if kind == "redirect-loop":
        # Followed a bounded number of times, then given up.
        assert 2 <= len(fakes.media.requests_for("/media/loop.png")) <= 12
    assert_discord_side_relays(fakes, bridge)
    assert bridge.returncode is None


# ---- malformed attachments ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "bad, skipped",
    [
        ({"id": "1", "filename": "x", "url": 5}, r"\[Discord\] attachment 2 of a message skipped: \"url\" is not a string"),
        ({"id": "1", "filename": "x", "url": {"href": "x"}}, r"\[Discord\] attachment 2 of a message skipped: "),
        ("https://not-an-object.example/x", r"\[Discord\] attachment 2 of a message skipped: it is not an object"),
    ],
    ids=["url-a-number", "url-an-object", "attachment-a-string"],
)
def test_bad_attachment_among_good_ones_is_skipped_alone(fakes, start_bridge, bad, skipped):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    first = fakes.media.add("/files/first.txt", b"first\n", content_type="text/plain")
    second = fakes.media.add("/files/second.txt", b"second\n", content_type="text/plain")
    message = make_message_create(DISCORD_CHANNEL_ID, "mixed", attachments=[first, second])
    message["attachments"].insert(1, bad)
    fakes.discord.gateway.dispatch_raw("MESSAGE_CREATE", json.dumps(message))

    uploads = fakes.telegram.wait_for_requests("sendDocument", 2, timeout=15)
    assert [u.files[0].data for u in uploads] == [b"first\n", b"second\n"]
    assert uploads[0].fields.get("caption") == "[DS] carol: mixed"
    bridge.wait_for_line(skipped)
    assert bridge.count(r"\[Discord\] dropped a gateway payload") == 0
    assert_discord_side_relays(fakes, bridge)


def test_attachments_that_are_not_a_list_leave_the_text(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    message = make_message_create(DISCORD_CHANNEL_ID, "text survives")
    message["attachments"] = {"url": fakes.media.add("/files/x.txt", b"x")}
    fakes.discord.gateway.dispatch_raw("MESSAGE_CREATE", json.dumps(message))

    sent = fakes.telegram.wait_for_answered("sendMessage", timeout=15)
    assert sent.fields["text"] == "[DS] carol: text survives"
    bridge.wait_for_line(re.escape('[Discord] attachments of a message skipped: "attachments" is not an array'))
    assert fakes.media.requests_for("/files/x.txt") == []
