#!/usr/bin/python3
"""Soak run: many messages each way through the bridge while the fakes inject faults.

Telegram messages are fed through getUpdates, Discord messages through the gateway; every
message carries a unique id ("soak-tg-000123", "soak-ds-000123") and a unique sender user
name ("tg000123", "ds000123") so each delivery and each logged failure can be traced to it.
Faults (rate limits, error pages, broken getUpdates answers, undecodable updates, gateway
drops, reconnect and invalid-session requests, withheld heartbeat acknowledgements, stalled
and slow media) are placed at random, from a printed seed that --seed sets again.

At the end it checks that each message arrived exactly once or that a log line explains its
loss, that resumed sessions replayed what was missed and nothing twice, that the temporary
directory is empty, that descriptors and threads are back at their start values, that the
memory stayed bounded and that no token leaked.  The last lines are the figures; the exit
status is 1 when a message was lost unexplained or duplicated, a temporary file was left, a
token leaked, or a resource check failed.

    VELMORA_BINARY=path/to/velmora /usr/bin/python3 tests/soak/soak.py --messages 5000
"""

from __future__ import annotations

import argparse
import collections
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

BLACKBOX = Path(__file__).resolve().parents[1] / "blackbox"
if str(BLACKBOX) not in sys.path:
    sys.path.insert(0, str(BLACKBOX))

from fakes import (  # noqa: E402
    BackgroundLoop,
    DISCORD_CHANNEL_ID,
    FakeDiscord,
    FakeMedia,
    FakeTelegram,
    find_secret,
    make_message_create,
    make_message_update,
    start_services,
    TELEGRAM_CHAT_ID,
)
from fakes.discord import BAD_GATEWAY_HTML  # noqa: E402

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
RUNNING_LINE = "Velmora запущен и работает"
SERVER_ERROR_HTML = (
    "<html>\r\n<head><title>500 Internal Server Error</title></head>\r\n<body>\r\n"
    "<center><h1>500 Internal Server Error</h1></center>\r\n<hr><center>nginx</center>\r\n"
    "</body>\r\n</html>\r\n"
)
# Settings the run gives the bridge on top of the harness defaults.
BRIDGE_ENV = {"HTTP_STALL_TIMEOUT": "2"}
# How long the gateway's handler threads outlive their last job.
HANDLER_IDLE_S = 10
HEARTBEAT_MS = 1000
STALL_TIMEOUT_S = 2

# ---- the fault mix -----------------------------------------------------------------------

# Faults per 1000 messages each way; every run gets at least one of each kind.
HTTP_FAULTS = {
    "telegram 429 retry_after on sendMessage": 8,
    "telegram 429 retry_after on sendPhoto": 3,
    "telegram 500 html on sendMessage": 6,
    "telegram 500 html on sendPhoto": 3,
    "getUpdates 500 html": 2,
    "getUpdates 502 html": 1,
    "getUpdates 429 retry_after": 1,
    "getUpdates connection closed": 2,
    "getUpdates malformed json": 1.5,
    "getUpdates result not an array": 1.5,
    "discord 429 retry_after": 8,
    "discord 502 html": 6,
    "discord 500 html": 6,
}
GATEWAY_FAULTS = {
    "gateway connection dropped": 2,
    "gateway down 2 s (dropped, upgrades refused)": 1,
    "gateway op 7 reconnect": 2,
    "gateway op 9 invalid session (resumable)": 1,
    "gateway op 9 invalid session (not resumable)": 1,
    "gateway heartbeat acks withheld": 0.6,
}
# Properties of single messages.
MESSAGE_FAULTS = {
    "telegram update element undecodable": ("tg", 3),
    "media stalled telegram->discord": ("tg", 2),
    "media slow telegram->discord": ("tg", 2),
    "media stalled discord->telegram": ("ds", 2),
    "media slow discord->telegram": ("ds", 2),
}
MEDIA_SHARE = 0.2  # messages carrying media, besides the stalled and slow ones
QUIET_FAULT_TAIL = 0.15  # the last part of the run gets no new faults, so all are served


def fault_counts(messages: int) -> dict:
    table = {**HTTP_FAULTS, **GATEWAY_FAULTS, **{k: v[1] for k, v in MESSAGE_FAULTS.items()}}
    return {kind: max(1, round(rate * messages / 1000)) for kind, rate in table.items()}


# ---- messages ------------------------------------------------------------------------------


@dataclass
class Planned:
    """One soak message and what its delivery must look like."""

    direction: str  # "tg" (Telegram to Discord) or "ds" (Discord to Telegram)
    index: int
    text: str
    media: list = field(default_factory=list)  # (file name, URL, content type)
    fault: Optional[str] = None  # undecodable / stalled / slow

    @property
    def label(self) -> str:
        return f"{self.direction}{self.index:06d}"

    @property
    def id(self) -> str:
        return f"soak-{self.direction}-{self.index:06d}"


def _jpeg(rng: random.Random, size: int) -> bytes:
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + rng.randbytes(size)


def _png(rng: random.Random, size: int) -> bytes:
    return b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + rng.randbytes(size)


def _pdf(rng: random.Random, size: int) -> bytes:
    return b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n" + rng.randbytes(size)


class Plan:
    """The messages and the faults of one run, all drawn from one seed."""

    def __init__(self, messages: int, chunk: int, seed: int) -> None:
        self.messages = messages
        self.chunk = chunk
        self.seed = seed
        self.rng = random.Random(seed)
        self.steps = (messages + chunk - 1) // chunk
        self.counts = fault_counts(messages)
        self.faulty_until = max(1, int(messages * (1 - QUIET_FAULT_TAIL)))
        self.message_faults = {"tg": {}, "ds": {}}
        for direction in ("tg", "ds"):
            kinds = [k for k, (d, _) in MESSAGE_FAULTS.items() if d == direction]
            wanted = sum(self.counts[k] for k in kinds)
            picked = self.rng.sample(range(self.faulty_until), min(wanted, self.faulty_until))
            for kind in kinds:
                for _ in range(self.counts[kind]):
                    if picked:
                        self.message_faults[direction][picked.pop()] = kind
        self.step_faults: dict[int, list] = collections.defaultdict(list)
        last_step = max(1, int(self.steps * (1 - QUIET_FAULT_TAIL)))
        for kind in list(HTTP_FAULTS) + list(GATEWAY_FAULTS):
            for _ in range(self.counts[kind]):
                self.step_faults[self.rng.randrange(0, last_step)].append(kind)


# ---- log reading ---------------------------------------------------------------------------

