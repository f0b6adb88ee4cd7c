#!/usr/bin/python3
"""Where the idle bridge's resident memory goes, mapping by mapping.

    idle_memory.py --binary PATH [--settle SECONDS] [--runs N] [--json FILE] [--state]

Starts fresh fakes (plain HTTP and WS on 127.0.0.1) and the bridge, waits until it is
listening (gateway identified, long poll held) and a little longer, then sums /proc/PID/smaps
by kind: each shared library's file pages and its private (relocated, written) pages, the
heap, thread stacks, other anonymous mappings. Several runs give the median of each figure.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import statistics
import tempfile
import sys
import time
from collections import defaultdict
from pathlib import Path

from bench_services import Services, start_bridge

from fakes import BackgroundLoop

RUNNING_LINE = "Velmora запущен и работает".encode()
HEADER = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def smaps(pid: int) -> list[dict]:
    """Each mapping with its path (or pseudo-name) and its Rss / Private_* / Anonymous kB."""
    mappings = []
    current = None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        if HEADER.match(line):
            parts = line.split(None, 5)
            current = {"range": parts[0], "perms": parts[1],
                       "path": parts[5] if len(parts) > 5 else ""}
            mappings.append(current)
        elif current is not None and line.endswith(" kB"):
            name, _, rest = line.partition(":")
            current[name] = int(rest.split()[0])
    return mappings


def thread_stack_ranges(pid: int) -> int:
    return len(list(Path(f"/proc/{pid}/task").iterdir()))


def classify(mappings: list[dict]) -> dict:
    """kB by kind: "lib NAME" (file-backed pages), "lib NAME (private)" (its written pages),
    "[heap]", "[stack]", "anonymous" and the total."""
    out: dict = defaultdict(int)
    for m in mappings:
        rss = m.get("Rss", 0)
        path = m["path"]
        if path.startswith("/"):
            name = Path(path).name
            anon = m.get("Anonymous", 0)
            out[f"file {name}"] += rss - anon
            if anon:
                out[f"written {name}"] += anon
        elif path:
            out[path] += rss
        else:
            out["anonymous"] += rss
        out["total"] += rss
        out["total anonymous"] += m.get("Anonymous", 0)
    return out


def measure(binary: Path, settle: float, state: bool = False) -> tuple[dict, dict]:
    loop = BackgroundLoop()
    services = Services(loop)
    folder = Path(tempfile.mkdtemp(prefix="velmora-idle-state-")) if state else None
    relayer = start_bridge(binary, services, 10000,
                           {"STATE_FILE": str(folder / "state.db")} if folder else None)
    try:
        relayer.process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(settle)
        pid = relayer.process.pid
        status = relayer.process.memory()
        status["Threads"] = thread_stack_ranges(pid)
        return classify(smaps(pid)), status
    finally:
        relayer.close()
        services.close()
        loop.close()
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, required=True)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--state", action="store_true", help="with STATE_FILE (a fresh file)")
    args = parser.parse_args()

    runs = [measure(args.binary.resolve(), args.settle, args.state) for _ in range(args.runs)]
    keys = set().union(*(r[0].keys() for r in runs))
    med = {k: statistics.median(r[0].get(k, 0) for r in runs) for k in keys}
    status = {k: statistics.median(r[1][k] for r in runs) for k in runs[0][1]}
    print(f"VmRSS {status['VmRSS']:.0f} kB  RssAnon {status['RssAnon']:.0f} kB  "
          f"RssFile {status['RssFile']:.0f} kB  VmHWM {status['VmHWM']:.0f} kB  "
          f"threads {status['Threads']:.0f}  (median of {len(runs)})")
    rows = sorted(((v, k) for k, v in med.items() if not k.startswith("total")), reverse=True)
    for value, key in rows[:args.top]:
        print(f"{value:8.0f} kB  {key}")
    rest = sum(v for v, _ in rows[args.top:])
    print(f"{rest:8.0f} kB  everything else ({max(0, len(rows) - args.top)} entries)")
    if args.json:
        args.json.write_text(json.dumps({"status": status, "kinds": med}, indent=1,
                                        sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
