"""The gateway session against a misbehaving server: Invalid Session and Reconnect storms,
unusable Hello intervals, oversized messages, slow handlers and bursts larger than the bridge
holds in memory."""

from __future__ import annotations

import json
import os
import re
import time
import zlib

import pytest

from fakes import DISCORD_CHANNEL_ID
from fakes.discord import make_message_create, make_user_mention

STARTED_LINE = "[Discord] gateway session started"
RESUMED_LINE = "[Discord] gateway session resumed"
RECONNECT_DELAY = re.compile(r"\[Discord\] reconnecting to the gateway in (\d+(?:\.\d)?) s$")


def relay(fakes, text: str, timeout: float = 15):
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, text)
    request = fakes.telegram.wait_for_answered(
        "sendMessage", timeout, where=lambda r: r.fields.get("text") == f"[DS] carol: {text}"
    )
    assert request.status == 200
    return request


def delays(bridge) -> list[float]:
    return [float(m.group(1)) for m in map(RECONNECT_DELAY.search, bridge.lines) if m]


def thread_count(bridge) -> int:
    return len(os.listdir(f"/proc/{bridge.proc.pid}/task"))


# ---- Invalid Session and Reconnect -----------------------------------------------------------


@pytest.mark.parametrize("resumable", [False, True], ids=["not-resumable", "resumable"])
def test_invalid_session_waits_one_to_five_seconds(fakes, start_bridge, resumable):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")

    gateway.send_invalid_session(resumable)
    line = bridge.wait_for_line(RECONNECT_DELAY)
    # Discord asks for a random pause of 1 to 5 s, not the back-off's "at once".
    assert 1 <= float(line.group(1)) <= 5, line.string
    if resumable:
        gateway.wait_for_resume(timeout=15)
        bridge.wait_for_line(re.escape(RESUMED_LINE))
    else:
        gateway.wait_for_identify(index=1, timeout=15)
        bridge.wait_for_lines(re.escape(STARTED_LINE), 2)
    relay(fakes, "after")
    assert len(gateway.identifies) == (1 if resumable else 2)