TG_LINE = re.compile(r"^\[Telegram\] Soak (tg\d{6}): ")
DS_LINE = re.compile(r"^\[Discord\] (ds\d{6}): ")
TG_FAIL = re.compile(r"^\[Bridge\] failed to send telegram message to main Discord channel: ")
DS_FAIL = re.compile(r"^\[Bridge\] failed to send message from (ds\d{6}) to Telegram: ")
DS_UPLOAD_FALLBACK = re.compile(
    r"^\[Bridge\] failed to upload files of message from (ds\d{6}) to Telegram, "
    r"sending text with links instead: "
)
DS_PARTIAL = re.compile(
    r"^\[Bridge\] failed to send message from (ds\d{6}) to Telegram after (\d+) of (\d+) files: "
)
# A 500, or an answer lost after the request went out: not sent again, so perhaps not delivered.
DS_MAY_HAVE_ARRIVED = re.compile(r"^\[Bridge\] (?:text of )?message from (ds\d{6}) to Telegram may have arrived")
FLOOD = re.compile(r"^\[Bridge\] Telegram flood control on (\w+): retrying in (\d+)s")
KNOWN = [
    ("telegram message", TG_LINE),
    ("discord message", DS_LINE),
    ("forwarding", re.compile(r"^\[Bridge\] Пересылка сообщения от ")),
    ("diag", re.compile(r"^\[Telegram\]\[diag\] ")),
    ("telegram->discord failure", TG_FAIL),
    ("telegram->discord fallback", re.compile(r"^\[Bridge\] telegram message sent to main Discord channel "
                                              r"as text naming its files ")),
    ("discord->telegram failure", DS_FAIL),
    ("discord->telegram upload fallback", DS_UPLOAD_FALLBACK),
    ("discord->telegram partial", DS_PARTIAL),
    ("discord->telegram may have arrived", DS_MAY_HAVE_ARRIVED),
    ("telegram flood control", FLOOD),
    ("telegram flood hold", re.compile(r"^\[Bridge\] Telegram flood control holds chat ")),
    ("telegram repeat", re.compile(r"^\[Bridge\] \w+ to Telegram failed: .*; repeating in [\d.]+ s$", re.S)),
    ("discord repeat", re.compile(r"^\[Discord\] [A-Z]+ /\S+: .*; repeating in [\d.]+ s$", re.S)),
    ("discord rate limit wait", re.compile(r"^\[Discord\] rate limited on [A-Z]+ /\S+: waiting ")),
    ("undecodable update item", re.compile(r"^\[Telegram\] cannot decode update item: ")),
    ("undecodable updates", re.compile(r"^\[Telegram\] cannot decode updates: ")),
    ("getUpdates error", re.compile(r"^\[Telegram\] getUpdates error: ")),
    ("gateway resumed", re.compile(r"^\[Discord\] gateway session resumed$")),
    ("gateway replay skipped", re.compile(r"^\[Discord\] message \d+ delivered again by the gateway; skipped$")),
    ("gateway closed", re.compile(r"^\[Discord\] gateway connection closed: ")),
    ("gateway failed", re.compile(r"^\[Discord\] gateway connection failed: ")),
    ("gateway reconnecting", re.compile(r"^\[Discord\] reconnecting to the gateway ")),
    ("start-up", re.compile(r"^(Velmora запущен|Bridge успешно инициализирован)")),
]


class LogScanner:
    """Reads the bridge's stderr incrementally, entry by entry (an entry spans lines)."""

    def __init__(self) -> None:
        self.pos = 0
        self._pending: Optional[list] = None
        self.kinds = collections.Counter()
        self.unknown: list[str] = []
        self.tg_seen = collections.Counter()
        self.ds_seen = collections.Counter()
        self.tg_loss: dict[str, list] = collections.defaultdict(list)
        self.tg_fallback: dict[str, list] = collections.defaultdict(list)
        self.ds_loss: dict[str, list] = collections.defaultdict(list)
        self.ds_fallback: dict[str, list] = collections.defaultdict(list)
        self.ds_partial: dict[str, list] = collections.defaultdict(list)
        self.ds_uncertain: dict[str, list] = collections.defaultdict(list)
        self.flood = collections.Counter()
        self._tg_current: Optional[str] = None

    def feed(self, lines: list, final: bool = False) -> None:
        for line in lines[self.pos :]:
            if LOG_PREFIX.match(line):
                self._finish()
                self._pending = [line[LOG_PREFIX.match(line).end() :]]
            elif self._pending is not None:
                self._pending.append(line)
            else:
                self._entry(line)
        self.pos = len(lines)
        if final:
            self._finish()

    def _finish(self) -> None:
        if self._pending is not None:
            self._entry("\n".join(self._pending))
            self._pending = None

    def _entry(self, text: str) -> None:
        kind = next((name for name, regex in KNOWN if regex.search(text)), None)
        if kind is None:
            self.kinds["other"] += 1
            if len(self.unknown) < 20:
                self.unknown.append(text)
            return
        self.kinds[kind] += 1
        if kind == "telegram message":
            self._tg_current = TG_LINE.match(text).group(1)
            self.tg_seen[self._tg_current] += 1
        elif kind == "discord message":
            self.ds_seen[DS_LINE.match(text).group(1)] += 1
        elif kind == "telegram->discord failure":
            # The poller handles one update at a time, so the failure belongs to the
            # message of the last "[Telegram] NAME: text" line.
            label = self._tg_current or "?"
            target = self.tg_fallback if text.endswith("(sent as text with links instead)") else self.tg_loss
            target[label].append(text)
        elif kind == "telegram->discord fallback":
            self.tg_fallback[self._tg_current or "?"].append(text)
        elif kind == "discord->telegram failure":
            self.ds_loss[DS_FAIL.match(text).group(1)].append(text)
        elif kind == "discord->telegram upload fallback":
            self.ds_fallback[DS_UPLOAD_FALLBACK.match(text).group(1)].append(text)
        elif kind == "discord->telegram partial":
            self.ds_partial[DS_PARTIAL.match(text).group(1)].append(text)
        elif kind == "discord->telegram may have arrived":
            self.ds_uncertain[DS_MAY_HAVE_ARRIVED.match(text).group(1)].append(text)
        elif kind == "telegram flood control":
            self.flood[FLOOD.match(text).group(1)] += 1


# ---- deliveries ----------------------------------------------------------------------------

TG_POST = re.compile(r"^\[TG\] Soak (tg\d{6}): ", re.S)
DS_POST = re.compile(r"^\[DS\] (ds\d{6}): ", re.S)
TELEGRAM_SENDS = ("sendmessage", "sendphoto", "senddocument", "sendvideo")


def discord_posts(discord: FakeDiscord) -> dict:
    """label -> messages created in the main channel."""
    posts = collections.defaultdict(list)
    for created in discord.created(DISCORD_CHANNEL_ID):
        match = TG_POST.match(created.content)
        if match:
            posts[match.group(1)].append(created)
    return posts


def telegram_deliveries(telegram: FakeTelegram) -> tuple[dict, collections.Counter]:
    """label -> successful sends whose text or caption names it; file name -> uploads."""
    posts = collections.defaultdict(list)
    files = collections.Counter()
    for req in telegram.requests.items():
        if req.status != 200 or req.extra.get("api_method", "").lower() not in TELEGRAM_SENDS:
            continue
        for upload in req.files:
            files[upload.filename] += 1
        text = req.fields.get("text", req.fields.get("caption", ""))
        match = DS_POST.match(text)
        if match:
            posts[match.group(1)].append(req)
    return posts, files


