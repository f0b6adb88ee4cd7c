"""Fixtures for the black-box tests: the fake services and the bridge process.

`fakes` starts fake Telegram, Discord and media servers; `start_bridge(...)` runs the
velmora binary (VELMORA_BINARY) against them; `bridge` is one started with the defaults
and already running.  After a test that started the binary, its output and everything
the fakes received are checked for leaked tokens, and its TMPDIR must hold no file (the
bridge's own folder in it stays).
"""

from __future__ import annotations

import os
import re
import resource
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

from fakes import (
    BackgroundLoop,
    DISCORD_CHANNEL_ID,
    DISCORD_REACTION_CHANNEL_ID,
    DISCORD_TOKEN,
    FakeDiscord,
    FakeMedia,
    FakeTelegram,
    start_services,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
)
from fakes.tls import TlsMaterial, make_tls_material

RUNNING_LINE = "Velmora запущен и работает"
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# Variables passed through so sanitizer builds of the binary keep their settings.
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def pytest_configure(config):
    config.addinivalue_line("markers", "tls: the fakes serve HTTPS/WSS with a test CA the bridge trusts")
    config.addinivalue_line("markers", "long(seconds=30): waits many seconds on the bridge's own timers")


def pytest_collection_modifyitems(config, items):
    """Long tests start first, one per parallel worker: one that started last would finish last.
    pytest-xdist hands each worker a first batch of consecutive tests, so each batch begins with
    a long test and the other long tests stay out of it; the longest go first."""
    workers = getattr(config, "workerinput", {}).get("workercount", 1)

    def seconds(item) -> float:
        args = item.get_closest_marker("long").args
        return args[0] if args else 30

    long = sorted((item for item in items if item.get_closest_marker("long")), key=seconds,
                  reverse=True)
    rest = [item for item in items if not item.get_closest_marker("long")]
    batch = max(len(items) // workers // 4, 2)
    ordered = []
    for _ in range(workers):
        if not long:
            break
        ordered.append(long.pop(0))
        ordered.extend(rest[: batch - 1])
        del rest[: batch - 1]
    items[:] = ordered + long + rest


def temp_files(tmpdir: Path) -> list[str]:
    """The files under tmpdir (in the bridge's folder, say), as paths relative to it; folders
    are left out, as the bridge keeps its own between runs."""
    found = []
    for folder, _, files in os.walk(tmpdir):
        found += [os.path.relpath(os.path.join(folder, name), tmpdir) for name in files]
    return sorted(found)


@dataclass
class Fakes:
    telegram: FakeTelegram
    discord: FakeDiscord
    media: FakeMedia
    tls: Optional[TlsMaterial]

    def env(self) -> dict:
        """The bridge's service addresses for these fakes."""
        return {"TELEGRAM_API_URL": self.telegram.url, "DISCORD_API_URL": self.discord.api_url}


@pytest.fixture(scope="session")
def fake_loop():
    loop = BackgroundLoop()
    yield loop
    loop.close()


@pytest.fixture(scope="session")
def tls_material(tmp_path_factory) -> TlsMaterial:
    return make_tls_material(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def fakes(request, fake_loop) -> Fakes:
    """Fresh fakes for each test; with @pytest.mark.tls they serve TLS."""
    tls = request.getfixturevalue("tls_material") if request.node.get_closest_marker("tls") else None
    context = tls.server_context() if tls else None
    servers = []
    try:
        telegram, discord, media = start_services(fake_loop, servers, ssl_context=context)
        yield Fakes(telegram, discord, media, tls)
    finally:
        for server in reversed(servers):
            server.stop()


class Bridge:
    """A running velmora process whose output is collected by reader threads."""

    def __init__(self, argv: list, env: dict, tmpdir: Path, check_tmpdir: bool = True,
                 open_files: Optional[int] = None) -> None:
        self.env = env
        self.tmpdir = tmpdir
        self.check_tmpdir = check_tmpdir
        self._cond = threading.Condition()
        self._lines: list[str] = []
        self._stdout: list[str] = []
        self._open_streams = 2

        def limit_open_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen(
            argv, env=env, cwd=tmpdir.parent, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=limit_open_files if open_files is not None else None,
        )
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self._lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self._stdout), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, sink: list) -> None:
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._open_streams -= 1
            self._cond.notify_all()

    @property
    def lines(self) -> list[str]:
        """Standard error so far, one entry per line (a multi-line log entry spans several)."""
        with self._cond:
            return list(self._lines)

    @property
    def stdout_lines(self) -> list[str]:
        with self._cond:
            return list(self._stdout)

    @property
    def log(self) -> str:
        return "\n".join(self.lines)

    @property
    def returncode(self) -> Optional[int]:
        return self.proc.poll()

    def wait_for_lines(self, pattern, count: int, timeout: float = 10, since: int = 0) -> list[re.Match]:
        """The first `count` matches of `pattern` (re.search) in lines from index `since`."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in map(regex.search, self._lines[since:]) if m]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0 or self._open_streams == 0:
                    why = "the bridge closed its output" if left > 0 else f"timed out after {timeout}s"
                    raise AssertionError(
                        f"{why} waiting for {count} log line(s) matching {regex.pattern!r}, "
                        f"found {len(found)}\n--- bridge log ---\n" + "\n".join(self._lines)
                    )
                self._cond.wait(left)

    def wait_for_line(self, pattern, timeout: float = 10, since: int = 0) -> re.Match:
        return self.wait_for_lines(pattern, 1, timeout, since)[0]

    def count(self, pattern, since: int = 0) -> int:
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        return sum(1 for line in self.lines[since:] if regex.search(line))

    def wait_exit(self, timeout: float = 10) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the bridge did not exit within {timeout}s\n--- bridge log ---\n{self.log}")
        self._join_readers()
        return code

    def stop(self) -> None:
        """SIGTERM, then SIGKILL if it lingers."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._join_readers()

    def _join_readers(self) -> None:
        for reader in self._readers:
            reader.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def wait_tmpdir_empty(self, timeout: float = 3) -> list[str]:
        """Gives in-flight cleanups a moment; returns what is still left."""
        deadline = time.monotonic() + timeout
        while True:
            left = temp_files(self.tmpdir)
            if not left or time.monotonic() >= deadline or self.proc.poll() is not None:
                return left
            time.sleep(0.05)  # no event to wait on for a directory becoming empty


