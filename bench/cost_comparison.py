#!/usr/bin/python3
"""Builds side by side in one run: the CPU a relay costs in a burst, text latency, burst rates
and idle memory, each build measured in turn round after round.

    cost_comparison.py --build NAME=PATH [--build NAME=PATH ...] [--rounds N] [--latency N]
                       [--burst N] [--cpu-burst N] [--out FILE]

CPU per relay: the bridge's user and system time (/proc/PID/stat) over a burst of Telegram
updates queued at once (towards Discord) and of MESSAGE_CREATE events written back to back
(towards Telegram), divided by the messages. Latency and burst rates as compare_cores.py; idle
RSS as idle_memory.py (without and with a state file). Reported: the median over the rounds.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_relays import latency_d2t, latency_t2d, throughput_d2t, throughput_t2d
from bench_report import median
from bench_services import Services, start_bridge
from idle_memory import measure as idle_measure

from fakes import BackgroundLoop

RUNNING_LINE = "Velmora запущен и работает".encode()
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """User plus system time of the process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def relay_round(binary: Path, loop: BackgroundLoop, tag: str, latency_n: int, burst_n: int,
                cpu_n: int) -> dict:
    services = Services(loop)
    relayer = start_bridge(binary, services, 10000)
    figures = {}
    try:
        relayer.process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(0.5)
        pid = relayer.process.pid
        for direction, measure in (("t2d", throughput_t2d), ("d2t", throughput_d2t)):
            before = cpu_seconds(pid)
            outcome = measure(services, f"{tag}{direction}cpu", cpu_n)
            spent = cpu_seconds(pid) - before
            figures[f"{direction} CPU per relay, µs"] = spent / cpu_n * 1e6
            figures[f"{direction} CPU burst lost"] = outcome.lost
        for direction, measure in (("t2d", latency_t2d), ("d2t", latency_d2t)):
            outcome = measure(services, f"{tag}{direction}lat", latency_n, 30)
            figures[f"{direction} latency median, ms"] = median(outcome.latencies) * 1000
            figures[f"{direction} latency lost"] = outcome.lost
        for direction, measure in (("t2d", throughput_t2d), ("d2t", throughput_d2t)):
            outcome = measure(services, f"{tag}{direction}burst", burst_n)
            figures[f"{direction} burst rate, msg/s"] = outcome.rate or 0.0
            figures[f"{direction} burst lost"] = outcome.lost
        return figures
    finally:
        relayer.close()
        services.close()


def idle_round(binary: Path) -> dict:
    figures = {}
    for state in (False, True):
        _, status = idle_measure(binary, 2.0, state)
        label = "on" if state else "off"
        figures[f"idle RSS, state {label}, kB"] = status["VmRSS"]
        figures[f"idle threads, state {label}"] = status["Threads"]
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--latency", type=int, default=500, help="messages one at a time, each way")
    parser.add_argument("--burst", type=int, default=5000, help="messages of a rate burst")
    parser.add_argument("--cpu-burst", type=int, default=20000, help="messages of a CPU burst")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    builds = []
    for named in args.build:
        name, _, path = named.partition("=")
        builds.append((name, Path(path).resolve()))

    loop = BackgroundLoop()
    results: dict[str, list[dict]] = {name: [] for name, _ in builds}
    log = []
    try:
        for r in range(args.rounds):
            # A different build first each round, so the machine's drift falls on all.
            order = builds[r % len(builds):] + builds[:r % len(builds)]
            for name, binary in order:
                figures = relay_round(binary, loop, f"r{r}{name[:3]}", args.latency, args.burst,
                                      args.cpu_burst)
                figures.update(idle_round(binary))
                results[name].append(figures)
                line = f"[cost] round {r + 1} {name}: " + ", ".join(
                    f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}"
                    for k, v in figures.items())
                print(line, flush=True)
                log.append(line)
    finally:
        loop.close()

    names = [name for name, _ in builds]
    keys = list(results[names[0]][0].keys())
    lines = ["| figure (median of %d rounds) | %s |" % (args.rounds, " | ".join(names)),
             "|---|" + "---|" * len(names)]
    for key in keys:
        cells = []
        for name in names:
            value = statistics.median(f[key] for f in results[name])
            cells.append(f"{value:.3f}" if isinstance(value, float) and value % 1 else f"{value:g}")
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    table = "\n".join(lines)
    print(table)
    if args.out:
        args.out.write_text(table + "\n\nEach round's figures:\n\n```\n" + "\n".join(log) +
                            "\n```\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
