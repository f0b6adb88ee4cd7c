"""The delivery core seen from outside: one ordered outbox per destination (a delivery being
repeated holds up only its own destination, never the listeners), updates confirmed only once
relayed (a SIGKILL loses nothing, the nonce of the source keeps a landed post single),
duplicates known by id, and an announced allowance waited for without any repeat budget."""

from __future__ import annotations

import re
import time

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID, TELEGRAM_CHAT_ID

NOTICE = "реакция поставлена"
TRIGGER = "\u270d\ufe0f"
HEAD = "[TG] Alice alice: "


def main_contents(fakes) -> list[str]:
    return [m.content for m in fakes.discord.created(DISCORD_CHANNEL_ID)]


def relay(fakes, text: str) -> int:
    update = fakes.telegram.push_message(text)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + text)
    return update["message"]["message_id"]


def poll_gaps(fakes, since: float, until: float) -> list[float]:
    times = [r.time for r in fakes.telegram.calls("getUpdates") if since <= r.time <= until]
    return [b - a for a, b in zip(times, times[1:])]


@pytest.mark.long
def test_a_failing_discord_channel_holds_up_only_its_own_outbox(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    earlier = relay(fakes, "earlier")
    outage = 20
    started = time.monotonic()
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, outage)
    for i in range(1, 6):
        fakes.telegram.push_message(f"message {i}")
    fakes.telegram.push_reaction(earlier, old=[], new=[TRIGGER])

    # The duplicate has an outbox of its own: it does not wait for the main channel.
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID, timeout=5)
    assert duplicate.content == HEAD + "earlier"
    assert time.monotonic() - started < outage
    # The poller never waits for a delivery: the polls go on through the outage.
    time.sleep(max(0.0, started + outage - time.monotonic()))  # the outage has no event to wait on
    gaps = poll_gaps(fakes, started, started + outage)
    assert gaps and max(gaps) <= 2.0, gaps

    # Then the main channel's outbox delivers what waited, in the order received, each once.
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == NOTICE, timeout=60)
    assert main_contents(fakes) == [HEAD + "earlier"] + [HEAD + f"message {i}" for i in range(1, 6)] + [NOTICE]
    assert [m.content for m in fakes.discord.created(DISCORD_REACTION_CHANNEL_ID)] == [HEAD + "earlier"]
    assert bridge.count(r"\[Bridge\] failed to") == 0
    # Every update relayed is confirmed by the next poll.
    fakes.telegram.push_message("after")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "after")


@pytest.mark.long
def test_a_failing_telegram_chat_holds_up_only_its_own_outbox(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    outage = 20
    started = time.monotonic()
    fakes.telegram.fail_for("sendMessage", 502, outage)
    for i in range(1, 6):
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"message {i}")
    fakes.telegram.push_message("the other way")

    # The other destination and the gateway go on.
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=5)
    assert post.content == HEAD + "the other way"
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "message 6")
    bridge.wait_for_line(re.escape("[Discord] carol: message 6"), timeout=5)
    assert time.monotonic() - started < outage

    answered = fakes.telegram.wait_for_requests(
        "sendMessage", 6, timeout=90, where=lambda r: r.status == 200)
    assert [r.fields["text"] for r in answered] == [f"[DS] carol: message {i}" for i in range(1, 7)]
    assert bridge.count(r"\[Bridge\] failed to") == 0


@pytest.mark.long
def test_a_sigkill_loses_nothing_and_doubles_nothing(fakes, start_bridge):
    first = start_bridge(wait_running=True, check_tmpdir=False)
    # The first post lands but its answer never comes back; then Discord is down.
    fakes.discord.fail_after_create("hang")
    fakes.telegram.push_message("m00")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    for i in range(1, 20):
        fakes.telegram.push_message(f"m{i:02d}")
    first.wait_for_line(re.escape("[Telegram] Alice alice: m19"))
    first.proc.kill()
    first.wait_exit()
    # Nothing was confirmed: Telegram still holds every one of them.
    assert len(fakes.telegram.pending_updates()) == 20

    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 0)
    second = start_bridge(wait_running=True)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "m19", timeout=30)
    # The landed one was posted again with its nonce: Discord answered with the first copy.
    assert main_contents(fakes) == [HEAD + f"m{i:02d}" for i in range(20)]
    assert any(r.extra.get("nonce_repeat") for r in fakes.discord.requests.items())
    second.stop()
    assert fakes.telegram.pending_updates() == []


def test_duplicates_are_known_by_id_not_by_order(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    relay(fakes, "first")
    # After a quiet week Telegram may number updates below the old ones: never seen, relayed;
    # handed out twice, relayed once.
    fakes.telegram.push_below_offset({"message": _message("low id")}, update_id=7, times=2)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "low id")
    relay(fakes, "after")
    handed_out = [i for c in fakes.telegram.calls("getUpdates") for i in c.extra.get("update_ids", [])]
    assert handed_out.count(7) == 2
    assert main_contents(fakes) == [HEAD + "first", HEAD + "low id", HEAD + "after"]
    assert bridge.returncode is None
    offsets = [int(c.fields["offset"]) for c in fakes.telegram.calls("getUpdates") if c.fields.get("offset")]
    assert offsets == sorted(offsets)  # never backwards


def test_an_update_id_reused_for_another_message_is_relayed(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    relay(fakes, "first")
    # A Bot API server started afresh numbers its updates from 1 again: the same id with another
    # message is a new update; the same id with the same message, a duplicate.
    fakes.telegram.push_below_offset({"message": _message("one")}, update_id=1, times=2)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "one")
    fakes.telegram.push_below_offset({"message": _message("two")}, update_id=1)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "two")
    relay(fakes, "after")
    assert main_contents(fakes) == [HEAD + "first", HEAD + "one", HEAD + "two", HEAD + "after"]
    assert bridge.returncode is None


def test_an_announced_allowance_is_waited_for_without_any_repeats(fakes, start_bridge):
    bridge = start_bridge({"DELIVERY_RETRY_LIMIT": "0"}, wait_running=True)
    fakes.discord.set_rate_limit(DISCORD_CHANNEL_ID, limit=2, window=3)
    for i in range(6):
        fakes.telegram.push_message(f"burst {i}")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "burst 5",
                                   timeout=30)
    assert main_contents(fakes) == [HEAD + f"burst {i}" for i in range(6)]
    assert [r.status for r in fakes.discord.requests.items()].count(429) == 0
    assert bridge.count(r"\[Bridge\] failed to") == 0


def _message(text: str) -> dict:
    from fakes.telegram import make_message

    return make_message(text, chat_id=TELEGRAM_CHAT_ID)
