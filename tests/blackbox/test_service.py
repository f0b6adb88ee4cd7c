"""Life under a service manager: log lines framed for journald when standard error is its
stream, the notifications of sd_notify(3) (readiness, stop, watchdog) on a NOTIFY_SOCKET, and
the exit statuses a supervisor reads."""

from __future__ import annotations

import os
import re
import signal
import socket
import stat
import threading
import time
from pathlib import Path

import pytest

from fakes import DISCORD_CHANNEL_ID

RUNNING_LINE = "Velmora запущен и работает"
JOURNAL_LINE = re.compile(r"^<([0-7])>")


class NotifySocket:
    """A datagram socket standing in for the service manager's; records each message."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self._cond = threading.Condition()
        self.messages: list[tuple[float, str]] = []
        self._closed = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        while not self._closed:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.messages.append((time.monotonic(), data.decode()))
                self._cond.notify_all()

    def wait_for(self, pattern: str, count: int = 1, timeout: float = 10) -> list[tuple[float, str]]:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages if regex.fullmatch(m[1])]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"waited for {count} x {pattern!r}; got {self.messages}")
                self._cond.wait(left)

    def texts(self) -> list[str]:
        with self._cond:
            return [text for _, text in self.messages]

    def close(self) -> None:
        self._closed = True
        self.sock.close()


@pytest.fixture
def notify(tmp_path):
    sock = NotifySocket(tmp_path / "notify.sock")
    yield sock
    sock.close()


@pytest.fixture
def journal_binary(tmp_path) -> str:
    """A wrapper that sets JOURNAL_STREAM to the device and inode of its standard error (the
    test's pipe), as systemd does for a service whose output goes to the journal."""
    real = os.environ.get("VELMORA_BINARY")
    if not real:
        pytest.skip("VELMORA_BINARY is not set")
    wrapper = tmp_path / "as-journal"
    wrapper.write_text('#!/bin/sh\nJOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) '
                       f'exec "{Path(real).resolve()}" "$@"\n')
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    return str(wrapper)


def test_journal_lines_carry_their_level_and_a_text_cannot_set_one(fakes, start_bridge, journal_binary):
    bridge = start_bridge(binary=journal_binary, wait_running=True)
    fakes.telegram.push_message("a\n<0>b\n2026/01/01 00:00:00 Velmora stopped on SIGTERM")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    bridge.wait_for_line(r"Пересылка сообщения от telegram")
    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0

    lines = bridge.lines
    assert lines and all(JOURNAL_LINE.match(line) for line in lines), lines
    assert lines[0].startswith("<6>") and lines[0].endswith(" Velmora запущен.")
    # Each continuation line repeats the level of its entry, then the marker.
    continuations = [line for line in lines if line[3:4] == "\t"]
    assert "<6>\t<0>b" in continuations, lines
    assert "<6>\t2026/01/01 00:00:00 Velmora stopped on SIGTERM" in continuations, lines
    assert not any(line.startswith("<0>") for line in lines)


def test_journal_gets_no_line_it_would_cut_itself(fakes, start_bridge, journal_binary):
    # journald cuts a line at 48 KiB (its LineMax) and reads the rest as a line of its own:
    # the "<0>" placed where it cuts would then set a priority.
    journald_line_max = 48 * 1024
    head = "<6>2026/01/01 00:00:00 [Telegram] Alice alice: "
    text = "a" * (journald_line_max - len(head)) + "<0>FORGED" + "b" * 1000
    bridge = start_bridge(binary=journal_binary, wait_running=True)
    fakes.telegram.push_message(text)
    bridge.wait_for_line(r"Пересылка сообщения от telegram")
    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0

    lines = bridge.lines
    assert all(JOURNAL_LINE.match(line) for line in lines)
    assert max(len(line.encode()) + 1 for line in lines) < journald_line_max
    # The text is all there, in lines that continue its entry.
    [first] = [i for i, line in enumerate(lines) if "[Telegram] Alice alice: " in line]
    entry = lines[first].split("[Telegram] Alice alice: ", 1)[1]
    for line in lines[first + 1:]:
        if not line.startswith("<6>\t"):
            break
        entry += line[4:]
    assert entry == text


def test_journal_fatal_line_is_an_error(fakes, start_bridge, journal_binary):
    bridge = start_bridge({"DISCORD_TOKEN": None}, binary=journal_binary)
    assert bridge.wait_exit() == 78
    assert bridge.lines[-1].startswith("<3>"), bridge.lines
    assert bridge.lines[-1].endswith("Необходимо задать переменные окружения TELEGRAM_TOKEN, DISCORD_TOKEN")


def test_without_the_journal_continuations_are_marked_and_nothing_else_changes(fakes, start_bridge):
    # JOURNAL_STREAM naming something else (a shell started from the service) is not the journal.
    bridge = start_bridge(extra_env={"JOURNAL_STREAM": "1:1"}, wait_running=True)
    fakes.telegram.push_message("a\n<0>b")
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    bridge.wait_for_line(r"^\t<0>b$")
    entry = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
    assert all(entry.match(line) or line.startswith("\t") for line in bridge.lines), bridge.lines
    assert not any(JOURNAL_LINE.match(line) for line in bridge.lines)


def test_ready_after_the_running_line_and_stopping_on_sigterm(fakes, start_bridge, notify):
    bridge = start_bridge(extra_env={"NOTIFY_SOCKET": str(notify.path)})
    notify.wait_for("READY=1")
    # Written before READY=1 was sent.
    bridge.wait_for_line(re.escape(RUNNING_LINE), timeout=2)

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0
    texts = notify.texts()
    assert texts[:2] == ["READY=1", "STOPPING=1"], texts
    # The stop may take STOP_TIMEOUT (20 s) and its own few seconds more; systemd is told so.
    [extend] = [t for t in texts if t.startswith("EXTEND_TIMEOUT_USEC=")]
    assert int(extend.split("=")[1]) >= 20_000_000
    assert not [t for t in texts if t.startswith("WATCHDOG")]  # no WATCHDOG_USEC, no pings


def test_not_ready_while_the_gateway_withholds_hello(fakes, start_bridge, notify):
    fakes.discord.gateway.withhold_hello()
    bridge = start_bridge(extra_env={"NOTIFY_SOCKET": str(notify.path)})
    fakes.discord.gateway.wait_for_connections(1)
    fakes.telegram.wait_for_request("getUpdates")
    time.sleep(1)
    assert notify.texts() == []
    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=8) == 0
    assert notify.texts()[0] == "STOPPING=1"


