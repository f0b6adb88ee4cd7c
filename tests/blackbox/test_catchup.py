"""Catching up on the main Discord channel: what the gateway could not deliver (a new session
replays nothing) is read back and relayed in order before live messages, each message once
whichever way it came, bots' posts left out; with a state file across a restart too."""

from __future__ import annotations

import json
import re

import pytest

from blackbox_helpers import free_port, http_get
from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID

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


EDITS = {"RELAY_EDITS": "true"}


def cut_session(fakes):
    """The session ends for good: the next one is new and replays nothing."""
    fakes.discord.gateway.send_invalid_session(resumable=False)


@pytest.mark.parametrize("away", ["a new session", "a restart with a state file"])
def test_edits_and_deletions_made_while_the_gateway_was_away_reach_telegram(
        fakes, start_bridge, tmp_path, away):
    env = dict(EDITS)
    if away != "a new session":
        env["STATE_FILE"] = tmp_path / "state.db"
    bridge = start_bridge(env, wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    typo = gateway.dispatch_message(DISCORD_CHANNEL_ID, "typo")
    gone = gateway.dispatch_message(DISCORD_CHANNEL_ID, "to be deleted")
    kept = gateway.dispatch_message(DISCORD_CHANNEL_ID, "kept as it is")
    wait_texts(fakes, 3)
    sent = {m.get("text"): message_id for (_, message_id), m in fakes.telegram.sent.items()}

    if away == "a new session":
        cut_session(fakes)
    else:
        bridge.stop()
    fakes.discord.edit_while_away(DISCORD_CHANNEL_ID, typo["id"], "fixed")
    fakes.discord.delete_while_away(DISCORD_CHANNEL_ID, gone["id"])
    if away == "a new session":
        gateway.wait_for_identify(index=1, timeout=15)
    else:
        bridge = start_bridge(env, wait_running=True)
    bridge.wait_for_line(re.escape("[Discord] caught up 1 edit(s) and 1 deletion(s) of relayed "
                                   "messages of channel " + DISCORD_CHANNEL_ID), timeout=15)
    edit = fakes.telegram.wait_for_answered("editMessageText")
    assert edit.fields["message_id"] == str(sent[HEAD + "typo"])
    deletion = fakes.telegram.wait_for_answered("deleteMessage")
    assert deletion.fields["message_id"] == str(sent[HEAD + "to be deleted"])
    assert fakes.telegram.sent_text(TELEGRAM_CHAT_ID, sent[HEAD + "typo"]) == HEAD + "fixed"
    assert fakes.telegram.sent_text(TELEGRAM_CHAT_ID, sent[HEAD + "kept as it is"]) == HEAD + "kept as it is"
    # The window is one page before the newest taken in.
    assert fakes.discord.history_reads()[-1].query.get("before") == str(int(kept["id"]) + 1)
    assert len(fakes.telegram.calls("editMessageText")) == 1
    assert len(fakes.telegram.calls("deleteMessage")) == 1


def test_a_429_on_the_read_back_holds_live_messages_only_briefly(fakes, start_bridge, tmp_path):
    """Asked to wait longer than DELIVERY_RETRY_LIMIT allows, the read is given up at once and the
    gap named; asked for less, live messages go on meanwhile, /healthz and the gauge say the
    catch-up is held, and what was posted while away follows."""
    port = free_port()
    env = {"STATE_FILE": tmp_path / "state.db", "METRICS_ADDR": f"127.0.0.1:{port}"}
    first = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    before = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    wait_texts(fakes, 1)
    first.stop()

    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "lost to the day-long wait")
    fakes.discord.rate_limit_history(100000)
    second = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify(index=1)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "live 1")
    assert wait_texts(fakes, 2) == [HEAD + "before", HEAD + "live 1"]
    second.wait_for_line(re.escape("reading back the rest failed: HTTP 429") +
                         ".*" + re.escape(f"those posted after message {before['id']} while the "
                                          "gateway was away are not relayed"))
    assert second.count("repeating in 86400000 ms") == 0
    second.stop()

    away = fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "after the wait")
    fakes.discord.rate_limit_history(12)
    third = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify(index=2)
    third.wait_for_line(r"catching up on channel \d+ is held .*live messages go on")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "live 2")
    assert wait_texts(fakes, 3)[-1] == HEAD + "live 2"
    status, reason = http_get(f"http://127.0.0.1:{port}/healthz")
    assert status == 503 and "the Discord catch-up has been held for" in reason
    metrics = http_get(f"http://127.0.0.1:{port}/metrics")[1]
    held = re.search(r"^velmora_discord_catchup_held_seconds (\S+)$", metrics, re.M)
    assert held and float(held.group(1)) > 0
    # The read goes on behind them.
    assert wait_texts(fakes, 4, timeout=30)[-1] == HEAD + "after the wait"
    third.wait_for_line(re.escape("[Discord] caught up 1 message(s) of channel"))
    assert http_get(f"http://127.0.0.1:{port}/healthz")[0] == 200
    assert re.search(r"^velmora_discord_catchup_held_seconds 0$",
                     http_get(f"http://127.0.0.1:{port}/metrics")[1], re.M)
    assert texts_sent(fakes) == [HEAD + t for t in ["before", "live 1", "live 2", away["content"]]]


