"""Runs the velmora binary once with arguments (--check, --version, --help) and collects its
output; for the long-running bridge use conftest's start_bridge."""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

from fakes import (
    DISCORD_CHANNEL_ID,
    DISCORD_REACTION_CHANNEL_ID,
    DISCORD_TOKEN,
    TELEGRAM_CHAT_ID,
    TELEGRAM_TOKEN,
)


@dataclass
class Finished:
    returncode: int
    stdout: str
    stderr: str

    @property
    def lines(self) -> list[str]:
        return self.stdout.splitlines()


def binary() -> str:
    path = os.environ.get("VELMORA_BINARY")
    if not path:
        pytest.skip("VELMORA_BINARY is not set: point it at the built velmora binary")
    return str(Path(path).resolve())


def default_env(fakes, tmpdir: Path) -> dict:
    """The bridge's environment against the fakes, nothing inherited but PATH, HOME, LANG."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", str(tmpdir)),
        "LANG": os.environ.get("LANG", "C.UTF-8"),
        "TMPDIR": str(tmpdir),
        "HTTP_STALL_TIMEOUT": "3",
    }
    env.update({k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS") if k in os.environ})
    if fakes is not None:
        env.update(
            TELEGRAM_TOKEN=TELEGRAM_TOKEN,
            DISCORD_TOKEN=DISCORD_TOKEN,
            TELEGRAM_CHAT_ID=str(TELEGRAM_CHAT_ID),
            DISCORD_CHANNEL_ID=DISCORD_CHANNEL_ID,
            DISCORD_REACTION_CHANNEL_ID=DISCORD_REACTION_CHANNEL_ID,
            **fakes.env(),
        )
    return env


def run(args: list, env: dict, timeout: float = 60, exe: Optional[str] = None) -> Finished:
    done = subprocess.run([exe or binary(), *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return Finished(done.returncode, done.stdout.decode("utf-8", "replace"),
                    done.stderr.decode("utf-8", "replace"))


def with_changes(env: dict, changes: Optional[dict]) -> dict:
    """env with changes applied; a value of None removes the variable."""
    out = dict(env)
    for name, value in (changes or {}).items():
        if value is None:
            out.pop(name, None)
        else:
            out[name] = str(value)
    return out
