#!/usr/bin/python3
"""Two builds of the bridge side by side in one run: text latency and burst throughput, each way.

    compare_cores.py --old PATH --new PATH [--rounds N] [--latency N] [--burst N] [--out FILE]
    compare_cores.py --old PATH --state ...   (one build, without and with STATE_FILE)

Both binaries run against fresh fakes, alternately, round after round, so that a change of the
machine's load falls on both. Reported: the median over the rounds of each round's median text
latency (and p99), and of each round's throughput for a burst (Telegram updates queued at once,
Discord events written back to back), with the change of the new build against the old one.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_procs import BenchError
from bench_relays import latency_d2t, latency_t2d, throughput_d2t, throughput_t2d
from bench_report import median, percentile
from bench_services import Services, start_bridge

from fakes import BackgroundLoop

RUNNING_LINE = "Velmora запущен и работает".encode()


def one_round(binary: Path, loop: BackgroundLoop, tag: str, latency_n: int, burst_n: int,
              state: bool = False) -> dict:
    services = Services(loop)
    folder = Path(tempfile.mkdtemp(prefix="velmora-bench-state-")) if state else None
    relayer = start_bridge(binary, services, 10000,
                           {"STATE_FILE": str(folder / "state.db")} if folder else None)
    try:
        relayer.process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(0.5)
        figures = {}
        for direction, measure in (("t2d", latency_t2d), ("d2t", latency_d2t)):
            outcome = measure(services, f"{tag}{direction}lat", latency_n, 30)
            figures[f"{direction} latency median"] = median(outcome.latencies)
            figures[f"{direction} latency p99"] = percentile(outcome.latencies, 0.99)
            figures[f"{direction} latency lost"] = outcome.lost
        for direction, measure in (("t2d", throughput_t2d), ("d2t", throughput_d2t)):
            outcome = measure(services, f"{tag}{direction}burst", burst_n)
            figures[f"{direction} burst rate"] = outcome.rate or 0.0
            figures[f"{direction} burst lost"] = outcome.lost
        return figures
    finally:
        relayer.close()
        services.close()
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", type=Path, required=True)
    parser.add_argument("--new", type=Path)
    parser.add_argument("--state", action="store_true",
                        help="new: the old build with a state file (STATE_FILE) in a fresh folder")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--latency", type=int, default=1000, help="messages one at a time, each way")
    parser.add_argument("--burst", type=int, default=10000, help="messages of a burst, each way")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if args.new is None:
        if not args.state:
            parser.error("--new is required without --state")
        args.new = args.old

    loop = BackgroundLoop()
    results: dict[str, list[dict]] = {"old": [], "new": []}
    try:
        for r in range(args.rounds):
            for name in ("old", "new") if r % 2 == 0 else ("new", "old"):
                binary = args.old if name == "old" else args.new
                figures = one_round(binary, loop, f"r{r}{name}", args.latency, args.burst,
                                    state=args.state and name == "new")
                results[name].append(figures)
                print(f"[compare] round {r + 1} {name}: " + ", ".join(
                    f"{k} {v * 1e3:.3f} ms" if "latency" in k and "lost" not in k else f"{k} {v:.0f}"
                    for k, v in figures.items()), flush=True)
    except BenchError as exc:
        print(f"compare_cores: {exc}", file=sys.stderr)
        return 1
    finally:
        loop.close()

    lines = [f"| figure (median of {args.rounds} rounds) | old | new | change |", "|---|---|---|---|"]
    for key in results["old"][0]:
        old = statistics.median(f[key] for f in results["old"])
        new = statistics.median(f[key] for f in results["new"])
        if "lost" in key:
            lines.append(f"| {key} | {old:.0f} | {new:.0f} | |")
            continue
        unit, scale = ("ms", 1e3) if "latency" in key else ("msg/s", 1.0)
        change = (new - old) / old * 100 if old else 0.0
        lines.append(f"| {key} | {old * scale:.3f} {unit} | {new * scale:.3f} {unit} | {change:+.1f} % |")
    table = "\n".join(lines)
    print(table)
    if args.out:
        new_name = f"{args.new.name} with STATE_FILE" if args.state else args.new.name
        args.out.write_text(f"old: {args.old.name}, new: {new_name}; {args.latency} messages "
                            f"one at a time and bursts of {args.burst}, each way\n\n{table}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
