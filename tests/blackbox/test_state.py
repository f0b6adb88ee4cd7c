"""The state file seen from outside: the cache outlives a restart, relays waiting on disk are
delivered after a SIGKILL and a restart, once and in order, and a file the bridge cannot use
ends start-up with its line, left byte for byte as it was."""

from __future__ import annotations

import re
import sqlite3
import time

import pytest

from fakes import DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID

TRIGGER = "\u270d\ufe0f"
HEAD = "[TG] Alice alice: "


def main_contents(fakes) -> list[str]:
    return [m.content for m in fakes.discord.created(DISCORD_CHANNEL_ID)]


def test_a_trigger_reaction_after_a_restart_duplicates_the_message(fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True)
    update = fakes.telegram.push_message("kept across the restart")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    first.stop()
    assert first.returncode == 0

    second = start_bridge(state, wait_running=True)
    fakes.telegram.push_reaction(update["message"]["message_id"], old=[], new=[TRIGGER])
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == HEAD + "kept across the restart"
    assert second.count("not in cache") == 0
    # The token of the file links is not in the file.
    token = first.env["TELEGRAM_TOKEN"]
    assert token.encode() not in (tmp_path / "state.db").read_bytes()


@pytest.mark.long
def test_relays_waiting_on_disk_survive_a_sigkill(fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    for i in range(20):
        fakes.telegram.push_message(f"m{i:02d}")
    first.wait_for_line(re.escape("[Telegram] Alice alice: m19"))
    # On disk, so Telegram is told at once: the next poll confirms them all.
    _wait_until(lambda: fakes.telegram.pending_updates() == [])
    first.proc.kill()
    first.wait_exit()

    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 0)
    second = start_bridge(state, wait_running=True)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "m19",
                                   timeout=30)
    fakes.telegram.push_message("live")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "live")
    assert main_contents(fakes) == [HEAD + f"m{i:02d}" for i in range(20)] + [HEAD + "live"]
    second.wait_for_line(re.escape("[State] 20 relay(s) waiting from before the start are delivered first"))


def _wait_until(condition, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)  # a condition of the fake's state, which no event announces


def _not_a_database(path):
    path.write_bytes(b"my notes, not a database\n" * 100)


def _newer_schema(path):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA application_id = 1447841106")
        db.execute("PRAGMA user_version = 99")
        db.execute("CREATE TABLE later (x)")


