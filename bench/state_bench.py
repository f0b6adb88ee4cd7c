#!/usr/bin/python3
"""The state store's outbox rates, and what holding a state file costs the idle bridge.

    state_bench.py [--build DIR] [--runs N] [--count N] [--out FILE]

Outbox rates come from velmora_state_bench (bench/state_bench.cpp) in a fresh folder under
TMPDIR: one commit per call, WAL, synchronous=NORMAL, as the store commits them. Memory comes
from idle_memory.py against the fakes, for three binaries of the same build: the bridge
(velmora), the bridge with an empty state file open beside it (velmora_state_idle) and with
MESSAGE_CACHE_LIMIT (10,000) messages cached in it (velmora_state_idle_full); see
bench/state_idle.cpp. Medians of --runs runs; a Markdown table goes to --out.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def rates(binary: Path, count: int, runs: int) -> dict:
    results = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory(prefix="velmora_state_bench_") as folder:
            out = subprocess.run([str(binary), "throughput", folder, str(count)], check=True,
                                 capture_output=True, text=True).stdout
            results.append(json.loads(out.strip().splitlines()[-1]))
    return {k: statistics.median(r[k] for r in results) for k in results[0]}


def idle_kb(binary: Path, runs: int) -> dict:
    with tempfile.TemporaryDirectory(prefix="velmora_idle_") as folder:
        out = Path(folder) / "idle.json"
        subprocess.run([sys.executable, str(HERE / "idle_memory.py"), "--binary", str(binary),
                        "--runs", str(runs), "--json", str(out)],
                       check=True, capture_output=True, text=True)
        return json.loads(out.read_text())["status"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build/release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--out", type=Path, default=HERE / "results/state.md")
    args = parser.parse_args()

    r = rates(args.build / "velmora_state_bench", args.count, args.runs)
    memory = {name: idle_kb(args.build / name, args.runs)
              for name in ("velmora", "velmora_state_idle", "velmora_state_idle_full")}
    base = memory["velmora"]["VmRSS"]

    def row(label: str, name: str) -> str:
        s = memory[name]
        return (f"| {label} | {s['VmRSS']:,.0f} | {s['VmRSS'] / 1024:.2f} "
                f"| {s['VmRSS'] - base:+,.0f} | {s['RssAnon']:,.0f} | {s['RssFile']:,.0f} |")

    lines = [
        f"# State store: outbox rates and idle memory (medians of {args.runs} runs)",
        "",
        f"Outbox, {args.count:,} relays, one commit per call (WAL, synchronous=NORMAL), on the "
        "file system of TMPDIR:",
        "",
        "| Operation | Per second |",
        "|---|---:|",
        f"| append + remove, one relay at a time | {r['append_remove_per_s']:,.0f} |",
        f"| append + cache the message + remove (a Telegram message's cycle) "
        f"| {r['relay_cycle_per_s']:,.0f} |",
        f"| append of a burst (destination held) | {r['burst_append_per_s']:,.0f} |",
        f"| drain of that burst (peek 100, remove each) | {r['drain_per_s']:,.0f} |",
        "",
        "Idle bridge (idle_memory.py, gateway identified, long poll held):",
        "",
        "| Binary | VmRSS kB | MiB | vs today | RssAnon kB | RssFile kB |",
        "|---|---:|---:|---:|---:|---:|",
        row("velmora (no state)", "velmora"),
        row("state file open, empty", "velmora_state_idle"),
        row("state file open, 10,000 cached messages", "velmora_state_idle_full"),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