@pytest.mark.long
def test_invalid_session_after_every_ready_identifies_once_in_five_seconds(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_after_session(9)
    bridge = start_bridge(wait_running=True)

    identifies = gateway.identifies.wait(count=3, timeout=30)
    gaps = [b.time - a.time for a, b in zip(identifies, identifies[1:])]
    # Discord allows one Identify per 5 s; a little slack for the fake's own clock reading.
    assert all(gap >= 4.9 for gap in gaps), gaps
    bridge.wait_for_lines(re.escape(STARTED_LINE), 3)

    gateway.set_after_session(None)
    gateway.wait_for_identify(index=3, timeout=15)
    relay(fakes, "calm again")


@pytest.mark.long
def test_reconnect_after_every_session_backs_off(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")
    gateway.set_after_session(7)
    gateway.send_reconnect()

    # The first reconnect goes at once; then each session lasts an instant, so none counts as
    # working: the waits grow (1, 2, 4 s, less up to a quarter) instead of "now" every time,
    # which would be a reconnect storm.
    bridge.wait_for_lines(RECONNECT_DELAY, 3, timeout=20)
    waits = delays(bridge)[:3]
    assert 0.7 <= waits[0] <= 1 and 1.5 <= waits[1] <= 2 and 3 <= waits[2] <= 4, bridge.lines
    assert bridge.count(r"\[Discord\] reconnecting to the gateway now") == 1
    assert len(gateway.identifies) == 1  # resumed every time

    gateway.set_after_session(None)
    gateway.wait_for_resume(index=2, timeout=20)  # the one after the 4 s wait stays up
    relay(fakes, "after the storm")


@pytest.mark.long(seconds=20)
def test_short_outages_close_together_each_back_off_from_one_second(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")

    for outage in range(2):
        gateway.set_refuse(True)
        gateway.drop()
        seen = len(delays(bridge))
        bridge.wait_for_lines(RECONNECT_DELAY, seen + 2, timeout=20)
        gateway.set_refuse(False)
        gateway.wait_for_resume(index=outage, timeout=20)
        bridge.wait_for_lines(re.escape(RESUMED_LINE), outage + 1)
        # Each outage starts at 1 s (less the jitter): the session between them ended the count.
        assert 0.7 <= delays(bridge)[seen] <= 1, delays(bridge)
        # A session shorter than 5 s would be paced as a storm, a rule of its own.
        time.sleep(5.5)
    relay(fakes, "after")
    assert all(wait <= 10 for wait in delays(bridge)), delays(bridge)


def test_a_new_session_is_logged_once(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    bridge.wait_for_line(re.escape(STARTED_LINE))
    gateway.drop()
    bridge.wait_for_line(re.escape(RESUMED_LINE))
    relay(fakes, "after")
    assert bridge.count(re.escape(STARTED_LINE)) == 1
    assert bridge.count(re.escape(RESUMED_LINE)) == 1


# ---- Hello ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("interval", [0, 999, 600_001, 86_400_000])
def test_unusable_heartbeat_interval_is_a_protocol_error(fakes, start_bridge, interval):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(interval)
    bridge = start_bridge(wait_running=True)

    line = bridge.wait_for_line(r"\[Discord\] gateway connection failed: (.*)$")
    assert "heartbeat_interval" in line.group(1) and f"{interval} ms" in line.group(1), line.string
    assert len(gateway.identifies) == 0
    bridge.wait_for_lines(RECONNECT_DELAY, 2, timeout=10)  # the failed attempts back off

    gateway.set_heartbeat_interval(41250)
    assert gateway.wait_for_identify(timeout=15).problems == []
    relay(fakes, "sane interval")


# ---- message size ------------------------------------------------------------------------------


def _dispatch_text(seq: int, content: str) -> str:
    message = {"channel_id": DISCORD_CHANNEL_ID, "content": content, "author": {"username": "carol"},
               "attachments": []}
    return json.dumps({"op": 0, "t": "MESSAGE_CREATE", "s": seq, "d": message})


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda: _dispatch_text(10**6, "x" * (9 << 20)), "a message longer than 8 MiB"),
        (lambda: zlib.compress(_dispatch_text(10**6, "y" * (9 << 20)).encode(), 9),
         "inflated payload exceeds 8388608 bytes"),
    ],
    ids=["text", "compressed"],
)
def test_oversized_message_is_dropped_and_the_session_goes_on(fakes, start_bridge, make, reason):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")

    gateway.send_raw(make())
    bridge.wait_for_line(r"\[Discord\] dropped a gateway payload: " + re.escape(reason), timeout=20)
    relay(fakes, "after")
    assert len(gateway.connections) == 1
    assert not any(len(r.fields.get("text", "")) > 1000 for r in fakes.telegram.calls("sendMessage"))


# ---- handlers ------------------------------------------------------------------------------------


@pytest.mark.long
def test_slow_relays_hold_up_only_their_own_destination(fakes, start_bridge):
    # Each stalled download holds its relay until HTTP_STALL_TIMEOUT. The Telegram chat's outbox
    # delivers one at a time, in order, so later Discord messages wait behind them; Telegram
    # messages, bound for Discord, go on meanwhile.
    bridge = start_bridge({"HTTP_STALL_TIMEOUT": "3"}, wait_running=True)
    slow = 3
    urls = [fakes.media.add(f"/att/slow/{i}.bin", b"x" * 4096, stall_after=16) for i in range(slow)]
    for i, url in enumerate(urls):
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"slow {i}", attachments=[url])
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "quick")
    fakes.media.wait_for_request()

    fakes.telegram.push_message("the other way")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=5)
    assert post.content == "[TG] Alice alice: the other way"
    assert not [c for c in fakes.telegram.calls("sendMessage") if c.status == 200]

    sent = fakes.telegram.wait_for_requests(
        "sendMessage", slow + 1, timeout=30,
        where=lambda r: r.fields.get("text", "").startswith(("[DS] carol: slow", "[DS] carol: quick")),
    )
    assert [r.fields["text"].split("\n", 1)[0] for r in sent] == (
        [f"[DS] carol: slow {i}" for i in range(slow)] + ["[DS] carol: quick"])


