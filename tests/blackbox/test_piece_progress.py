"""A relay of several pieces (the files of one Discord message, a text split in several) goes on
with its next piece after a restart: each piece Telegram accepted is kept in the state file, so a
SIGKILL or a stop during a flood wait after the first piece sends no accepted piece again."""

from __future__ import annotations

import signal

import pytest

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID

CHAT = str(TELEGRAM_CHAT_ID)
HEAD = "[DS] carol: "
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02" + bytes(range(200))
# Discord's longest text, 4,000 characters without a space, each two UTF-16 units (cut at
# Telegram's 4,096 units, nothing dropped): two messages.
LONG = "".join(chr(0x1D41A + i % 26) for i in range(4_000))
SENDS = {"sendmessage", "sendphoto", "senddocument"}


def answered(fakes, status=200) -> list:
    return [r for r in fakes.telegram.requests.items()
            if r.extra["api_method"].lower() in SENDS and r.status == status]


def pieces(fakes) -> list[str]:
    """What each accepted send carried: a file's name, or a text."""
    return [r.files[0].filename if r.files else r.fields["text"] for r in answered(fakes)]


@pytest.mark.parametrize("stop", ["SIGKILL", "SIGTERM"])
@pytest.mark.parametrize("relay", ["two files", "a long text"])
def test_after_a_restart_each_piece_arrives_once(fakes, start_bridge, tmp_path, relay, stop):
    settings = {"STATE_FILE": tmp_path / "state.db", "STOP_TIMEOUT": "2"}
    first = start_bridge(settings, wait_running=True, check_tmpdir=False)
    # One message per 30 s: the first piece goes, the second meets the chat's flood wait.
    fakes.telegram.set_rate_limit(CHAT, limit=1, window=30)
    if relay == "two files":
        urls = [fakes.media.add(f"/att/{name}", PNG, content_type="image/png")
                for name in ("f0.png", "f1.png")]
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "two files", attachments=urls)
        expected = ["f0.png", "f1.png"]
    else:
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, LONG)
        expected = None
    fakes.telegram.requests.wait(lambda r: r.status == 429, 1, 10)
    assert len(answered(fakes)) == 1
    if stop == "SIGKILL":
        first.proc.kill()
    else:
        first.proc.send_signal(signal.SIGTERM)
    first.wait_exit(timeout=15)

    fakes.telegram.set_rate_limit(CHAT, limit=100, window=1)
    second = start_bridge(settings, wait_running=True)
    count = 2
    fakes.telegram.requests.wait(
        lambda r: r.extra["api_method"].lower() in SENDS and r.status == 200, count, 20)
    second.wait_for_line(r"\[State\] 1 relay\(s\) waiting from before the start are delivered first")
    sent = pieces(fakes)
    if expected is not None:
        assert sent == expected
    else:
        assert len(sent) == 2 and "".join(sent) == HEAD + LONG
        assert len(set(sent)) == 2
    # Nothing more comes: the relay is done with.
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "after")
    fakes.telegram.wait_for_answered("sendMessage", where=lambda r: r.fields.get("text") == HEAD + "after")
    assert pieces(fakes)[:-1] == sent
