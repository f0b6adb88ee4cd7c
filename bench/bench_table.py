"""Turns the measurements (run_bench.Measurements) into the rows and notes of results.md."""

from __future__ import annotations

import subprocess
from pathlib import Path

from bench_report import Row, median, percentile
from bench_services import GATEWAY_WORKERS

ROOT = Path(__file__).resolve().parent.parent
MIB = 1 << 20
DIRECTIONS = {"t2d": "Telegram→Discord", "d2t": "Discord→Telegram"}
THROUGHPUT_TARGET = {"t2d": 1000, "d2t": 2000}
# Who is measured besides the bridge, and how the table names it.
FLOOR = "raw-socket minimal relay"
CEILING = "aiohttp minimal relay"


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f} ms"


def mib(kb: int) -> str:
    return f"{kb / 1024:.1f} MiB"


def size_label(size: int) -> str:
    return f"{size // MIB} MiB" if size >= MIB else f"{size // 1024} KiB"


def build_rows(cfg, m) -> list[Row]:
    return latency_rows(cfg, m) + throughput_rows(m) + memory_rows(cfg, m) + cpu_and_startup_rows(m)


def latency_rows(cfg, m) -> list[Row]:
    rows = []
    for d, name in DIRECTIONS.items():
        text, floor = m.latency.get(("bridge", d, "text")), m.latency.get(("floor", d, "text"))
        if text and text.latencies:
            med, p99 = median(text.latencies), percentile(text.latencies, 0.99)
            rows.append(Row(f"{name} text latency, median / p99 (n={len(text.latencies)})",
                            f"{ms(med)} / {ms(p99)}"))
            if floor and floor.latencies:
                fmed, fp99 = median(floor.latencies), percentile(floor.latencies, 0.99)
                work = f"; its own work, median {ms(median(floor.own_work))}, taken off" \
                    if floor.own_work else ""
                rows.append(Row(f"{name} fakes' floor: text latency of the {FLOOR}{work}; "
                                "median / p99", f"{ms(fmed)} / {ms(fp99)}"))
                rows.append(Row(f"{name} bridge overhead per text relay, median", ms(med - fmed),
                                "≤ 1 ms", med - fmed <= 1e-3))
                rows.append(Row(f"{name} bridge overhead per text relay, p99", ms(p99 - fp99),
                                "≤ 5 ms", p99 - fp99 <= 5e-3))
        photo = m.latency.get(("bridge", d, "photo"))
        if photo and photo.latencies:
            pmed, pp99 = median(photo.latencies), percentile(photo.latencies, 0.99)
            rows.append(Row(f"{name} {size_label(cfg.photo_bytes)} photo latency, median / p99 "
                            f"(n={len(photo.latencies)})", f"{ms(pmed)} / {ms(pp99)}"))
    return rows


def throughput_rows(m) -> list[Row]:
    rows = []
    for d, name in DIRECTIONS.items():
        ceilings = []
        for who, label in (("ceiling", CEILING), ("floor", FLOOR)):
            outcome = m.throughput.get((who, d))
            if outcome and outcome.rate:
                ceilings.append(outcome.rate)
                concurrency = GATEWAY_WORKERS if who == "ceiling" and d == "d2t" else 1
                rows.append(Row(f"{name} throughput of the {label}, {concurrency} at a time "
                                "(fakes' ceiling)", f"{outcome.rate:.0f} msg/s"))
        bridge = m.throughput.get(("bridge", d))
        if bridge:
            goal = min([THROUGHPUT_TARGET[d], *ceilings[:1]])
            rate = bridge.rate or 0
            rows.append(Row(f"{name} throughput ({bridge.wanted} messages)", f"{rate:.0f} msg/s",
                            f"≥ {goal:.0f} msg/s (≥ {THROUGHPUT_TARGET[d]} or the aiohttp "
                            "ceiling)",
                            rate >= goal and bridge.lost == 0))
    return rows


def memory_rows(cfg, m) -> list[Row]:
    rows = []
    if m.idle:
        rows.append(Row("RSS idle after start (VmRSS)",
                        f"{mib(m.idle['VmRSS'])} (anonymous {mib(m.idle['RssAnon'])}, "
                        f"file-backed {mib(m.idle['RssFile'])})", "≤ 10 MiB",
                        m.idle["VmRSS"] <= 10 * 1024))
        rows.append(Row("peak RSS during start-up (VmHWM)", mib(m.idle["VmHWM"])))
    if m.idle_tls:
        rows.append(Row("RSS idle after start over HTTPS/WSS, system CA bundle (VmRSS)",
                        f"{mib(m.idle_tls['VmRSS'])} (anonymous {mib(m.idle_tls['RssAnon'])})"))
    if m.traffic_tls:
        rows.append(Row(f"RSS over HTTPS/WSS after {cfg.tls_messages} messages each way "
                        "(bursts, as the throughput runs)",
                        f"{mib(m.traffic_tls['VmRSS'])} "
                        f"(anonymous {mib(m.traffic_tls['RssAnon'])})"))
    if m.cache_full:
        rows.append(Row(f"RSS with the cache full ({cfg.cache_limit} messages)",
                        f"{mib(m.cache_full['VmRSS'])} (anonymous {mib(m.cache_full['RssAnon'])})"))
    if m.big_idle:
        idle = m.big_idle["VmRSS"]
        for entry in m.big_files:
            growth = entry["hwm"] - idle
            rows.append(Row(f"peak RSS relaying a {size_label(entry['size'])} file "
                            f"{DIRECTIONS[entry['direction']]}",
                            f"{mib(entry['hwm'])} = idle {mib(idle)} + {mib(growth)}"
                            f"{'' if entry['ok'] else ' (NOT delivered)'}",
                            "≤ idle + 16 MiB", entry["ok"] and growth <= 16 * 1024))
    return rows


