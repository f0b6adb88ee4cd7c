"""The state file under faults of its own ground: a write refused while the bridge runs (a full
disk, made here by lowering the bridge's file size limit to nothing and raising it again), a file
readable by others, another program holding the file while --check looks at it."""

from __future__ import annotations

import re
import resource
import sqlite3
import stat
from pathlib import Path

import pytest

from blackbox_helpers import limited_binary
from fakes import DISCORD_CHANNEL_ID, DISCORD_REACTION_CHANNEL_ID
from velmora_cli import default_env, run, with_changes

TRIGGER = "\u270d\ufe0f"
HEAD = "[TG] Alice alice: "


class Disk:
    """The bridge's file size limit as a disk that fills and empties."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.normal = resource.prlimit(pid, resource.RLIMIT_FSIZE)

    def fill(self) -> None:
        resource.prlimit(self.pid, resource.RLIMIT_FSIZE, (0, self.normal[1]))

    def free(self) -> None:
        resource.prlimit(self.pid, resource.RLIMIT_FSIZE, self.normal)


def _start_refusing(start_bridge, tmp_path, state: dict):
    # SIGXFSZ ignored: a write past the file size limit fails with EFBIG, as one to a full disk
    # fails with ENOSPC, instead of ending the process.
    launcher = limited_binary(tmp_path, ignored_signals=("SIGXFSZ",))
    bridge = start_bridge(state, binary=launcher, wait_running=True)
    return bridge, Disk(bridge.proc.pid)


def _sent_to_telegram(fakes, text: str) -> int:
    return sum(1 for call in fakes.telegram.calls("sendMessage")
               if call.status == 200 and text in call.fields.get("text", ""))


def test_a_removal_the_full_disk_refused_is_committed_once_there_is_room(fakes, start_bridge,
                                                                         tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    bridge, disk = _start_refusing(start_bridge, tmp_path, state)
    # Stored, then held back by Telegram until the disk is full.
    fakes.telegram.fail_for("sendMessage", 502, 3600)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "sent once")
    fakes.telegram.wait_for_request("sendMessage")
    disk.fill()
    fakes.telegram.fail_for("sendMessage", 502, 0)
    bridge.wait_for_line(r"\[State\] .* is done but stays in the state file: ", timeout=15)
    assert _sent_to_telegram(fakes, "sent once") == 1
    disk.free()
    bridge.stop()
    assert bridge.returncode == 0, bridge.log

    again = start_bridge(state, wait_running=True)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "after the restart")
    fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda call: "after the restart" in call.fields.get("text", ""))
    assert _sent_to_telegram(fakes, "sent once") == 1
    assert again.count(r"relay\(s\) waiting from before the start") == 0, again.log


def test_a_message_the_full_disk_refused_is_cached_in_memory_and_written_later(
        fakes, start_bridge, tmp_path):
    state = {"STATE_FILE": tmp_path / "state.db"}
    bridge, disk = _start_refusing(start_bridge, tmp_path, state)
    disk.fill()
    update = fakes.telegram.push_message("cached while full")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    bridge.wait_for_line(r"\[State\] message .* not cached")
    message_id = update["message"]["message_id"]
    fakes.telegram.push_reaction(message_id, old=[], new=[TRIGGER])
    duplicate = fakes.discord.wait_for_message(DISCORD_REACTION_CHANNEL_ID)
    assert duplicate.content == HEAD + "cached while full"
    disk.free()
    bridge.stop()
    assert bridge.returncode == 0, bridge.log
    assert bridge.count("not in cache") == 0

    # Written once there was room: a reaction after a restart finds it in the file.
    start_bridge(state, wait_running=True)
    fakes.telegram.push_reaction(message_id, old=[], new=[TRIGGER])
    fakes.discord.wait_for_messages(DISCORD_REACTION_CHANNEL_ID, 2)
    assert [m.content for m in fakes.discord.created(DISCORD_REACTION_CHANNEL_ID)] == [
        HEAD + "cached while full"] * 2


def _mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def test_a_state_file_readable_by_others_is_made_private_at_start(fakes, start_bridge, tmp_path):
    path = tmp_path / "state.db"
    first = start_bridge({"STATE_FILE": path}, wait_running=True, check_tmpdir=False)
    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 3600)
    fakes.telegram.push_message("waits in the file")
    first.wait_for_line(re.escape("[Telegram] Alice alice: waits in the file"))
    first.proc.kill()  # the WAL stays beside the file
    first.wait_exit()
    companions = [path, Path(f"{path}-wal"), Path(f"{path}.lock")]
    for file in companions:
        file.chmod(0o644)

    fakes.discord.fail_channel_for(DISCORD_CHANNEL_ID, 503, 0)
    start_bridge({"STATE_FILE": path}, wait_running=True)
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID,
                                   where=lambda m: m.content == HEAD + "waits in the file")
    assert {file.name: oct(_mode(file)) for file in companions if file.exists()} == {
        file.name: "0o600" for file in companions if file.exists()}
    assert path.exists() and Path(f"{path}.lock").exists()


def _in_rollback_mode(path: Path) -> None:
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA journal_mode = DELETE")


@pytest.mark.parametrize("mode", ["wal", "rollback journal"])
def test_check_refuses_a_file_another_program_holds_as_the_bridge_does(fakes, start_bridge,
                                                                       tmp_path, mode):
    path = tmp_path / "state.db"
    start_bridge({"STATE_FILE": path}, wait_running=True).stop()
    if mode != "wal":
        _in_rollback_mode(path)
    before = path.read_bytes()
    other = sqlite3.connect(path, isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")
        checked = run(["--check"], with_changes(default_env(fakes, tmp_path),
                                                {"STATE_FILE": str(path)}))
        assert checked.returncode == 1, checked.stdout
        assert (f"FAIL  STATE_FILE {path}: locked by another program: database is locked "
                "(set STATE_FILE to another file, or move this one away)") in checked.lines
        bridge = start_bridge({"STATE_FILE": path})
        assert bridge.wait_exit() == 1
        bridge.wait_for_line(re.escape(f"Ошибка конфигурации: STATE_FILE {path}: locked by "
                                       "another program: database is locked"))
    finally:
        other.close()
    assert path.read_bytes() == before
