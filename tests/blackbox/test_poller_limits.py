"""The Telegram poller against a server that misbehaves: answers at once, hands out updates it
cannot confirm, ids that go backwards or sit at the edge of 64 bits, hostile file paths,
chats nobody allowed, and answers too large for memory.

Poll counts over a few seconds are bounds that tell a paced loop from a busy one (hundreds
of polls a second), not timings.
"""

from __future__ import annotations

import re
import time
from pathlib import Path

import pytest

from blackbox_helpers import limited_binary, skip_under_address_sanitizer
from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID, TELEGRAM_TOKEN, make_message_update

INT64_MAX = 2**63 - 1
OTHER_CHAT = 777000111


def relayed(fakes, text: str, timeout: float = 15):
    expected = f"[TG] Alice alice: {text}"
    return fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == expected, timeout=timeout)


def posts_of(fakes, text: str) -> list:
    return [m for m in fakes.discord.created() if m.content == f"[TG] Alice alice: {text}"]


def polls(fakes) -> int:
    return len(fakes.telegram.calls("getUpdates"))


def watch(seconds: float) -> None:
    time.sleep(seconds)  # a window in which a busy loop would poll hundreds of times


# ---- no busy loops -----------------------------------------------------------------------------


def test_server_ignoring_the_long_poll_wait_is_polled_about_once_a_second(fakes, start_bridge):
    fakes.telegram.cap_poll_timeout(0)  # every poll is answered at once, empty
    bridge = start_bridge(wait_running=True)
    fakes.telegram.wait_for_request("getUpdates")
    before = polls(fakes)
    watch(3)
    assert polls(fakes) - before < 10
    # Updates still arrive at once when there are some.
    fakes.telegram.push_message("not delayed")
    relayed(fakes, "not delayed")
    assert bridge.returncode is None


@pytest.mark.parametrize(
    "raw",
    [
        '{"update_id":500000,"message":{"message_id":1,"text":5}}',
        '{"update_id":500000,"message":"not an object"}',
        '{"message":' + "[" * 100_000 + "]" * 100_000 + ',"update_id":500000}',
    ],
    ids=["wrong-field-type", "message-not-an-object", "nested-too-deep"],
)
def test_undecodable_newest_update_is_skipped_once_by_its_id(fakes, start_bridge, raw):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.push_update(raw, update_id=500000)

    line = bridge.wait_for_line(r"\[Telegram\] cannot decode update item: ")
    assert "500000" in line.string
    watch(2)
    assert bridge.count(r"\[Telegram\] cannot decode update item: ") == 1
    assert polls(fakes) < 10
    assert fakes.telegram.pending_updates() == []  # confirmed by the next offset

    fakes.telegram.push_message("after the bad one")
    relayed(fakes, "after the bad one")
    assert "500001" in [c.fields.get("offset") for c in fakes.telegram.calls("getUpdates")]


def test_update_without_a_readable_id_backs_off(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.push_update('{"update_id":"five","message":{"text":"x"}}', update_id=500000)

    bridge.wait_for_line(r"\[Telegram\] cannot decode update item: ")
    watch(3)
    # The back-off starts at once, then waits 1 s, 2 s: a handful of attempts, not thousands.
    assert bridge.count(r"\[Telegram\] cannot decode update item: ") < 10
    assert polls(fakes) < 10
    assert bridge.returncode is None


# ---- the offset --------------------------------------------------------------------------------


def test_ids_going_backwards_in_one_answer_relay_each_message_once(fakes, start_bridge):
    # A duplicate is known by its id, not by order: a lower id never seen is a new update (after
    # a quiet week Telegram picks the next id at random).
    bridge = start_bridge(wait_running=True)
    newer = make_message_update("newer")
    newer["update_id"] = 2000
    older = make_message_update("older")
    older["update_id"] = 1990
    fakes.telegram.push_updates([newer, older])

    relayed(fakes, "newer")
    relayed(fakes, "older")
    fakes.telegram.push_message("next")
    relayed(fakes, "next")
    assert len(posts_of(fakes, "newer")) == 1 and len(posts_of(fakes, "older")) == 1
    assert bridge.count("skipped as a duplicate") == 0
    offsets = [c.fields.get("offset") for c in fakes.telegram.calls("getUpdates")]
    # Never backwards: not below 2001 once 2000 and 1990 were done.
    assert "1991" not in offsets and "2001" in offsets
    assert all(int(o) >= 2001 for o in offsets[offsets.index("2001"):])


@pytest.mark.parametrize("update_id", [INT64_MAX, -1], ids=["int64-max", "minus-one"])
def test_edge_ids_are_relayed_once_and_their_repeats_paced(fakes, start_bridge, update_id):
    bridge = start_bridge(wait_running=True)
    update = make_message_update("edge id")
    update["update_id"] = update_id
    fakes.telegram.push_update(update)

    relayed(fakes, "edge id")
    before = polls(fakes)
    watch(3)
    # The server keeps handing it out (nothing can confirm it): each repeat is a duplicate.
    assert len(posts_of(fakes, "edge id")) == 1
    assert polls(fakes) - before < 10
    bridge.wait_for_line(re.escape(f"[Telegram] update {update_id} skipped as a duplicate"))
    offsets = {c.fields.get("offset") for c in fakes.telegram.calls("getUpdates")}
    assert offsets <= {None, str(INT64_MAX)}  # never wrapped round, never negative
    if update_id == -1:
        # Real ids are positive; the next one goes through as usual.
        fakes.telegram.push_message("after minus one")
        relayed(fakes, "after minus one")
        assert len(posts_of(fakes, "after minus one")) == 1
    assert bridge.returncode is None


# ---- file paths --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "file_path",
    [
        None,
        "",
        f"../../bot{TELEGRAM_TOKEN}/getMe",
        f"documents/../../../bot{TELEGRAM_TOKEN}/getMe",
        f"%2e%2e/%2e%2e/bot{TELEGRAM_TOKEN}/getMe",
        "documents/file_1.txt?x=1",
        "documents/file_1.txt#part",
        "/documents/file_1.txt",
        f"..%2f..%2fbot{TELEGRAM_TOKEN}%2fsendMessage",
        f"documents%5C..%5C..%5Cbot{TELEGRAM_TOKEN}%5CgetMe",
        "documents\\file_1.txt",
    ],
    ids=["missing", "empty", "dot-dot", "dot-dot-later", "escaped-dot-dot", "query", "fragment", "absolute",
         "escaped-slash", "escaped-backslash", "backslash"],
)
def test_unusable_file_path_is_named_and_not_fetched(fakes, start_bridge, file_path):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.add_file("doc", file_path, b"secret-looking body")
    fakes.telegram.add_file("good", "documents/good.txt", b"good body")
    update = fakes.telegram.push_message("with files", document="doc", animation="good")

    post = relayed(fakes, "with files\n[document, 1000 B: download failed: getFile: unusable file_path]")
    if file_path:  # a path refused says so, the token in it redacted
        message_id = update["message"]["message_id"]
        line = bridge.wait_for_line(rf"\[Telegram\] file doc of message {message_id} left out: getFile: unusable file_path ")
        assert "[REDACTED]" in line.string or TELEGRAM_TOKEN not in file_path
    assert [(f.filename, f.data) for f in post.files] == [("good.txt", b"good body")]
    assert len(fakes.telegram.calls("getMe")) == 1  # the start-up check only
    assert [r.path.rsplit("/", 1)[-1] for r in fakes.telegram.file_requests.items()] == ["good.txt"]
    assert "bot[REDACTED]" not in post.content and TELEGRAM_TOKEN not in post.content
    assert bridge.returncode is None