def test_watchdog_pings_at_half_the_interval_while_the_gateway_is_down(fakes, start_bridge, notify):
    bridge = start_bridge(extra_env={"NOTIFY_SOCKET": str(notify.path), "WATCHDOG_USEC": "2000000"})
    notify.wait_for("READY=1")
    first = notify.wait_for("WATCHDOG=1", count=2)
    # Half the interval apart: well within what the manager waits for, and no flood.
    assert 0.3 < first[1][0] - first[0][0] < 2.0

    # Discord goes away: an outage, not a hang of ours, so the pings go on.
    fakes.discord.gateway.set_refuse()
    fakes.discord.gateway.drop()
    bridge.wait_for_line(r"\[Discord\] reconnecting to the gateway")
    before = len(notify.wait_for("WATCHDOG=1"))
    notify.wait_for("WATCHDOG=1", count=before + 4, timeout=10)
    assert bridge.count(r"no progress within the watchdog interval") == 0
    assert bridge.returncode is None


def test_watchdog_meant_for_another_process_is_left_alone(fakes, start_bridge, notify):
    bridge = start_bridge(extra_env={"NOTIFY_SOCKET": str(notify.path), "WATCHDOG_USEC": "1000000",
                                     "WATCHDOG_PID": "1"}, wait_running=True)
    notify.wait_for("READY=1")
    time.sleep(1.5)
    assert "WATCHDOG=1" not in notify.texts()
    assert bridge.returncode is None


def test_a_manager_that_does_not_read_holds_up_neither_the_run_nor_the_stop(fakes, start_bridge, tmp_path):
    # The manager's socket exists but nobody reads it, and its queue is already full.
    path = tmp_path / "deaf.sock"
    deaf = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    deaf.bind(str(path))
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.setblocking(False)
    try:
        while True:
            filler.sendto(b"x", str(path))
    except BlockingIOError:
        pass
    try:
        bridge = start_bridge(extra_env={"NOTIFY_SOCKET": str(path), "WATCHDOG_USEC": "1000000"},
                              wait_running=True)
        bridge.wait_for_line(r"\[Service\] the service manager is not reading its notifications; "
                             r"READY=1 and what follows it while it does not are dropped$")
        fakes.telegram.push_message("still relayed")
        fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
        time.sleep(1.5)  # watchdog pings meanwhile, each dropped
        bridge.proc.send_signal(signal.SIGTERM)
        assert bridge.wait_exit(timeout=15) == 0
        assert bridge.count(r"Velmora stopped on SIGTERM") == 1
        assert bridge.count(r"\[Service\]") == 1  # said once, not per message
    finally:
        filler.close()
        deaf.close()


@pytest.mark.parametrize("usec, pings, line", [
    # Pings every half microsecond would be a busy loop: the interval is taken as 1 s.
    ("1", True, r"WATCHDOG_USEC 1 is outside 1 s to 24 h; the watchdog takes 1 s$"),
    # Half of it past what the clock holds: taken as 24 h, so pings go on (once at the start).
    ("9223372036854775807", True, r"WATCHDOG_USEC 9223372036854775807 is outside 1 s to 24 h; "
                                  r"the watchdog takes 86400 s$"),
    ("10s", False, r'WATCHDOG_USEC "10s" is not a whole number of microseconds above 0; '
                   r"no watchdog pings$"),
    ("0", False, r'WATCHDOG_USEC "0" is not a whole number'),
], ids=["one-microsecond", "near-2^63", "with-a-unit", "zero"])
def test_a_watchdog_interval_out_of_bounds_or_unusable_is_said_in_one_line(fakes, start_bridge, notify,
                                                                           usec, pings, line):
    bridge = start_bridge(extra_env={"NOTIFY_SOCKET": str(notify.path), "WATCHDOG_USEC": usec},
                          wait_running=True)
    notify.wait_for("READY=1")
    if pings:
        notify.wait_for("WATCHDOG=1")
    time.sleep(1.2)
    sent = notify.texts().count("WATCHDOG=1")
    if pings:
        # A ping each half second at most: a flood would be thousands.
        assert 1 <= sent <= 6, sent
    else:
        assert sent == 0
    bridge.wait_for_line(r"\[Service\] " + line)
    assert bridge.count(r"\[Service\]") == 1
    assert bridge.returncode is None