def test_past_catchup_limit_the_rest_is_left_out_for_good(fakes, start_bridge, tmp_path):
    env = {"STATE_FILE": tmp_path / "state.db", "CATCHUP_LIMIT": "10"}
    first = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    wait_texts(fakes, 1)
    first.stop()
    posted = [fakes.discord.post_while_away(DISCORD_CHANNEL_ID, f"away {i:02d}") for i in range(25)]

    second = start_bridge(env, wait_running=True)
    second.wait_for_line(re.escape(f"CATCHUP_LIMIT (10) takes: those after message {posted[9]['id']} "
                                   f"up to message {posted[-1]['id']} are left out for good"), timeout=15)
    assert wait_texts(fakes, 11) == [HEAD + "before"] + [HEAD + f"away {i:02d}" for i in range(10)]
    second.stop()
    # The next start does not bring them back.
    third = start_bridge(env, wait_running=True)
    third.wait_for_line(re.escape("[Discord] caught up 0 message(s)"), timeout=15)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "live")
    assert wait_texts(fakes, 12)[-1] == HEAD + "live"
    assert len(texts_sent(fakes)) == 12


def hostile_page(kind: str) -> str:
    if kind == "millions of empty objects":
        return "[" + ",".join(["{}"] * 1_000_000) + "]"
    if kind == "a full page without ids":
        return json.dumps([{"content": f"no id {i}"} for i in range(100)])
    raise AssertionError(kind)


@pytest.mark.parametrize("kind,line", [
    ("millions of empty objects",
     "the page of channel {channel} asked for at most 100 messages is refused: more than 100 elements"),
    ("a full page without ids",
     "100 of 100 message(s) read back from channel {channel} skipped: 100 without a usable id"),
])
def test_a_hostile_page_costs_one_line(fakes, start_bridge, tmp_path, kind, line):
    env = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    wait_texts(fakes, 1)
    first.stop()
    fakes.discord.fail_history(200, hostile_page(kind))
    second = start_bridge(env, wait_running=True)
    second.wait_for_line(re.escape(line.format(channel=DISCORD_CHANNEL_ID)), timeout=15)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "live")
    assert wait_texts(fakes, 2)[-1] == HEAD + "live"
    assert len(second.lines) < 60


def test_contents_longer_than_discord_allows_are_cut_and_far_future_ids_refused(
        fakes, start_bridge, tmp_path):
    env = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    wait_texts(fakes, 1)
    first.stop()
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "y" * 10_000)
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "from the far future",
                                  message_id="18446744073709551615")
    second = start_bridge(env, wait_running=True)
    second.wait_for_line(r"1 of 2 message\(s\) read back from channel \d+ skipped: 1 whose id lies "
                         r"too far ahead of this host's clock", timeout=15)
    assert wait_texts(fakes, 2)[-1] == HEAD + "y" * 4000
    second.stop()
    # Not kept as the newest: what is posted meanwhile still arrives after the next start.
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, "posted while stopped")
    third = start_bridge(env, wait_running=True)
    assert wait_texts(fakes, 3, timeout=15)[-1] == HEAD + "posted while stopped"
    assert len(texts_sent(fakes)) == 3