@pytest.mark.long
def test_a_burst_beyond_the_queue_pauses_reading_and_loses_nothing(fakes, start_bridge):
    # The Telegram chat's outbox holds 1,000 relays and the handler queue 1,024 events: past
    # them, reading from the gateway pauses until there is room, and nothing is dropped.
    bridge = start_bridge(wait_running=True)
    url = fakes.media.add("/att/late.bin", "gone", status=404)
    count = 2_500
    messages = [
        {**_message_for(f"burst {i}"), "attachments": [_attachment(url)]} for i in range(count)
    ]
    fakes.discord.gateway.dispatch_many("MESSAGE_CREATE", messages)

    bridge.wait_for_line(r"\[Discord\] \d+ events wait for a handler \(\d+ MiB held\); reading from the gateway paused",
                         timeout=30)
    bridge.wait_for_line(re.escape("[Discord] reading from the gateway resumed"), timeout=60)
    relayed = fakes.telegram.wait_for_requests(
        "sendMessage", count, timeout=120, where=lambda r: r.fields.get("text", "").startswith("[DS] carol: burst")
    )
    # Every one, once, in the order they were posted.
    texts = [r.fields["text"].split("\n", 1)[0] for r in relayed]
    assert texts == [f"[DS] carol: burst {i}" for i in range(count)]
    assert len(fakes.discord.gateway.connections) == 1


@pytest.mark.long(seconds=40)
def test_large_events_pause_reading_long_before_the_event_count_would(fakes, start_bridge):
    # Telegram answers 502 for a while: the chat's outbox fills (1,000 relays) and the handler
    # waits for room. Then events of about 2 MiB each (mentions of many users) come: the bytes
    # they hold stop the reads after a few dozen of them, not after 1,024. Compressed, they all
    # fit in the socket's buffers, so the server is not held up writing them.
    fakes.discord.gateway.set_compress(True)
    bridge = start_bridge(wait_running=True)
    fakes.telegram.fail_for("sendMessage", 502, 8)
    small = 1_001
    fakes.discord.gateway.dispatch_many("MESSAGE_CREATE", [_message_for(f"small {i}") for i in range(small)])
    users = [make_user_mention(str(10**17 + i), "u" * 120 + str(i)) for i in range(8_000)]
    large = 20
    fakes.discord.gateway.dispatch_many(
        "MESSAGE_CREATE", [make_message_create(DISCORD_CHANNEL_ID, f"large {i}", mentions=users)
                           for i in range(large)])

    paused = bridge.wait_for_line(
        r"\[Discord\] (\d+) events wait for a handler.*; reading from the gateway paused", timeout=30)
    assert int(paused.group(1)) < large and "MiB held" in paused.string, paused.string
    relayed = fakes.telegram.wait_for_requests(
        "sendMessage", small + large, timeout=60,
        where=lambda r: r.status == 200 and r.fields.get("text", "").startswith("[DS] carol: "))
    texts = [r.fields["text"] for r in relayed]
    assert texts == [f"[DS] carol: small {i}" for i in range(small)] + [
        f"[DS] carol: large {i}" for i in range(large)]


def _message_for(content: str) -> dict:
    return make_message_create(DISCORD_CHANNEL_ID, content)


def _attachment(url: str) -> dict:
    return {"id": "1", "filename": "late.bin", "size": 4, "url": url, "proxy_url": url}
