"""The fakes the relays run against, and starting the relays themselves."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Optional

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR.parent / "tests" / "blackbox"))

from fakes import (  # noqa: E402
    DISCORD_CHANNEL_ID,
    DISCORD_REACTION_CHANNEL_ID,
    DISCORD_TOKEN,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
    BackgroundLoop,
    FakeDiscord,
    FakeMedia,
    FakeTelegram,
)

from bench_procs import BenchError, Process, wait_until  # noqa: E402

GATEWAY_WORKERS = 8  # the bridge's gateway handler threads, matched by the ceiling relay


def temp_files(tmpdir: Path) -> list[str]:
    """Files under tmpdir: the bridge keeps them in a folder of its own there."""
    return sorted(os.path.relpath(os.path.join(folder, name), tmpdir)
                  for folder, _, files in os.walk(tmpdir) for name in files)


class Services:
    """One set of fresh fakes, with the Discord channel's rate limit out of the way."""

    def __init__(self, loop: BackgroundLoop, ssl_context=None,
                 ca_file: Optional[Path] = None) -> None:
        """With ssl_context the fakes serve HTTPS/WSS; the bridge then trusts ca_file."""
        self.ca_file = ca_file
        self.telegram = FakeTelegram(loop, ssl_context=ssl_context)
        self.discord = FakeDiscord(loop, ssl_context=ssl_context)
        self.media = FakeMedia(loop, ssl_context=ssl_context)
        self._started = []
        for server in (self.telegram, self.discord, self.media):
            server.start()
            self._started.append(server)
        self.discord.add_channel(DISCORD_CHANNEL_ID)
        self.discord.add_channel(DISCORD_REACTION_CHANNEL_ID)
        self.discord.set_rate_limit(DISCORD_CHANNEL_ID, 10**9, 1.0)

    @property
    def gateway(self):
        return self.discord.gateway

    def close(self) -> None:
        for server in reversed(self._started):
            server.stop()

    def bridge_env(self, tmpdir: Path, cache_limit: int) -> dict:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmpdir),
            "LANG": "C.UTF-8",
            "TELEGRAM_TOKEN": TELEGRAM_TOKEN,
            "DISCORD_TOKEN": DISCORD_TOKEN,
            "TELEGRAM_CHAT_ID": str(TELEGRAM_CHAT_ID),
            "DISCORD_CHANNEL_ID": DISCORD_CHANNEL_ID,
            "DISCORD_REACTION_CHANNEL_ID": DISCORD_REACTION_CHANNEL_ID,
            "MESSAGE_CACHE_LIMIT": str(cache_limit),
            "TELEGRAM_API_URL": self.telegram.url,
            "DISCORD_API_URL": self.discord.api_url,
            "TMPDIR": str(tmpdir),
        }
        if self.ca_file is not None:
            env["SSL_CERT_FILE"] = str(self.ca_file)
        return env

    def held_poll(self) -> bool:
        return any(r.status is None for r in self.telegram.calls("getUpdates"))

    def wait_ready(self, timeout: float = 10) -> None:
        """A gateway session identified and a long poll held: the relay is listening."""
        wait_until(lambda: len(self.gateway.identifies) >= 1 and self.held_poll(), timeout,
                   "an identified gateway session and a held getUpdates", 0.005)


class Relayer:
    """What is measured: the bridge binary, or one of the minimal relays."""

    def __init__(self, name: str, process: Process, tmpdir: Optional[Path] = None) -> None:
        self.name = name
        self.process = process
        self.tmpdir = tmpdir

    def close(self) -> list[str]:
        """Stops it; returns what it left in its TMPDIR."""
        left = []
        if self.tmpdir is not None:
            # A relay counts as done when the fake has read it; the bridge removes its
            # temporary files only once the answer is back.
            try:
                wait_until(lambda: not temp_files(self.tmpdir), 3, "an empty TMPDIR", 0.01)
            except BenchError:
                pass
        self.process.stop()
        if self.tmpdir is not None:
            left = temp_files(self.tmpdir)
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        return left


def start_bridge(binary: Path, services: Services, cache_limit: int,
                 extra_env: Optional[dict] = None) -> Relayer:
    tmpdir = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    env = dict(services.bridge_env(tmpdir, cache_limit), **(extra_env or {}))
    process = Process([str(binary)], env, tmpdir)
    return Relayer("bridge", process, tmpdir)


def start_client(mode: str, services: Services) -> Relayer:
    argv = [sys.executable, str(BENCH_DIR / "relay_clients.py"), mode, services.telegram.url,
            services.discord.url, DISCORD_CHANNEL_ID, str(TELEGRAM_CHAT_ID), str(GATEWAY_WORKERS)]
    process = Process(argv, dict(os.environ), BENCH_DIR)
    relayer = Relayer(mode, process)
    try:
        services.wait_ready()
    except BenchError as exc:
        relayer.close()
        raise BenchError(f"{exc}\n{mode} relay output:\n{process.log[-2000:]}") from None
    return relayer