class DeliveryTracker:
    """Labels delivered so far, read incrementally (the full check runs once, at the end)."""

    def __init__(self, telegram: FakeTelegram, discord: FakeDiscord) -> None:
        self.telegram, self.discord = telegram, discord
        self.tg_labels: set = set()
        self.ds_labels: set = set()
        self._messages = 0
        self._requests = 0
        self._unanswered: list = []

    def update(self) -> None:
        created = self.discord.messages.items()
        for item in created[self._messages :]:
            match = TG_POST.match(item.content) if item.channel_id == DISCORD_CHANNEL_ID else None
            if match:
                self.tg_labels.add(match.group(1))
        self._messages = len(created)
        requests = self.telegram.requests.items()
        waiting = []
        for i in self._unanswered + list(range(self._requests, len(requests))):
            req = requests[i]
            if req.status is None:
                waiting.append(i)
            elif req.status == 200 and req.extra.get("api_method", "").lower() in TELEGRAM_SENDS:
                match = DS_POST.match(req.fields.get("text", req.fields.get("caption", "")))
                if match:
                    self.ds_labels.add(match.group(1))
        self._unanswered = waiting
        self._requests = len(requests)


# ---- the process -----------------------------------------------------------------------------


def temp_files(tmpdir: Path) -> list[str]:
    """Files under tmpdir: the bridge keeps them in a folder of its own there."""
    return sorted(os.path.relpath(os.path.join(folder, name), tmpdir)
                  for folder, _, files in os.walk(tmpdir) for name in files)


def fd_kinds(pid: int, tmpdir: Path) -> collections.Counter:
    kinds = collections.Counter()
    fd_dir = Path(f"/proc/{pid}/fd")
    for entry in fd_dir.iterdir():
        try:
            target = os.readlink(entry)
        except OSError:
            continue  # closed while listing
        if target.startswith("socket:"):
            kinds["sockets"] += 1
        elif target.startswith("pipe:"):
            kinds["pipes"] += 1
        elif target.startswith("anon_inode:"):
            kinds["anon inodes (" + target[len("anon_inode:") :].strip("[]") + ")"] += 1
        elif target.startswith(str(tmpdir)):
            # The bridge holds its own folder there open (locked) for as long as it runs.
            kinds["temporary folder" if os.path.isdir(target) else "temporary files"] += 1
        elif target.startswith("/dev/"):
            kinds["devices"] += 1
        else:
            kinds["files"] += 1
    return kinds


def socket_peers(pid: int, ports: dict) -> collections.Counter:
    """Open TCP sockets of the process by the service they talk to (remote port)."""
    inodes = set()
    for entry in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(entry)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    states = {"01": "established", "08": "close-wait", "06": "time-wait", "04": "fin-wait1",
              "05": "fin-wait2"}
    peers = collections.Counter()
    found = set()
    for table in ("tcp", "tcp6"):
        try:
            rows = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) < 10 or cols[9] not in inodes:
                continue
            found.add(cols[9])
            port = int(cols[2].rsplit(":", 1)[1], 16)
            state = states.get(cols[3], cols[3])
            peers[f"{ports.get(port, f'port {port}')} {state}"] += 1
    try:
        rows = Path(f"/proc/{pid}/net/unix").read_text().splitlines()[1:]
    except OSError:
        rows = []
    unix = {row.split()[6] for row in rows if len(row.split()) >= 7}
    for inode in inodes - found:
        peers["unix (socketpair)" if inode in unix else "other"] += 1
    return peers


# Threads that appear once and stay for the life of the process: the state store's committer
# starts with the first write that may wait, after the baseline was taken.
LASTING_THREADS = ("state-commit",)


def _thread_name(pid: int, task: str) -> str:
    try:
        return Path(f"/proc/{pid}/task/{task}/comm").read_text().strip()
    except OSError:
        return ""


def threads(pid: int) -> int:
    """The threads that come and go with the work: all but LASTING_THREADS."""
    return sum(1 for task in os.listdir(f"/proc/{pid}/task")
               if _thread_name(pid, task) not in LASTING_THREADS)


def rss_kib(pid: int) -> Optional[int]:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


class Sampler(threading.Thread):
    """Samples VmRSS and the number of temporary files once a second."""

    def __init__(self, pid: int, tmpdir: Path) -> None:
        super().__init__(name="soak-sampler", daemon=True)
        self.pid = pid
        self.tmpdir = tmpdir
        self.rss: list[int] = []
        self.max_tmp_files = 0
        self._halt = threading.Event()

    def run(self) -> None:
        while not self._halt.is_set():
            value = rss_kib(self.pid)
            if value is not None:
                self.rss.append(value)
            try:
                self.max_tmp_files = max(self.max_tmp_files, len(temp_files(self.tmpdir)))
            except OSError:
                pass
            self._halt.wait(1.0)

    def stop(self) -> None:
        self._halt.set()
        self.join(5)


@dataclass
class Snapshot:
    fds: collections.Counter
    peers: collections.Counter
    threads: int
    rss_kib: int

    def line(self) -> str:
        fds = ", ".join(f"{k} {v}" for k, v in sorted(self.fds.items()))
        peers = ", ".join(f"{k} {v}" for k, v in sorted(self.peers.items())) or "none"
        return (f"fds {sum(self.fds.values())} ({fds}); sockets by peer: {peers}; "
                f"threads {self.threads}; VmRSS {self.rss_kib} KiB")


def snapshot(pid: int, tmpdir: Path, ports: dict) -> Snapshot:
    return Snapshot(fd_kinds(pid, tmpdir), socket_peers(pid, ports), threads(pid), rss_kib(pid) or 0)


# ---- the gateway faults -------------------------------------------------------------------

# The longest time without a live gateway session a run may show: a failed attempt waits at
# most 30 s, and an injected outage lasts a few seconds.
GATEWAY_GAP_LIMIT_S = 40.0


def gateway_gaps(connections: list, dispatches: list, run_end: float) -> list[float]:
    """Seconds without a live session between the first session and the end of the run: a
    session is live from its READY or RESUMED until its connection closed."""
    live_from = {}
    for s in dispatches:
        if s.t in ("READY", "RESUMED") and s.connection not in live_from:
            live_from[s.connection] = s.time
    spans = sorted((live_from[c.index], c.closed_at if c.closed_at is not None else run_end)
                   for c in connections if c.index in live_from)
    gaps = []
    covered = None
    for start, end in spans:
        if covered is not None and start > covered:
            gaps.append(start - covered)
        covered = end if covered is None else max(covered, end)
    if covered is not None and covered < run_end:
        gaps.append(run_end - covered)
    return gaps



