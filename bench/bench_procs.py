"""Child processes for the benchmark: output stamped on arrival, and /proc figures."""

from __future__ import annotations

import bisect
import os
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable

CLK_TCK = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    """A relay that did not arrive, or a process that did not start."""


def wait_until(done: Callable[[], bool], timeout: float, what: str, interval: float = 0.0005):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise BenchError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


class Process:
    """A child whose standard error is read in chunks, each stamped with its arrival time."""

    def __init__(self, argv: list, env: dict, cwd: Path) -> None:
        self._cond = threading.Condition()
        self._buf = bytearray()
        self._ends: list[int] = []
        self._times: list[float] = []
        self._closed = False
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 1 << 16)
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._buf += chunk
                self._ends.append(len(self._buf))
                self._times.append(now)
                self._cond.notify_all()

    def wait_for(self, text: bytes, timeout: float) -> float:
        """The arrival time of the output chunk that completed `text`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                at = self._buf.find(text)
                if at >= 0:
                    return self._times[bisect.bisect_left(self._ends, at + len(text))]
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    why = "it exited" if self._closed else f"timed out after {timeout:g}s"
                    raise BenchError(f"{why} waiting for {text.decode()!r}; "
                                     f"output:\n{self.log[-3000:]}")
                self._cond.wait(left)

    @property
    def log(self) -> str:
        with self._cond:
            return self._buf.decode("utf-8", "replace")

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(5)
        self.proc.stderr.close()

    # /proc figures; sizes in kB as the kernel gives them.
    def memory(self) -> dict:
        values = {}
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                values[name] = int(rest.split()[0])
        return values

    def reset_peak(self) -> None:
        """Sets VmHWM back to the current RSS (clear_refs 5)."""
        Path(f"/proc/{self.pid}/clear_refs").write_text("5")

    def cpu_seconds(self) -> float:
        stat = Path(f"/proc/{self.pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def run_ns(self) -> int:
        """Time on CPU of the live threads, in ns (finer than the tick counts of stat)."""
        total = 0
        for task in Path(f"/proc/{self.pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        return total


class PeakSampler:
    """Samples VmRSS every few milliseconds, as a check on VmHWM."""

    def __init__(self, process: Process) -> None:
        self._process = process
        self._stop = threading.Event()
        self.peak = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.005):
            try:
                self.peak = max(self.peak, self._process.memory()["VmRSS"])
            except (OSError, KeyError):
                return

    def close(self) -> int:
        self._stop.set()
        self._thread.join(2)
        return self.peak