def cpu_and_startup_rows(m) -> list[Row]:
    rows = []
    if m.idle_cpu:
        c = m.idle_cpu
        # Ticks are 10 ms each; schedstat counts nanoseconds. The larger one is judged.
        share = max(c["seconds"], c["run_ns"] / 1e9) / c["window"] * 100
        rows.append(Row(f"idle CPU over {c['window']:.0f} s (utime+stime; heartbeats: "
                        f"{c['heartbeats']}, poll held: {'yes' if c['held_poll'] else 'no'}, "
                        f"gateway session kept: {'yes' if c['session_kept'] else 'no'})",
                        f"{c['seconds']:.3f} s; on-CPU time of the live threads by schedstat "
                        f"{c['run_ns'] / 1e6:.1f} ms; {share:.4f} % of one core",
                        "< 0.1 %", share < 0.1))
    if m.startup:
        rows.append(Row(f"start-up to the running line, median of {len(m.startup)}",
                        f"{median(m.startup) * 1e3:.1f} ms (min {min(m.startup) * 1e3:.1f}, "
                        f"max {max(m.startup) * 1e3:.1f})", "< 100 ms", median(m.startup) < 0.1))
    return rows


def describe_tree() -> str:
    """The commit measured, read-only."""
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return f"{commit or 'unknown'}{' with uncommitted changes' if dirty else ''}"


def shown_path(path: Path) -> str:
    """The path relative to the repository, so results.md names no machine's directories."""
    try:
        return str(path.resolve().relative_to(ROOT))
    except ValueError:
        return path.name


def notes_for(cfg, m) -> list[str]:
    notes = [
        "Latency: from the fake handing over the getUpdates answer (or writing the MESSAGE_CREATE "
        "frame) to the fake having read the whole relayed request; one message at a time.",
        f"Overhead = bridge latency − the fakes' floor: the latency of the {FLOOR} "
        "(bench/relay_clients.py floor, hand-built requests) against fresh fakes, less the time "
        "it reports for its own work on each message (from reading the update or frame to having "
        "written the relayed request); median from medians, p99 from p99s.",
        f"Throughput: {cfg.throughput_messages} messages, from the first update handed over (or "
        "frame written) to the last post read; Telegram updates queued at once and taken 100 per "
        f"poll, Discord events written as one burst. The {CEILING} sends the same requests, "
        f"sequentially towards Discord (as the bridge's poller) and {GATEWAY_WORKERS} at a time "
        "towards Telegram (as the bridge's gateway workers); its own Python work can make it "
        f"slower than the bridge, so the {FLOOR}'s figure is shown too.",
        "Peak RSS of a transfer: VmHWM after resetting it (clear_refs 5) just before the transfer, "
        "on a freshly started bridge; idle is that bridge's VmRSS after start-up.",
        "Start-up: from just before fork/exec to the arrival of the running line on the pipe; it "
        "includes getMe and the gateway handshake with the fakes.",
        "The fakes are Python (aiohttp) servers on 127.0.0.1 in the driver process, plain HTTP "
        "and WS except for the HTTPS/WSS figures (a throw-away CA added to the system bundle).",
    ]
    for entry in m.big_files:
        notes.append(f"{size_label(entry['size'])} {DIRECTIONS[entry['direction']]}: "
                     f"{entry['seconds']:.2f} s, RSS {mib(entry['before'])} before, VmHWM "
                     f"{mib(entry['hwm'])}, highest sampled VmRSS {mib(entry['sampled'])}")
    if m.log_errors:
        notes.append(f"{len(m.log_errors)} error lines in the bridge's log, first: "
                     + "; ".join(f"`{line[:160]}`" for line in m.log_errors[:3]))
    notes += m.problems
    return notes


def lost_messages(m) -> list[str]:
    lost = []
    for key, outcome in list(m.latency.items()) + list(m.throughput.items()):
        if outcome.lost:
            lost.append(f"{'/'.join(key)}: {outcome.lost} of {outcome.wanted} not delivered "
                        f"{outcome.note}".strip())
    lost += [f"{size_label(e['size'])} {e['direction']} file not delivered" for e in m.big_files
             if not e["ok"]]
    return lost
