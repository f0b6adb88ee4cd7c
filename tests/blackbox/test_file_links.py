"""Telegram files seen from outside: kept by file_id and linked (getFile) when delivered, on the
destination's outbox, so a getFile outage holds no poll, and a message re-posted after its first
links expired (a trigger reaction later on, a relay stored across a restart) still carries them."""

from __future__ import annotations

import re
import time

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID

NOTICE = "реакция поставлена"
TRIGGER = "\u270d\ufe0f"
HEAD = "[TG] Alice alice: "
PHOTO = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 4
REPORT = b"%PDF-1.4 quarterly report"


def relay(fakes, text: str) -> int:
    update = fakes.telegram.push_message(text)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + text)
    return update["message"]["message_id"]


def files_of(message) -> list[tuple[str, bytes]]:
    return [(f.filename, f.data) for f in message.files]


@pytest.mark.long(20)
def test_a_getfile_outage_holds_no_poll(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    earlier = relay(fakes, "earlier")
    fakes.telegram.add_file("p", "photos/file_1.jpg", PHOTO)
    outage = 10
    started = time.monotonic()
    fakes.telegram.fail_for("getFile", 502, outage)
    fakes.telegram.push_message(photo=["p"])
    fakes.telegram.push_message("meanwhile")
    fakes.telegram.push_reaction(earlier, old=[], new=[TRIGGER])

    # Taken in and handed on while getFile is repeated: the duplicate (another outbox) goes at once.
    bridge.wait_for_line(re.escape("[Telegram] Alice alice: meanwhile"), timeout=5)
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID, timeout=5)
    assert duplicate.content == HEAD + "earlier"
    assert time.monotonic() - started < outage
    time.sleep(max(0.0, started + outage - time.monotonic()))  # the outage has no event to wait on
    times = [r.time for r in fakes.telegram.calls("getUpdates") if started <= r.time <= started + outage]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert gaps and max(gaps) <= 2.0, gaps

    # The main channel keeps its order: the photo, once linked, then what came after it.
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == NOTICE, timeout=30)
    posts = fakes.discord.created(DISCORD_CHANNEL_ID)
    assert [m.content for m in posts] == [HEAD + "earlier", HEAD, HEAD + "meanwhile", NOTICE]
    assert files_of(posts[1]) == [("file_1.jpg", PHOTO)]
    statuses = [r.status for r in fakes.telegram.calls("getFile")]
    assert statuses[-1] == 200 and set(statuses[:-1]) == {502}, statuses
    assert bridge.count(r"\[Bridge\] getFile to Telegram failed: .*; repeating in") == len(statuses) - 1


def test_a_trigger_reaction_after_the_links_expired_still_carries_the_file(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.add_file("doc", "documents/report.pdf", REPORT)
    update = fakes.telegram.push_message("the report", document="doc")
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    assert files_of(post) == [("report.pdf", REPORT)]

    fakes.telegram.expire_file_links()
    fakes.telegram.push_reaction(update["message"]["message_id"], old=[], new=[TRIGGER])
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == HEAD + "the report"
    assert files_of(duplicate) == [("report.pdf", REPORT)]
    assert [r.status for r in fakes.telegram.file_requests.items()] == [200, 200]
    assert len(fakes.telegram.calls("getFile")) == 2
    assert bridge.wait_tmpdir_empty() == []


@pytest.mark.long
def test_a_stored_relay_carries_its_file_after_a_restart_past_the_links(fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    fakes.telegram.add_file("doc", "documents/report.pdf", REPORT)
    fakes.telegram.push_message("stored", document="doc")
    first.wait_for_line(re.escape("[Telegram] Alice alice: stored"))
    first.wait_for_line(r"\[Discord\] POST /channels/\d+/messages: HTTP 503")
    first.proc.kill()
    first.wait_exit()

    fakes.telegram.expire_file_links()
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 0)
    start_bridge(state, wait_running=True)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "stored",
                                          timeout=30)
    assert files_of(post) == [("report.pdf", REPORT)]