def _someone_elses(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE contacts (name TEXT)")
        db.execute("INSERT INTO contacts VALUES ('Ann')")


def _corrupt(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE t (x)")
        db.executemany("INSERT INTO t VALUES (?)", [("x" * 500,)] * 200)
    data = bytearray(path.read_bytes())
    data[100:4096] = b"\xff" * (4096 - 100)
    path.write_bytes(bytes(data))


def _marked_with_other_tables(path):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA application_id = 1447841106")
        db.execute("PRAGMA user_version = 2")
        db.execute("CREATE TABLE contacts (name TEXT)")


def _older_schema_missing_a_column(path):
    # The first schema's tables, but its outbox lacks a column.
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA application_id = 1447841106")
        db.execute("CREATE TABLE message_cache (chat_id INTEGER NOT NULL, message_id INTEGER NOT "
                   "NULL, sender TEXT NOT NULL, text TEXT NOT NULL, media TEXT NOT NULL, "
                   "UNIQUE (chat_id, message_id))")
        db.execute("CREATE TABLE outbox (sequence INTEGER PRIMARY KEY, destination TEXT NOT NULL, "
                   "source_key TEXT NOT NULL, nonce TEXT NOT NULL, payload TEXT NOT NULL, "
                   "received_ms INTEGER NOT NULL, UNIQUE (destination, source_key))")
        db.execute("CREATE TABLE discord_newest (channel_id TEXT PRIMARY KEY, message_id INTEGER "
                   "NOT NULL) WITHOUT ROWID")
        db.execute("PRAGMA user_version = 1")


@pytest.mark.parametrize("make", [_not_a_database, _newer_schema, _someone_elses, _corrupt,
                                  _marked_with_other_tables, _older_schema_missing_a_column])
def test_a_file_the_bridge_cannot_use_ends_start_up_untouched(fakes, start_bridge, tmp_path, make):
    path = tmp_path / "state.db"
    make(path)
    before = path.read_bytes()
    bridge = start_bridge({"STATE_FILE": path})
    assert bridge.wait_exit() == 1
    bridge.wait_for_line(r"Ошибка конфигурации: STATE_FILE " + re.escape(str(path)) + r": \S")
    assert path.read_bytes() == before
    assert fakes.discord.created(DISCORD_CHANNEL_ID) == []


def test_a_file_held_by_a_running_bridge_ends_a_second_one(fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True)
    second = start_bridge(state)
    assert second.wait_exit() == 1
    second.wait_for_line(r"Ошибка конфигурации: STATE_FILE .*: \S")
    assert first.returncode is None


def test_a_missing_folder_ends_start_up(fakes, start_bridge, tmp_path):
    bridge = start_bridge({"STATE_FILE": tmp_path / "nowhere" / "state.db"})
    assert bridge.wait_exit() == 1
    bridge.wait_for_line(r"Ошибка конфигурации: STATE_FILE .*nowhere.*: \S")
    assert not (tmp_path / "nowhere").exists()


def test_check_reports_the_state_file(fakes, start_bridge, tmp_path):
    from velmora_cli import default_env, run, with_changes

    path = tmp_path / "state.db"
    env = default_env(fakes, tmp_path)
    missing = run(["--check"], with_changes(env, {"STATE_FILE": str(path)}))
    assert missing.returncode == 0, missing.stdout
    assert f"note  STATE_FILE {path}: no file yet; the first start creates it" in missing.lines
    assert not path.exists()

    # Two relays wait (Discord is down) and one message is cached.
    bridge = start_bridge({"STATE_FILE": path}, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    fakes.telegram.push_message("one")
    fakes.telegram.push_message("two")
    bridge.wait_for_line(re.escape("[Telegram] Alice alice: two"))
    held = run(["--check"], with_changes(env, {"STATE_FILE": str(path)}))
    assert f"ok    STATE_FILE {path}: in use by a running bridge, not read" in held.lines
    bridge.proc.kill()
    bridge.wait_exit()

    ready = run(["--check"], with_changes(env, {"STATE_FILE": str(path)}))
    assert ready.returncode == 0, ready.stdout
    line = next(l for l in ready.lines if "STATE_FILE" in l)
    assert re.fullmatch(rf"ok    STATE_FILE {re.escape(str(path))}: schema version \d+, 2 relay\(s\) "
                        r"waiting \(main_channel 2\), 2 cached message\(s\)", line), line

    other = tmp_path / "notes.txt"
    _not_a_database(other)
    bad = run(["--check"], with_changes(env, {"STATE_FILE": str(other)}))
    assert bad.returncode == 1
    assert any(l.startswith(f"FAIL  STATE_FILE {other}: ") for l in bad.lines), bad.lines


@pytest.mark.parametrize("with_state", [False, True])
def test_the_outboxes_backlog_is_in_the_metrics(fakes, start_bridge, tmp_path, with_state):
    import socket
    import urllib.request

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {"METRICS_ADDR": f"127.0.0.1:{port}"}
    if with_state:
        env["STATE_FILE"] = tmp_path / "state.db"
    bridge = start_bridge(env, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    fakes.telegram.push_message("one")
    fakes.telegram.push_message("two")
    bridge.wait_for_line(re.escape("[Telegram] Alice alice: two"))
    time.sleep(1.1)  # an age worth reading
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
        body = answer.read().decode()
    values = dict(line.rsplit(" ", 1) for line in body.splitlines() if line.startswith("velmora_outbox"))
    assert float(values['velmora_outbox_relays{destination="main_channel"}']) == 2
    assert float(values['velmora_outbox_relays{destination="telegram_chat"}']) == 0
    assert float(values['velmora_outbox_oldest_age_seconds{destination="main_channel"}']) >= 1
    assert float(values['velmora_outbox_oldest_age_seconds{destination="reaction_channel"}']) == 0
    bridge.proc.kill()
    bridge.wait_exit()


@pytest.mark.long(60)
def test_a_long_discord_hold_loses_nothing_sent_during_it(fakes, start_bridge, tmp_path):
    bridge = start_bridge({"STATE_FILE": tmp_path / "state.db", "DELIVERY_RETRY_LIMIT": "600"},
                          wait_running=True)
    fakes.discord.rate_limit_next(retry_after=60)
    started = time.monotonic()
    fakes.telegram.push_message("held 0")
    bridge.wait_for_line(re.escape("[Discord] rate limited on POST /channels/"))
    for i in range(1, 11):
        fakes.telegram.push_message(f"held {i}")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "held 10",
                                   timeout=120)
    assert time.monotonic() - started >= 60
    assert main_contents(fakes) == [HEAD + f"held {i}" for i in range(11)]
    assert bridge.count(r"\[Bridge\] failed to") == 0


def test_a_backlog_past_the_outbox_bound_waits_on_disk_and_holds_up_no_start(fakes, start_bridge,
                                                                              tmp_path):
    count = 1500  # past the 1,000 relays an outbox holds in memory
    fakes.discord.set_rate_limit(DISCORD_CHANNEL_ID, 10_000, 1)  # 1,500 posts in seconds
    state = {"STATE_FILE": tmp_path / "state.db"}
    first = start_bridge(state, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    for i in range(count):
        fakes.telegram.push_message(f"b{i:04d}")
    # The poller does not wait for room: every relay is on disk and its update confirmed.
    _wait_until(lambda: fakes.telegram.pending_updates() == [], timeout=60)
    first.wait_for_line(re.escape(f"[Telegram] Alice alice: b{count - 1:04d}"))
    first.proc.kill()
    first.wait_exit()

    # The channel still refuses: a start that waited for room in the outbox would never end.
    second = start_bridge(state, wait_running=True)
    second.wait_for_line(re.escape(f"[State] {count} relay(s) waiting from before the start are "
                                   "delivered first"))
    assert main_contents(fakes) == []
    fakes.telegram.push_message("live")
    second.wait_for_line(re.escape("[Telegram] Alice alice: live"))
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 0)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content == HEAD + "live",
                                   timeout=60)
    assert main_contents(fakes) == [HEAD + f"b{i:04d}" for i in range(count)] + [HEAD + "live"]