# ---- allowed chats -----------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["message", "reaction"])
def test_chats_not_allowed_are_skipped_and_confirmed(fakes, start_bridge, kind):
    bridge = start_bridge({"TELEGRAM_ALLOWED_CHATS": f"{TELEGRAM_CHAT_ID}, 42"}, wait_running=True)
    if kind == "message":
        update = fakes.telegram.push_message("from a stranger", chat_id=OTHER_CHAT, message_id=31)
        skipped = f"[Telegram] message 31 from chat {OTHER_CHAT} skipped: chat not in TELEGRAM_ALLOWED_CHATS"
    else:
        update = fakes.telegram.push_reaction(31, old=[], new=["✍️"], chat_id=OTHER_CHAT)
        skipped = f"[Telegram] reaction to message 31 in chat {OTHER_CHAT} skipped: chat not in TELEGRAM_ALLOWED_CHATS"
    bridge.wait_for_line(re.escape(skipped) + "$")

    fakes.telegram.push_message("from the group")
    relayed(fakes, "from the group")
    assert [m.content for m in fakes.discord.created()] == ["[TG] Alice alice: from the group"]
    assert bridge.count(re.escape(skipped)) == 1
    assert update["update_id"] not in fakes.telegram.pending_updates()
    # The allowed chat's reactions still work.
    fakes.telegram.push_reaction(5, old=[], new=["👍"])
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == "реакция поставлена")


# ---- failures that must not be fatal -----------------------------------------------------------


def test_update_too_large_for_memory_fails_alone(fakes, start_bridge, tmp_path):
    skip_under_address_sanitizer("an address-space limit cannot hold it")
    # 200 MiB of address space beyond what the idle bridge takes: enough to run, not enough to
    # hold a 60 MiB text a few times over.
    probe = start_bridge(wait_running=True)
    status = Path(f"/proc/{probe.proc.pid}/status").read_text()
    idle = int(next(line for line in status.splitlines() if line.startswith("VmPeak:")).split()[1]) << 10
    probe.stop()
    limit = idle + (200 << 20)
    launcher = limited_binary(tmp_path, RLIMIT_AS=(limit, limit))
    bridge = start_bridge(binary=launcher, wait_running=True)
    fakes.telegram.push_message("h" * (60 << 20))

    failure = (
        r"\[Telegram\] (getUpdates error|cannot decode update|update \d+ failed)"
        r"|\[Bridge\] failed to send telegram message"
    )
    bridge.wait_for_line(failure, timeout=30)
    fakes.telegram.push_message("after the huge one")
    relayed(fakes, "after the huge one", timeout=60)
    assert bridge.returncode is None


def test_getupdates_answer_past_its_cap_fails_like_a_malformed_one(fakes, start_bridge):
    # Larger than the 64 MiB cap for getUpdates answers; the first poll gets it.
    body = '{"ok":true,"result":[{"update_id":900,"message":{"text":"' + "z" * (65 << 20) + '"}}]}'
    fakes.telegram.fail_next("getUpdates", 200, body, content_type="application/json")
    bridge = start_bridge(wait_running=True)

    line = bridge.wait_for_line(r"\[Telegram\] getUpdates error: ", timeout=30)
    assert "limit" in line.string
    fakes.telegram.push_message("after the flood")
    relayed(fakes, "after the flood")
    assert bridge.returncode is None
