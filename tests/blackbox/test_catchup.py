"""Catching up on the main Discord channel: what the gateway could not deliver (a new session
replays nothing) is read back and relayed in order before live messages, each message once
whichever way it came, bots' posts left out; with a state file across a restart too."""

from __future__ import annotations

import re

from fakes import DISCORD_CHANNEL_ID

HEAD = "[DS] carol: "


def texts_sent(fakes) -> list[str]:
    return [r.fields.get("text") for r in fakes.telegram.calls("sendMessage") if r.status == 200]


def wait_texts(fakes, count: int, timeout: float = 15) -> list[str]:
    answered = fakes.telegram.wait_for_requests(
        "sendMessage", count, timeout=timeout, where=lambda r: r.status == 200)
    return [r.fields.get("text") for r in answered]


def test_messages_posted_while_the_gateway_was_away_arrive_once_in_order(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    wait_texts(fakes, 1)
    # Our own post is in the channel too; it is never relayed back.
    fakes.telegram.push_message("from telegram")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)

    # The session ends for good; the new one replays nothing of what was posted meanwhile.
    gateway.send_invalid_session(resumable=False)
    for i in range(1, 6):
        fakes.discord.post_while_away(DISCORD_CHANNEL_ID, f"away {i}")
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "a bot's", bot=True)
    # This one the gateway delivers as well as the read-back: relayed once.
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "both ways")
    gateway.wait_for_identify(index=1, timeout=15)
    bridge.wait_for_line(re.escape("[Discord] caught up 6 message(s) of channel " + DISCORD_CHANNEL_ID))
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "live")

    expected = [HEAD + t for t in ["before"] + [f"away {i}" for i in range(1, 6)] + ["both ways", "live"]]
    assert wait_texts(fakes, len(expected)) == expected
    assert bridge.count(r"was caught up already; skipped") == 1
    assert texts_sent(fakes) == expected


def test_a_resumed_session_reads_nothing_back(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    wait_texts(fakes, 1)
    gateway.send_reconnect()
    gateway.wait_for_resume()
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "after")
    assert wait_texts(fakes, 2) == [HEAD + "before", HEAD + "after"]
    assert fakes.discord.history_reads() == []
    assert bridge.count("caught up") == 0


def test_with_a_state_file_what_was_posted_while_stopped_arrives_after_the_start(
        fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "before the stop")
    wait_texts(fakes, 1)
    first.stop()

    for i in range(1, 31):
        fakes.discord.post_while_away(DISCORD_CHANNEL_ID, f"while stopped {i:02d}")
    second = start_bridge(state, wait_running=True)
    second.wait_for_line(re.escape("[Discord] caught up 30 message(s)"), timeout=15)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "live after the start")
    expected = ([HEAD + "before the stop"] + [HEAD + f"while stopped {i:02d}" for i in range(1, 31)]
                + [HEAD + "live after the start"])
    assert wait_texts(fakes, len(expected)) == expected
    assert texts_sent(fakes) == expected
