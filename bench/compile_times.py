#!/usr/bin/python3
"""CPU time of every translation unit of a configured build tree.

    compile_times.py BUILD_DIR [-j N] [--top K] [--filter TEXT] [--json FILE]

Runs each command of BUILD_DIR/compile_commands.json again (output to a scratch directory,
never through ccache) and reports user+sys CPU seconds and peak memory per file, slowest
first. CPU time, not wall time, so figures stay comparable on a loaded machine; -j only
changes how long the whole takes.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def scratch_command(entry: dict, scratch: Path, index: int) -> list[str]:
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    if Path(argv[0]).name == "ccache":
        argv = argv[1:]
    out = []
    skip = False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if arg in ("-MD", "-MMD"):
            continue
        out.append(arg)
    return out + ["-o", str(scratch / f"tu{index}.o")]


def run_one(entry: dict, scratch: Path, index: int) -> dict:
    argv = scratch_command(entry, scratch, index)
    started = time.monotonic()
    proc = subprocess.Popen(argv, cwd=entry["directory"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.stderr.close()
    (scratch / f"tu{index}.o").unlink(missing_ok=True)
    return {
        "file": entry["file"],
        "cpu": usage.ru_utime + usage.ru_stime,
        "wall": time.monotonic() - started,
        "max_rss_mib": usage.ru_maxrss / 1024,
        "status": proc.returncode,
        "stderr": err[-2000:],
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("-j", "--jobs", type=int, default=4)
    parser.add_argument("--top", type=int, default=0, help="show only the K slowest")
    parser.add_argument("--filter", default="", help="only files whose path contains TEXT")
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()

    entries = json.loads((args.build_dir / "compile_commands.json").read_text())
    entries = [e for e in entries if args.filter in e["file"]]
    root = Path(os.path.commonpath([e["file"] for e in entries])) if entries else Path("/")
    with tempfile.TemporaryDirectory(prefix="compile_times.") as tmp:
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda ie: run_one(ie[1], Path(tmp), ie[0]),
                                    enumerate(entries)))
    results.sort(key=lambda r: r["cpu"], reverse=True)
    shown = results[:args.top] if args.top else results
    for r in shown:
        name = os.path.relpath(r["file"], root.parent if root.is_file() else root)
        flag = "" if r["status"] == 0 else "  FAILED"
        print(f"{r['cpu']:7.1f} s  {r['max_rss_mib']:6.0f} MiB  {name}{flag}")
    total = sum(r["cpu"] for r in results)
    print(f"{total:7.1f} s  CPU in all, {len(results)} files, slowest {results[0]['cpu']:.1f} s"
          if results else "no files")
    for r in results:
        if r["status"] != 0:
            print(f"\n{r['file']} failed:\n{r['stderr']}", file=sys.stderr)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    return 0 if all(r["status"] == 0 for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
