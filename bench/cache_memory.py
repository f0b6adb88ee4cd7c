#!/usr/bin/python3
"""The bridge's memory with its message cache full, measured on the bridge itself.

    cache_memory.py [--binary PATH] [--runs N] [--messages N] [--settle SECONDS] [--out FILE]

Each run starts fresh fakes and the bridge (MESSAGE_CACHE_LIMIT = --messages), once with a
state file in a fresh folder and once without, waits until it is listening and idle, and reads
its RSS; then relays --messages Telegram messages of an ordinary length to Discord (each cached
as it is taken in), waits until every one arrived and the bridge is idle again, and reads its
RSS once more. With a state file the cached rows are counted in the file afterwards. Medians
of --runs runs; a Markdown table goes to --out.
"""

from __future__ import annotations

import argparse
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_relays import discord_arrivals, marker
from bench_services import Services, start_bridge

from fakes import BackgroundLoop, make_message_update

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RUNNING_LINE = "Velmora запущен и работает".encode()


def one_run(binary: Path, messages: int, settle: float, state: bool, tag: str) -> dict:
    loop = BackgroundLoop()
    services = Services(loop)
    folder = Path(tempfile.mkdtemp(prefix="velmora-cache-memory-"))
    env = {"STATE_FILE": str(folder / "state.db")} if state else None
    relayer = start_bridge(binary, services, messages, env)
    try:
        relayer.process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(settle)
        idle = relayer.process.memory()
        arrivals = discord_arrivals(services)
        markers = [marker(tag, i) for i in range(messages)]
        services.telegram.push_updates([
            make_message_update(f"{m}: message {i} of a busy group chat, of an ordinary length")
            for i, m in enumerate(markers)])
        arrivals.wait(markers, timeout=600, stall=30)
        services.wait_ready()
        time.sleep(settle)
        full = relayer.process.memory()
    finally:
        relayer.close()
        services.close()
        loop.close()
    cached = None
    if state:
        with sqlite3.connect(folder / "state.db") as db:
            cached = db.execute("SELECT count(*) FROM message_cache").fetchone()[0]
    shutil.rmtree(folder, ignore_errors=True)
    return {"idle": idle, "full": full, "cached": cached}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, default=ROOT / "build/release/velmora")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--messages", type=int, default=10_000)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()

    results: dict[bool, list[dict]] = {False: [], True: []}
    for r in range(args.runs):
        for state in (True, False) if r % 2 == 0 else (False, True):
            run = one_run(args.binary.resolve(), args.messages, args.settle, state,
                          f"c{r}{'s' if state else 'm'}")
            results[state].append(run)
            print(f"[cache_memory] run {r + 1} {'state' if state else 'memory'}: idle "
                  f"{run['idle']['VmRSS']} kB, full {run['full']['VmRSS']} kB"
                  + (f", {run['cached']} rows cached" if state else ""), flush=True)

    def med(state: bool, when: str, key: str) -> float:
        return statistics.median(run[when][key] for run in results[state])

    lines = [
        f"Message cache full: {args.messages:,} Telegram messages relayed to Discord and cached "
        f"(MESSAGE_CACHE_LIMIT {args.messages:,}), medians of {args.runs} runs, kB",
        "",
        "| cache | idle VmRSS | full VmRSS | full − idle | idle RssAnon | full RssAnon |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for state, label in ((True, "in the state file"), (False, "in memory")):
        idle, full = med(state, "idle", "VmRSS"), med(state, "full", "VmRSS")
        lines.append(f"| {label} | {idle:,.0f} | {full:,.0f} | {full - idle:+,.0f} | "
                     f"{med(state, 'idle', 'RssAnon'):,.0f} | {med(state, 'full', 'RssAnon'):,.0f} |")
    rows = sorted({run["cached"] for run in results[True]})
    lines += ["", f"Rows in the state file's cache afterwards: {', '.join(map(str, rows))}."]
    table = "\n".join(lines)
    print(table)
    if args.out:
        args.out.write_text(table + "\n")
    grew = med(True, "full", "VmRSS") - med(True, "idle", "VmRSS")
    return 0 if grew <= 2048 else 1


if __name__ == "__main__":
    sys.exit(main())