def _base_env(fakes: Fakes, tmpdir: Path, trust_ca: bool) -> dict:
    # A clean environment: nothing inherited but these, so no proxy variable leaks in.
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", str(tmpdir.parent)),
        "LANG": os.environ.get("LANG", "C.UTF-8"),
    }
    env.update({k: os.environ[k] for k in _PASSED_THROUGH if k in os.environ})
    env.update(
        TELEGRAM_TOKEN=TELEGRAM_TOKEN,
        DISCORD_TOKEN=DISCORD_TOKEN,
        TELEGRAM_CHAT_ID=str(TELEGRAM_CHAT_ID),
        DISCORD_CHANNEL_ID=DISCORD_CHANNEL_ID,
        DISCORD_REACTION_CHANNEL_ID=DISCORD_REACTION_CHANNEL_ID,
        HTTP_STALL_TIMEOUT="3",
        TMPDIR=str(tmpdir),
        **fakes.env(),
    )
    if fakes.tls is not None and trust_ca:
        env["SSL_CERT_FILE"] = str(fakes.tls.ca_cert)
    return env


@pytest.fixture
def start_bridge(request, fakes, tmp_path):
    """Factory: start_bridge(env_overrides=None, extra_env=None, ...) -> Bridge.

    Both dicts are applied over the default environment; a value of None removes the
    variable.  trust_ca=False leaves SSL_CERT_FILE out under @pytest.mark.tls;
    wait_running=True waits for the running line; check_tmpdir=False skips the
    empty-TMPDIR check (for tests that kill the bridge mid-transfer); open_files sets
    RLIMIT_NOFILE (soft and hard) for the process.  Skips the test when VELMORA_BINARY is
    not set.
    """
    started: list[Bridge] = []

    def start(env_overrides=None, extra_env=None, *, binary=None, trust_ca=True,
              wait_running=False, check_tmpdir=True, open_files=None) -> Bridge:
        path = binary or os.environ.get("VELMORA_BINARY")
        if not path:
            pytest.skip("VELMORA_BINARY is not set: point it at the built velmora binary "
                        "to run the black-box tests")
        if not os.access(path, os.X_OK):
            pytest.fail(f"VELMORA_BINARY={path} is not an executable file")
        tmpdir = tmp_path / f"tmpdir{len(started)}"
        tmpdir.mkdir()
        env = _base_env(fakes, tmpdir, trust_ca)
        for changes in (env_overrides, extra_env):
            for name, value in (changes or {}).items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = str(value)
        bridge = Bridge([str(Path(path).resolve())], env, tmpdir, check_tmpdir, open_files)
        started.append(bridge)
        if wait_running:
            bridge.wait_for_line(re.escape(RUNNING_LINE))
        return bridge

    yield start

    if not started:
        return
    leftovers = {id(b): b.wait_tmpdir_empty() for b in started if b.check_tmpdir}
    for bridge in started:
        bridge.stop()
    problems = _leak_problems(fakes, started)
    for bridge in started:
        if id(bridge) in leftovers:
            left = temp_files(bridge.tmpdir)
            if left:
                problems.append(f"files left in TMPDIR: {left}")
    if problems:
        logs = "\n\n".join(f"--- bridge log ---\n{b.log}" for b in started)
        pytest.fail("after the test:\n  " + "\n  ".join(problems) + "\n" + logs)


def _leak_problems(fakes: Fakes, started: list) -> list[str]:
    def tokens(name):
        # Blank or tiny tokens (start-up tests) would match everywhere.
        return {b.env[name] for b in started if len(b.env.get(name, "").strip()) >= 6}

    telegram_tokens, discord_tokens = tokens("TELEGRAM_TOKEN"), tokens("DISCORD_TOKEN")
    problems = []
    for bridge in started:
        output = "\n".join(bridge.lines + bridge.stdout_lines)
        for token in telegram_tokens | discord_tokens:
            if token in output:
                problems.append(f"a token appears in the bridge output: {token!r}")
    places = []
    for token in telegram_tokens:
        places += [("Telegram token", p) for p in fakes.discord.leaks(token)]
        places += [("Telegram token", p) for p in fakes.media.leaks(token)]
    for token in discord_tokens:
        places += [("Discord token", p) for p in fakes.discord.leaks(token, include_credentials=False)]
        places += [("Discord token", p) for p in fakes.telegram.leaks(token)]
        places += [("Discord token", p) for p in fakes.media.leaks(token)]
    problems += [f"{what} sent to {where}" for what, where in places]
    return problems


@pytest.fixture
def bridge(start_bridge) -> Bridge:
    """The bridge with the default environment, already running."""
    return start_bridge(wait_running=True)
