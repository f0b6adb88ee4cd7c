"""Checks and launchers shared by several black-box test files."""

from __future__ import annotations

import os
import socket
import urllib.error
import urllib.request
from pathlib import Path

import pytest


def skip_under_address_sanitizer(why: str) -> None:
    """Skips the test when VELMORA_BINARY is an AddressSanitizer build: its runtime reserves
    terabytes of address space and needs descriptors of its own, so tight resource limits
    test the sanitizer, not the bridge."""
    binary = os.environ.get("VELMORA_BINARY")
    if binary and b"__asan_init" in Path(binary).read_bytes():
        pytest.skip(f"AddressSanitizer build: {why}")


def limited_binary(tmp_path: Path, ignored_signals: tuple = (), **limits) -> str:
    """A launcher that sets resource limits (resource.RLIMIT_* name -> (soft, hard)), ignores
    the signals named (an ignored signal stays ignored across exec) and execs the bridge, so the
    limits hold from its first instruction."""
    binary = os.environ.get("VELMORA_BINARY")
    if not binary:
        pytest.skip("VELMORA_BINARY is not set")
    binary = str(Path(binary).resolve())
    lines = ["#!/usr/bin/python3", "import os, resource, signal"]
    lines += [f"resource.setrlimit(resource.{name}, {tuple(value)!r})" for name, value in limits.items()]
    lines += [f"signal.signal(signal.{name}, signal.SIG_IGN)" for name in ignored_signals]
    lines.append(f"os.execv({binary!r}, [{binary!r}])")
    launcher = tmp_path / "limited-velmora"
    launcher.write_text("\n".join(lines) + "\n")
    launcher.chmod(0o755)
    return str(launcher)


def joins_to(text: str, pieces: list[str]) -> bool:
    """Whether text is the pieces in order with at most white space between them (the line break
    or space dropped at each cut): nothing lost, nothing doubled."""
    def rest_matches(rest: str, i: int) -> bool:
        if i == len(pieces):
            return rest.strip() == ""
        for skip in range(len(rest) + 1):
            if rest[skip:].startswith(pieces[i]) and rest_matches(rest[skip + len(pieces[i]):], i + 1):
                return True
            if skip < len(rest) and not rest[skip].isspace():
                return False
        return False

    return rest_matches(text, 0)


def free_port() -> int:
    """A loopback port nothing listens on now (for METRICS_ADDR)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url: str) -> tuple[int, str]:
    """(status, body) of a GET, whatever the status."""
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