class GatewayChaos(threading.Thread):
    """Runs gateway faults one after another, each on a live session, while feeding goes on."""

    def __init__(self, discord: FakeDiscord, say: Callable, dispatched: Callable[[], int]) -> None:
        super().__init__(name="soak-gateway", daemon=True)
        self.gateway = discord.gateway
        self.dispatched = dispatched
        self.say = say
        self.cond = threading.Condition()
        self.queue: collections.deque = collections.deque()
        self.done = collections.Counter()
        self.skipped = collections.Counter()
        self.busy = False
        self.closing = False

    def submit(self, kind: str) -> None:
        with self.cond:
            self.queue.append(kind)
            self.cond.notify_all()

    def drain(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.queue or self.busy:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def close(self) -> None:
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        self.join(10)

    def live(self) -> bool:
        conns = self.gateway.connections.items()
        if not conns or conns[-1].closed:
            return False
        index = conns[-1].index
        return bool(self.gateway.sent.items(lambda s: s.connection == index and s.t in ("READY", "RESUMED")))

    def wait_live(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.live():
                return True
            time.sleep(0.05)  # the fake has no event for "session ready on the latest connection"
        return False

    def run(self) -> None:
        while True:
            with self.cond:
                while not self.queue and not self.closing:
                    self.cond.wait()
                if not self.queue:
                    return
                kind = self.queue.popleft()
                self.busy = True
            try:
                self._one(kind)
            finally:
                with self.cond:
                    self.busy = False
                    self.cond.notify_all()

    def _one(self, kind: str) -> None:
        if not self.wait_live(30):
            self.skipped[kind] += 1
            self.say(f"  ! {kind} skipped: no live gateway session within 30 s")
            return
        before = len(self.gateway.connections)
        try:
            if kind == "gateway connection dropped":
                self.gateway.drop()
            elif kind.startswith("gateway down"):
                # Messages posted during the outage must come with the resume.
                self.gateway.set_refuse(True)
                try:
                    self.gateway.drop()
                    first = self.dispatched()
                    deadline = time.monotonic() + 2.0
                    while time.monotonic() < deadline or (self.dispatched() == first
                                                          and time.monotonic() < deadline + 5):
                        time.sleep(0.1)  # the outage lasts while the feeder goes on posting
                finally:
                    self.gateway.set_refuse(False)
            elif kind == "gateway op 7 reconnect":
                self.gateway.send_reconnect()
            elif kind == "gateway op 9 invalid session (resumable)":
                self.gateway.send_invalid_session(True)
            elif kind == "gateway op 9 invalid session (not resumable)":
                self.gateway.send_invalid_session(False)
            elif kind == "gateway heartbeat acks withheld":
                self.gateway.withhold_acks(True)
                try:
                    # One missed acknowledgement at 1 s ends the connection.
                    self.gateway.connections.wait(None, before + 1, timeout=20)
                finally:
                    self.gateway.withhold_acks(False)
        except AssertionError as exc:
            self.skipped[kind] += 1
            self.say(f"  ! {kind} failed: {str(exc).splitlines()[0]}")
            return
        self.done[kind] += 1
        try:
            self.gateway.connections.wait(None, before + 1, timeout=30)
        except AssertionError:
            self.say(f"  ! no new gateway connection within 30 s after {kind}")
        self.wait_live(30)


# ---- the run -------------------------------------------------------------------------------


@dataclass
class Result:
    seed: int
    messages: int
    ok: bool
    problems: list
    figures: dict
    report: list  # printed lines

    def text(self) -> str:
        return "\n".join(self.report)


class Soak:
    def __init__(self, telegram: FakeTelegram, discord: FakeDiscord, media: FakeMedia,
                 messages: int, seed: int, chunk: int, window: int, quiet: float,
                 rss_limit_mib: int, say: Callable = print) -> None:
        self.telegram, self.discord, self.media = telegram, discord, media
        self.plan = Plan(messages, chunk, seed)
        self.window = window
        self.quiet = quiet
        self.rss_limit_mib = rss_limit_mib
        self.say = say
        self.rng = random.Random(seed ^ 0x5EED)
        self.tg: list[Planned] = []
        self.ds: list[Planned] = []
        self.injected = collections.Counter()
        self.scanner = LogScanner()
        self.tracker = DeliveryTracker(telegram, discord)
        self.next_update_id = 700000
        self.progress_stalls = 0
        self.dispatched = 0
        self.run_end = 0.0

    # -- set-up ------------------------------------------------------------------------------

    def prepare_fakes(self) -> None:
        self.discord.gateway.set_heartbeat_interval(HEARTBEAT_MS)
        self.discord.gateway.set_compress(True)
        # A generous but announced per-channel limit, so the bridge has headers to follow.
        self.discord.set_rate_limit(DISCORD_CHANNEL_ID, 100, 1.0)

    def _tg_message(self, n: int) -> tuple[Planned, object]:
        fault = self.plan.message_faults["tg"].get(n)
        item = Planned("tg", n, "")
        if fault == "telegram update element undecodable":
            item.text = f"{item.id} never decodable"
            item.fault = fault
            # message_id as text cannot be decoded; the element has no usable content.
            raw = (f'{{"update_id":@UID@,"message":{{"message_id":"{item.id}","text":"{item.text}",'
                   f'"chat":{{"id":{TELEGRAM_CHAT_ID},"type":"supergroup"}}}}}}')
            return item, raw
        with_media = fault is not None or self.rng.random() < MEDIA_SHARE
        kwargs = dict(first_name="Soak", username=item.label, message_id=100000 + n)
        if not with_media:
            item.text = f"{item.id} hello from telegram, message {n} ✓"
            update = make_message_update(item.text, **kwargs)
        else:
            item.fault = fault
            photo = fault is not None or self.rng.random() < 0.7
            if photo:
                name, data = f"{item.label}.jpg", _jpeg(self.rng, self.rng.randrange(1500, 6000))
                path, file_id = f"photos/{name}", f"ph-{item.label}"
            else:
                name, data = f"{item.label}.pdf", _pdf(self.rng, self.rng.randrange(1500, 6000))
                path, file_id = f"documents/{name}", f"doc-{item.label}"
            options = {}
            if fault == "media stalled telegram->discord":
                data = _jpeg(self.rng, 20000)
                options = dict(stall_after=512)
            elif fault == "media slow telegram->discord":
                data = _jpeg(self.rng, 30000)
                options = dict(chunk_delay=0.3, chunk_size=3000)
            self.telegram.add_file(file_id, path, data, **options)
            item.media = [(name, self.telegram.file_url(path), None)]
            caption = f"{item.id} caption (not relayed)"
            if photo:
                update = make_message_update(None, photo=[f"small-{file_id}", file_id], caption=caption,
                                             **kwargs)
            else:
                update = make_message_update(None, document=file_id, caption=caption, **kwargs)
        return item, update

    def _ds_message(self, n: int) -> tuple[Planned, dict]:
        fault = self.plan.message_faults["ds"].get(n)
        item = Planned("ds", n, f"{item_id('ds', n)} hello from discord, message {n}", fault=fault)
        with_media = fault is not None or self.rng.random() < MEDIA_SHARE
        if with_media:
            files = 1 if fault is not None or self.rng.random() < 0.75 else 2
            for k in range(files):
                pdf = fault is None and self.rng.random() < 0.25
                name = f"{item.label}-{k}.{'pdf' if pdf else 'png'}"
                data = (_pdf if pdf else _png)(self.rng, self.rng.randrange(1500, 6000))
                options = {}
                if fault == "media stalled discord->telegram":
                    data, options = _png(self.rng, 20000), dict(stall_after=512)
                elif fault == "media slow discord->telegram":
                    data, options = _png(self.rng, 30000), dict(chunk_delay=0.3, chunk_size=3000)
                content_type = "application/pdf" if pdf else "image/png"
                path = f"/attachments/{DISCORD_CHANNEL_ID}/{1400000000000000000 + n * 4 + k}/{name}"
                url = self.media.add(path + f"?ex=6a1b2c3d&is=6a19dabd&hm={n:064x}", data,
                                     content_type=content_type, **options)
                item.media.append((name, url, content_type))
        message = make_message_create(
            DISCORD_CHANNEL_ID, item.text, username=item.label, attachments=[m[1] for m in item.media],
            author_id=str(1300000000000000000 + n),
        )
        return item, message

    def _numbered(self, update):
        """Update ids rise in queue order, as Telegram's do."""
        self.next_update_id += 1
        if isinstance(update, str):
            return update.replace("@UID@", str(self.next_update_id))
        return dict(update, update_id=self.next_update_id)

    # -- faults ------------------------------------------------------------------------------

    def inject(self, kind: str, chaos: GatewayChaos) -> None:
        tg, dc = self.telegram, self.discord
        if kind in GATEWAY_FAULTS:
            chaos.submit(kind)
            return
        if kind == "telegram 429 retry_after on sendMessage":
            tg.rate_limit_next("sendMessage", 1)
        elif kind == "telegram 429 retry_after on sendPhoto":
            tg.rate_limit_next("sendPhoto", 1)
        elif kind == "telegram 500 html on sendMessage":
            tg.fail_next("sendMessage", 500, SERVER_ERROR_HTML, content_type="text/html")
        elif kind == "telegram 500 html on sendPhoto":
            tg.fail_next("sendPhoto", 500, SERVER_ERROR_HTML, content_type="text/html")
        elif kind == "getUpdates 500 html":
            tg.fail_next("getUpdates", 500, SERVER_ERROR_HTML, content_type="text/html")
        elif kind == "getUpdates 502 html":
            tg.fail_next("getUpdates", 502, BAD_GATEWAY_HTML, content_type="text/html")
        elif kind == "getUpdates 429 retry_after":
            tg.rate_limit_next("getUpdates", 1)
        elif kind == "getUpdates connection closed":
            tg.fail_next("getUpdates", 0)
        elif kind == "getUpdates malformed json":
            tg.fail_next("getUpdates", 200, '{"ok":true,"result":[{"update_id":',
                         content_type="application/json")
        elif kind == "getUpdates result not an array":
            tg.fail_next("getUpdates", 200, {"ok": True, "result": {"update_id": 1}})
        elif kind == "discord 429 retry_after":
            dc.rate_limit_next(retry_after=0.3)
        elif kind == "discord 502 html":
            dc.fail_next(502)
        elif kind == "discord 500 html":
            dc.fail_next(500, SERVER_ERROR_HTML)
        else:
            raise ValueError(kind)
        self.injected[kind] += 1

    # -- progress ----------------------------------------------------------------------------

    def accounted(self, bridge) -> tuple[int, int]:
        """Messages of each direction that arrived or whose loss was logged."""
        self.scanner.feed(bridge.lines)
        self.tracker.update()
        undecodable = sum(1 for m in self.tg if m.fault == "telegram update element undecodable")
        tg_done = len(self.tracker.tg_labels | set(self.scanner.tg_loss)) + undecodable
        ds_done = len(self.tracker.ds_labels | set(self.scanner.ds_loss) | set(self.scanner.ds_uncertain))
        return tg_done, ds_done

    def wait_backlog(self, bridge, limit: int, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        last, last_change = None, time.monotonic()
        while True:
            tg_done, ds_done = self.accounted(bridge)
            if len(self.tg) - tg_done <= limit and len(self.ds) - ds_done <= limit:
                return True
            if bridge.returncode is not None:
                raise RuntimeError(f"the bridge exited with status {bridge.returncode}")
            if (tg_done, ds_done) != last:
                last, last_change = (tg_done, ds_done), time.monotonic()
            now = time.monotonic()
            if now >= deadline or now - last_change > 45:
                return False
            time.sleep(0.2)  # progress is polled: the fakes record, they do not notify per message

    # -- the whole run -----------------------------------------------------------------------

    def run(self, start_bridge: Callable[[dict], object], ports: dict,
            settle_timeout: float, log_file: Optional[Path] = None) -> Result:
        plan = self.plan
        started = time.monotonic()
        self.say(f"soak: seed {plan.seed}, {plan.messages} messages each way, chunks of {plan.chunk}, "
                 f"window {self.window}; faults planned: {sum(plan.counts.values())}")
        self.prepare_fakes()
        bridge = start_bridge(dict(BRIDGE_ENV))
        chaos = GatewayChaos(self.discord, self.say, lambda: self.dispatched)
        sampler: Optional[Sampler] = None
        try:
            bridge.wait_for_line(re.escape(RUNNING_LINE), timeout=15)
            self.discord.gateway.wait_for_identify(timeout=15)
            if not chaos.wait_live(15):
                raise RuntimeError("the gateway session did not become ready")
            self.telegram.wait_for_request("getUpdates", timeout=15)
            time.sleep(1.0)  # let start-up settle before taking the baseline
            pid = bridge.proc.pid
            start = snapshot(pid, bridge.tmpdir, ports)
            self.say(f"start: {start.line()}")
            sampler = Sampler(pid, bridge.tmpdir)
            sampler.start()
            chaos.start()

            fed_at = time.monotonic()
            for step in range(plan.steps):
                for kind in plan.step_faults.get(step, []):
                    self.inject(kind, chaos)
                first, last = step * plan.chunk, min(plan.messages, (step + 1) * plan.chunk)
                updates = []
                for n in range(first, last):
                    item, update = self._tg_message(n)
                    self.tg.append(item)
                    updates.append(update)
                # An undecodable element is never the newest (a decodable one follows it),
                # else every poll would return it at once until the next chunk.
                for _ in range(len(updates)):
                    if not isinstance(updates[-1], str):
                        break
                    updates.insert(0, updates.pop())
                self.telegram.push_updates([self._numbered(u) for u in updates])
                created = []
                for n in range(first, last):
                    item, message = self._ds_message(n)
                    self.ds.append(item)
                    created.append(message)
                self.discord.gateway.dispatch_many("MESSAGE_CREATE", created)
                self.dispatched += len(created)
                if not self.wait_backlog(bridge, self.window, 120):
                    self.progress_stalls += 1
                    self.say(f"  ! step {step}: no progress for 45 s "
                             f"(accounted {self.accounted(bridge)} of {len(self.tg)}/{len(self.ds)})")
                if step % max(1, plan.steps // 10) == 0:
                    tg_done, ds_done = self.accounted(bridge)
                    self.say(f"  step {step}/{plan.steps}: telegram->discord {tg_done}/{len(self.tg)}, "
                             f"discord->telegram {ds_done}/{len(self.ds)}, "
                             f"{time.monotonic() - started:.0f} s")
            self.say(f"all fed after {time.monotonic() - fed_at:.0f} s; waiting for the rest")
            chaos.drain(120)
            self.wait_backlog(bridge, 0, settle_timeout)
            settled = time.monotonic()
            time.sleep(self.quiet)  # the quiet period before the resources are compared
            # Handler threads end only after HANDLER_IDLE_S without work: a quiet period shorter
            # than that waits for them, so a run that ends early is not taken for a leak.
            idle_deadline = settled + HANDLER_IDLE_S + 2
            while threads(pid) > start.threads and time.monotonic() < idle_deadline:
                time.sleep(0.2)
            end = snapshot(pid, bridge.tmpdir, ports)
            tmp_left = temp_files(bridge.tmpdir)
            self.run_end = time.monotonic()
        finally:
            chaos.close()
            if sampler is not None:
                sampler.stop()
            bridge.stop()
            self.scanner.feed(bridge.lines, final=True)
            if log_file is not None:
                log_file.write_text("\n".join(bridge.lines) + "\n", encoding="utf-8")
        return self.evaluate(bridge, start, end, sampler, chaos, tmp_left,
                             run_time=settled - started)

    # -- the verdict -------------------------------------------------------------------------

    def evaluate(self, bridge, start: Snapshot, end: Snapshot, sampler: Sampler,
                 chaos: GatewayChaos, tmp_left: list, run_time: float) -> Result:
        report: list[str] = []
        problems: list[str] = []
        say = report.append
        scan = self.scanner
        tg_posts = discord_posts(self.discord)
        ds_posts, ds_files = telegram_deliveries(self.telegram)

        tg = self._check_telegram_to_discord(tg_posts, problems)
        ds = self._check_discord_to_telegram(ds_posts, ds_files, problems)
        for name, figures in (("telegram->discord", tg), ("discord->telegram", ds)):
            say(f"{name}: sent {figures['sent']}, delivered {figures['delivered']} "
                f"(as media {figures['as media']}, text fallback {figures['fallback']}: "
                f"stalled media {figures['fallback stalled']}, upload refused {figures['fallback refused']}"
                f"{', partial ' + str(figures['partial']) if 'partial' in figures else ''}), "
                f"duplicates {figures['duplicates']}, explained losses {figures['explained']} "
                f"({', '.join(f'{k} {v}' for k, v in figures['explained by'].items()) or 'none'}), "
                f"unexplained losses {figures['unexplained']}, content mismatches {figures['mismatches']}")

        # Gateway: what was missed came again on resume, and nothing reached the bridge twice.
        gw = self.discord.gateway
        dispatches = gw.sent.items()
        sent_per_message = collections.Counter(
            s.d.get("id") for s in dispatches if s.t == "MESSAGE_CREATE" and isinstance(s.d, dict))
        resent = sum(1 for c in sent_per_message.values() if c > 1)
        # On a resume the fake replays the missed dispatches before RESUMED on that connection.
        resumed_on = {s.connection for s in dispatches if s.t == "RESUMED"}
        replayed, seen_resumed = 0, set()
        for s in dispatches:
            if s.t == "RESUMED":
                seen_resumed.add(s.connection)
            elif s.t == "MESSAGE_CREATE" and s.connection in resumed_on and s.connection not in seen_resumed:
                replayed += 1
        received_twice = sorted(label for label, c in scan.ds_seen.items() if c > 1)
        never_received = sorted(m.label for m in self.ds if scan.ds_seen[m.label] == 0)
        say(f"gateway: {len(gw.connections)} connections, {len(gw.identifies)} identifies, "
            f"{len(gw.resumes)} resume requests, {scan.kinds['gateway resumed']} sessions resumed, "
            f"{scan.kinds['gateway closed']} connections closed, "
            f"{scan.kinds['gateway failed']} attempts failed; "
            f"{replayed} messages replayed on resume ({resent} of them sent before on a lost connection), "
            f"{len(received_twice)} messages received twice, {len(never_received)} never received")
        gaps = gateway_gaps(gw.connections.items(), dispatches, self.run_end)
        longest = max(gaps, default=0.0)
        say(f"gateway gaps (no live session): {len(gaps)}, longest {longest:.1f} s, "
            f"total {sum(gaps):.1f} s; the longest: "
            + (", ".join(f"{g:.1f} s" for g in sorted(gaps, reverse=True)[:5]) or "none"))
        if longest > GATEWAY_GAP_LIMIT_S:
            problems.append(f"the gateway had no live session for {longest:.1f} s at a time")
        if received_twice:
            problems.append(f"messages received twice from the gateway: {received_twice[:10]}")
        if never_received:
            problems.append(f"messages never received from the gateway: {never_received[:10]}")
        tg_twice = sorted(label for label, c in scan.tg_seen.items() if c > 1)
        if tg_twice:
            problems.append(f"Telegram updates handled twice: {tg_twice[:10]}")

        # Resources after the quiet period.
        rss = sampler.rss if sampler else []
        rss_max = max(rss) if rss else 0
        say(f"start: {start.line()}")
        say(f"end:   {end.line()}")
        say(f"temporary files: {len(tmp_left)} left, at most {sampler.max_tmp_files if sampler else '?'} "
            f"at once during the run")
        say(f"VmRSS: start {start.rss_kib} KiB, max {rss_max} KiB, end {end.rss_kib} KiB "
            f"({len(rss)} samples, bound {self.rss_limit_mib} MiB)")
        if tmp_left:
            problems.append(f"files left in TMPDIR: {tmp_left[:10]}")
        if end.fds.get("temporary files"):
            problems.append(f"{end.fds['temporary files']} temporary files still open")
        non_socket = lambda fds: {k: v for k, v in fds.items() if k != "sockets"}  # noqa: E731
        if non_socket(end.fds) != non_socket(start.fds):
            problems.append(f"non-socket descriptors changed: {dict(start.fds)} -> {dict(end.fds)}")
        if end.fds["sockets"] > start.fds["sockets"]:
            say(f"note: {end.fds['sockets'] - start.fds['sockets']} more sockets than at the start "
                f"(idle keep-alive connections): {dict(end.peers)}")
        if end.threads != start.threads:
            problems.append(f"threads {start.threads} at the start, {end.threads} at the end")
        if rss_max > self.rss_limit_mib * 1024:
            problems.append(f"VmRSS reached {rss_max} KiB, above the bound of {self.rss_limit_mib} MiB")

        # Tokens: not in the output, not in anything the wrong service received.
        leaks = self._token_leaks(bridge)
        say(f"tokens: {'leaked: ' + '; '.join(leaks[:10]) if leaks else 'no leak found'}")
        problems += [f"token leak: {leak}" for leak in leaks]

        # Lines the run did not expect (possible bridge faults) and what the bridge logged.
        interesting = ("getUpdates error", "undecodable updates", "undecodable update item",
                       "gateway closed", "gateway failed", "gateway resumed")
        polls = [r for r in self.telegram.requests.items()
                 if r.extra.get("api_method", "").lower() == "getupdates"]
        refused = collections.Counter(r.status for r in polls if r.status not in (200, None))
        broken = sum(1 for r in polls if r.status == 200 and "update_ids" not in r.extra)
        say(f"getUpdates: {len(polls)} polls, failed answers by status {dict(refused)} (0 = closed without "
            f"an answer), {broken} broken 200 answers; "
            f"{scan.kinds['getUpdates error']} 'getUpdates error' and "
            f"{scan.kinds['undecodable updates']} 'cannot decode updates' lines")
        if self.injected and not replayed:
            say("note: no message was replayed on a resume in this run")
        say("log: " + ", ".join(f"{k} {scan.kinds[k]}" for k in interesting)
            + f", flood control waits {dict(scan.flood)}, repeats (discord {scan.kinds['discord repeat']}, "
            f"telegram {scan.kinds['telegram repeat']}), rate-limit waits logged "
            f"{scan.kinds['discord rate limit wait']}, flood holds {scan.kinds['telegram flood hold']}, "
            f"other lines {scan.kinds['other']}")
        for text in scan.unknown[:5]:
            say("  other line: " + text.splitlines()[0][:200])
        if chaos.skipped:
            say(f"gateway faults skipped: {dict(chaos.skipped)}")
        if self.progress_stalls:
            say(f"progress stalled {self.progress_stalls} times for 45 s")
        for problem in problems:
            say("PROBLEM: " + problem)

        faults = self._faults_served(chaos, scan)
        sent = tg["sent"] + ds["sent"]
        delivered = tg["delivered"] + ds["delivered"]
        duplicates = tg["duplicates"] + ds["duplicates"]
        explained = tg["explained"] + ds["explained"]
        unexplained = tg["unexplained"] + ds["unexplained"]
        failed = bool(duplicates or unexplained or tmp_left or leaks or problems
                      or tg["mismatches"] or ds["mismatches"])
        say(f"run time: {run_time:.1f} s (seed {self.plan.seed}); result: {'FAIL' if failed else 'PASS'}")
        say(f"sent: {sent} (telegram->discord {tg['sent']}, discord->telegram {ds['sent']})")
        say(f"delivered: {delivered} (telegram->discord {tg['delivered']}, "
            f"discord->telegram {ds['delivered']}; "
            f"text fallback after stalled media {tg['fallback stalled'] + ds['fallback stalled']})")
        say(f"duplicates: {duplicates}")
        causes = collections.Counter()
        for figures in (tg, ds):
            for reason, count in figures["explained by"].items():
                causes["undecodable update" if reason == "undecodable element" else "refused send"] += count
        say(f"explained losses: {explained} ("
            + (", ".join(f"{k} {v}" for k, v in sorted(causes.items())) or "none") + ")")
        say(f"unexplained losses: {unexplained}")
        say("faults injected: " + ", ".join(f"{k} {v}" for k, v in faults.items()))
        figures = dict(sent=sent, delivered=delivered, duplicates=duplicates, explained=explained,
                       explained_by_cause=dict(causes), unexplained=unexplained, faults=faults, tg=tg, ds=ds, run_time=run_time,
                       rss_max_kib=rss_max, start=start, end=end, resumed=scan.kinds["gateway resumed"],
                       replayed=replayed, gateway_gaps=gaps)
        return Result(self.plan.seed, self.plan.messages, not failed, problems, figures, report)

    def _check_telegram_to_discord(self, posts: dict, problems: list) -> dict:
        scan = self.scanner
        fig = collections.Counter()
        explained_by = collections.Counter()
        undecodable_lines = scan.kinds["undecodable update item"]
        undecodable = [m for m in self.tg if m.fault == "telegram update element undecodable"]
        if undecodable_lines < len(undecodable):
            problems.append(f"{len(undecodable)} undecodable update elements sent, "
                            f"only {undecodable_lines} 'cannot decode update item' lines")
        for m in self.tg:
            fig["sent"] += 1
            got = posts.get(m.label, [])
            if m.fault == "telegram update element undecodable":
                if got:
                    fig["mismatches"] += 1
                    problems.append(f"{m.id}: an undecodable update was posted: {got[0].content!r}")
                elif undecodable_lines >= len(undecodable):
                    fig["explained"] += 1
                    explained_by["undecodable element"] += 1
                else:
                    fig["unexplained"] += 1
                continue
            if len(got) > 1:
                fig["duplicates"] += 1
                problems.append(f"{m.id} posted {len(got)} times to Discord")
            if not got:
                if scan.tg_loss.get(m.label):
                    fig["explained"] += 1
                    explained_by["discord refused: " + _reason(scan.tg_loss[m.label][-1]) + _after(m)] += 1
                else:
                    fig["unexplained"] += 1
                    problems.append(f"{m.id} lost without a log line (seen by the poller "
                                    f"{scan.tg_seen[m.label]} times)")
                continue
            fig["delivered"] += 1
            post = got[0]
            prefix = f"[TG] Soak {m.label}: "
            if not m.media:
                ok = post.content == prefix + m.text and not post.files
            elif post.files:
                fig["as media"] += 1
                ok = post.content == prefix and [f.filename for f in post.files] == [n for n, _, _ in m.media]
                if m.fault == "media stalled telegram->discord":
                    problems.append(f"{m.id}: its stalled download was posted as a file")
            else:
                fig["fallback"] += 1
                # A Telegram file that cannot be carried is named, with the reason, not linked.
                notes = post.content[len(prefix):].split("\n") if post.content.startswith(prefix) else []
                ok = len(notes) == len(m.media) and all(
                    re.fullmatch(r"\[\w+[^\]:]*: [^\]]+\]", note) and "[REDACTED]" not in note
                    for note in notes)
                if scan.tg_fallback.get(m.label):
                    fig["fallback refused"] += 1
                elif m.fault == "media stalled telegram->discord":
                    fig["fallback stalled"] += 1
                elif m.fault == "media slow telegram->discord":
                    problems.append(f"{m.id}: a slow but moving download was abandoned")
                else:
                    problems.append(f"{m.id}: posted as text without a stalled download or a logged refusal")
            if scan.tg_loss.get(m.label):
                problems.append(f"{m.id}: delivered although a failure was logged for it")
            if not ok:
                fig["mismatches"] += 1
                problems.append(f"{m.id}: unexpected Discord post {post.content!r} files={post.files}")
        result = {k: fig[k] for k in ("sent", "delivered", "as media", "fallback", "fallback stalled",
                                       "fallback refused", "duplicates", "explained", "unexplained",
                                       "mismatches")}
        result["explained by"] = dict(explained_by)
        return result

    def _check_discord_to_telegram(self, posts: dict, files: collections.Counter, problems: list) -> dict:
        scan = self.scanner
        fig = collections.Counter()
        explained_by = collections.Counter()
        for m in self.ds:
            fig["sent"] += 1
            got = posts.get(m.label, [])
            for name, _, _ in m.media:
                if files[name] > 1:
                    fig["duplicates"] += 1
                    problems.append(f"{m.id}: file {name} uploaded {files[name]} times")
            if len(got) > 1:
                fig["duplicates"] += 1
                problems.append(f"{m.id} reached Telegram {len(got)} times")
            if not got:
                if scan.ds_loss.get(m.label):
                    fig["explained"] += 1
                    explained_by["telegram refused: " + _reason(scan.ds_loss[m.label][-1]) + _after(m)] += 1
                elif scan.ds_uncertain.get(m.label):
                    fig["explained"] += 1
                    explained_by["may have arrived: " + _reason(scan.ds_uncertain[m.label][-1]) + _after(m)] += 1
                else:
                    fig["unexplained"] += 1
                    problems.append(f"{m.id} lost without a log line (received from the gateway "
                                    f"{scan.ds_seen[m.label]} times)")
                continue
            fig["delivered"] += 1
            first = got[0]
            method = first.extra.get("api_method", "").lower()
            prefix = f"[DS] {m.label}: {m.text}"
            if not m.media:
                ok = method == "sendmessage" and first.fields.get("text") == prefix
            elif method != "sendmessage":
                fig["as media"] += 1
                ok = first.fields.get("caption") == prefix
                uploaded = [n for n, _, _ in m.media if files[n] > 0]
                if len(uploaded) < len(m.media):
                    # A later file answered 500 may have arrived: nothing more was sent.
                    if scan.ds_partial.get(m.label) or scan.ds_uncertain.get(m.label):
                        fig["partial"] += 1
                    else:
                        problems.append(f"{m.id}: {len(uploaded)} of {len(m.media)} files arrived, "
                                        "no log line")
                if m.fault == "media stalled discord->telegram":
                    problems.append(f"{m.id}: its stalled download was uploaded")
            else:
                fig["fallback"] += 1
                ok = first.fields.get("text") == prefix + "\n" + "\n".join(url for _, url, _ in m.media)
                if scan.ds_fallback.get(m.label):
                    fig["fallback refused"] += 1
                elif m.fault == "media stalled discord->telegram":
                    fig["fallback stalled"] += 1
                elif m.fault == "media slow discord->telegram":
                    problems.append(f"{m.id}: a slow but moving download was abandoned")
                else:
                    problems.append(f"{m.id}: sent as text without a stalled download or a logged refusal")
            if scan.ds_loss.get(m.label):
                problems.append(f"{m.id}: delivered although a failure was logged for it")
            if not ok:
                fig["mismatches"] += 1
                problems.append(f"{m.id}: unexpected Telegram {method} {dict(first.fields)!r}")
        result = {k: fig[k] for k in ("sent", "delivered", "as media", "fallback", "fallback stalled",
                                       "fallback refused", "partial", "duplicates", "explained",
                                       "unexplained", "mismatches")}
        result["explained by"] = dict(explained_by)
        return result

    def _faults_served(self, chaos: GatewayChaos, scan: LogScanner) -> dict:
        """Faults by kind: how many the fakes actually served (queued ones may be left over)."""
        tg_requests = self.telegram.requests.items()
        served = collections.Counter()
        for req in tg_requests:
            method = req.extra.get("api_method", "").lower()
            if method in ("sendmessage", "sendphoto") and req.status in (429, 500):
                what = "429 retry_after" if req.status == 429 else "500 html"
                served[f"telegram {what} on {'sendMessage' if method == 'sendmessage' else 'sendPhoto'}"] += 1
            elif method == "getupdates":
                kind = {500: "getUpdates 500 html", 502: "getUpdates 502 html",
                        429: "getUpdates 429 retry_after", 0: "getUpdates connection closed"}.get(req.status)
                if kind:
                    served[kind] += 1
        for req in self.discord.requests.items():
            kind = {429: "discord 429 retry_after", 502: "discord 502 html",
                    500: "discord 500 html"}.get(req.status)
            if kind and req.extra.get("channel_id"):
                served[kind] += 1
        # Both malformed answers come with status 200 but without the fake's update list.
        broken_ok = sum(1 for r in tg_requests if r.extra.get("api_method", "").lower() == "getupdates"
                        and r.status == 200 and "update_ids" not in r.extra)
        served["getUpdates result not an array"] = scan.kinds["undecodable updates"]
        served["getUpdates malformed json"] = broken_ok - scan.kinds["undecodable updates"]
        for kind, count in chaos.done.items():
            served[kind] = count
        for kind, (direction, _) in MESSAGE_FAULTS.items():
            served[kind] = sum(1 for m in (self.tg if direction == "tg" else self.ds) if m.fault == kind)
        out = {}
        for kind in list(HTTP_FAULTS) + list(GATEWAY_FAULTS) + list(MESSAGE_FAULTS):
            issued = self.injected[kind] if kind in HTTP_FAULTS else (
                chaos.done[kind] + chaos.skipped[kind] if kind in GATEWAY_FAULTS else served[kind])
            out[kind] = served[kind] if served[kind] == issued else f"{served[kind]} (of {issued} injected)"
        return out

    def _token_leaks(self, bridge) -> list[str]:
        telegram_token = bridge.env.get("TELEGRAM_TOKEN", self.telegram.token)
        discord_token = bridge.env.get("DISCORD_TOKEN", self.discord.token)
        output = "\n".join(bridge.lines + bridge.stdout_lines)
        leaks = []
        for name, token in (("Telegram", telegram_token), ("Discord", discord_token)):
            if find_secret([("bridge output", output)], token):
                leaks.append(f"{name} token in the bridge output")
        places = [("Telegram token", p) for p in self.discord.leaks(telegram_token)]
        places += [("Telegram token", p) for p in self.media.leaks(telegram_token)]
        places += [("Discord token", p) for p in self.discord.leaks(discord_token, include_credentials=False)]
        places += [("Discord token", p) for p in self.telegram.leaks(discord_token)]
        places += [("Discord token", p) for p in self.media.leaks(discord_token)]
        leaks += [f"{what} sent to {where}" for what, where in places]
        return leaks


def item_id(direction: str, n: int) -> str:
    return f"soak-{direction}-{n:06d}"


def _reason(entry: str) -> str:
    """The error of a failure entry, shortened to its status line."""
    error = entry.split(": ", 1)[1] if ": " in entry else entry
    return error.splitlines()[0][:60].rstrip(", ")


def _after(m: Planned) -> str:
    """What else the lost message met: its media fault, or that it carried media."""
    if m.fault:
        return f" ({m.fault.split(' ')[1]} media)"
    return " (media message)" if m.media else ""


def service_ports(telegram, discord, media) -> dict:
    return {telegram.port: "telegram", discord.port: "discord", media.port: "media"}


# ---- the command ---------------------------------------------------------------------------


def common_arguments(parser: argparse.ArgumentParser) -> None:
    """--messages, --seed and --binary, which every soak of this folder takes."""
    parser.add_argument("--messages", type=int, default=5000, help="messages each way (default 5000)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: a new one, printed)")
    parser.add_argument("--binary", default=os.environ.get("VELMORA_BINARY"),
                        help="the velmora binary (default: $VELMORA_BINARY)")


def parsed(parser: argparse.ArgumentParser, argv) -> tuple[argparse.Namespace, int]:
    """The arguments with the binary checked, and the seed: the one given, or a new one."""
    args = parser.parse_args(argv)
    if not args.binary or not os.access(args.binary, os.X_OK):
        parser.error("point --binary or VELMORA_BINARY at the built velmora binary")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 2**31)
    return args, seed


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    common_arguments(parser)
    parser.add_argument("--chunk", type=int, default=10, help="messages fed each way per step")
    parser.add_argument("--window", type=int, default=60, help="messages each way allowed in flight")
    parser.add_argument("--quiet", type=float, default=5.0, help="seconds of quiet before the resource check")
    parser.add_argument("--settle-timeout", type=float, default=180.0)
    parser.add_argument("--rss-limit-mib", type=int, default=256)
    parser.add_argument("--log-file", type=Path, default=None, help="where to keep the bridge's log")
    parser.add_argument("--state", action="store_true",
                        help="run the bridge with a state file (STATE_FILE in the run's folder; the "
                             "bridge gets a clean environment, so one set outside has no effect)")
    args, seed = parsed(parser, argv)

    import conftest  # the harness's process handle and default environment

    loop = BackgroundLoop()
    servers = []
    workdir = Path(tempfile.mkdtemp(prefix="velmora-soak-"))
    try:
        telegram, discord, media = start_services(loop, servers)
        fakes = conftest.Fakes(telegram, discord, media, None)

        def start(overrides: dict):
            tmpdir = workdir / "tmpdir"
            tmpdir.mkdir()
            env = conftest._base_env(fakes, tmpdir, trust_ca=False)
            if args.state:
                env["STATE_FILE"] = str(workdir / "state.db")
            env.update(overrides)
            return conftest.Bridge([str(Path(args.binary).resolve())], env, tmpdir)

        soak = Soak(telegram, discord, media, args.messages, seed, args.chunk, args.window,
                    args.quiet, args.rss_limit_mib, say=lambda line: print(line, flush=True))
        result = soak.run(start, service_ports(telegram, discord, media), args.settle_timeout,
                          args.log_file)
        print(result.text(), flush=True)
        return 0 if result.ok else 1
    finally:
        for server in reversed(servers):
            server.stop()
        loop.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
