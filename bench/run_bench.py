#!/usr/bin/python3
"""Velmora benchmark: latency, throughput, memory, idle CPU and start-up, against the fakes.

    run_bench.py [--quick] [--binary PATH] [--out DIR]

The bridge runs against the black-box suite's fake Telegram, Discord and media servers (on
127.0.0.1, in this process). Times come from the fakes' own clocks: a relay starts when the
fake hands over the update (getUpdates answer) or writes the MESSAGE_CREATE frame, and ends
when it has read the whole relayed request (create-message, sendMessage, sendPhoto ...).
Beside the bridge, two minimal relays (relay_clients.py) run against fresh fakes: a raw-socket
one for the latency floor and an aiohttp one for the throughput ceiling, so the table shows
what the bridge itself adds.

--quick is a tiny configuration that only shows the driver still works: it exits 0 when every
message was delivered, whatever the figures. Results go to bench/results/ (--quick: a
temporary directory, unless --out is given).
"""

from __future__ import annotations

import argparse
import gc
import os
import re
import shutil
import ssl
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import bench_report
from bench_procs import BenchError, PeakSampler, Process
from bench_relays import (
    Outcome,
    discord_arrivals,
    latency_d2t,
    latency_t2d,
    marker,
    telegram_arrivals,
    throughput_d2t,
    throughput_t2d,
)
from bench_report import median, percentile
from bench_services import BENCH_DIR, Services, start_bridge, start_client
from bench_table import (
    DIRECTIONS,
    MIB,
    build_rows,
    describe_tree,
    lost_messages,
    notes_for,
    shown_path,
)

import fakes
from fakes import DISCORD_CHANNEL_ID, BackgroundLoop, make_message_create, make_message_update
from fakes.tls import make_tls_material

RUNNING_LINE = "Velmora запущен и работает".encode()
JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
LOG_ERROR = re.compile(r"error|failed|ошибка", re.IGNORECASE)


@dataclass(frozen=True)
class Config:
    text_messages: int
    photo_messages: int
    photo_bytes: int
    throughput_messages: int
    cache_limit: int
    big_files: tuple
    idle_seconds: float
    starts: int
    relay_timeout: float  # longest wait for one relayed message
    tls_messages: int  # relayed each way over TLS before the RSS after traffic


FULL = Config(1000, 100, 1 * MIB, 10000, 10000, (20 * MIB, 200 * MIB), 60, 10, 30, 1000)
QUICK = Config(10, 3, 64 * 1024, 200, 200, (256 * 1024, 2 * MIB), 2, 3, 15, 50)


# ---- phases -----------------------------------------------------------------------------------


@dataclass
class Measurements:
    startup: list = field(default_factory=list)
    idle: dict = field(default_factory=dict)
    idle_tls: dict = field(default_factory=dict)
    traffic_tls: dict = field(default_factory=dict)
    idle_cpu: dict = field(default_factory=dict)
    cache_full: dict = field(default_factory=dict)
    latency: dict = field(default_factory=dict)  # (who, direction, kind) -> Outcome
    throughput: dict = field(default_factory=dict)  # (who, direction) -> Outcome
    big_files: list = field(default_factory=list)
    big_idle: dict = field(default_factory=dict)
    problems: list = field(default_factory=list)  # anything lost or left behind
    log_errors: list = field(default_factory=list)


def say(text: str) -> None:
    print(f"[bench] {text}", flush=True)


def measure_startup(binary: Path, loop: BackgroundLoop, cfg: Config, m: Measurements) -> None:
    services = Services(loop)
    try:
        for _ in range(cfg.starts):
            relayer = start_bridge(binary, services, cfg.cache_limit)
            try:
                running = relayer.process.wait_for(RUNNING_LINE, 10)
                m.startup.append(running - relayer.process.started)
            finally:
                relayer.close()
    finally:
        services.close()
    say(f"start-up: median {median(m.startup) * 1e3:.1f} ms over {len(m.startup)} starts")


def measure_bridge(binary: Path, loop: BackgroundLoop, cfg: Config, m: Measurements) -> None:
    services = Services(loop)
    relayer = start_bridge(binary, services, cfg.cache_limit)
    process = relayer.process
    try:
        process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(1)  # let start-up allocations settle
        m.idle = process.memory()
        say(f"idle RSS {m.idle['VmRSS']} kB (peak {m.idle['VmHWM']} kB)")

        beats, connections = len(services.gateway.heartbeats), len(services.gateway.connections)
        cpu0, ns0, t0 = process.cpu_seconds(), process.run_ns(), time.monotonic()
        time.sleep(cfg.idle_seconds)
        cpu1, ns1, t1 = process.cpu_seconds(), process.run_ns(), time.monotonic()
        m.idle_cpu = {"seconds": cpu1 - cpu0, "run_ns": ns1 - ns0, "window": t1 - t0,
                      "heartbeats": len(services.gateway.heartbeats) - beats,
                      "held_poll": services.held_poll(),
                      "session_kept": len(services.gateway.connections) == connections
                      and services.gateway.open_connections() == 1}
        say(f"idle CPU {m.idle_cpu['seconds']:.3f} s over {m.idle_cpu['window']:.1f} s")

        photo = JPEG_HEAD + os.urandom(cfg.photo_bytes - len(JPEG_HEAD))
        run_latency_and_throughput("bridge", services, cfg, m, photo,
                                   after_t2d_throughput=lambda: _cache_full(process, m))
    finally:
        left = relayer.close()
        services.close()
    if left:
        m.problems.append(f"bridge left files in TMPDIR: {left}")
    m.log_errors += [line for line in process.log.splitlines() if LOG_ERROR.search(line)]


def _cache_full(process: Process, m: Measurements) -> None:
    time.sleep(0.5)
    m.cache_full = process.memory()
    say(f"cache full: RSS {m.cache_full['VmRSS']} kB (peak {m.cache_full['VmHWM']} kB)")


def run_latency_and_throughput(who: str, services: Services, cfg: Config, m: Measurements,
                               photo: Optional[bytes] = None,
                               after_t2d_throughput: Callable = lambda: None,
                               with_latency: bool = True,
                               adjust: Callable = lambda outcome: outcome) -> None:
    """Text latency both ways (and photo latency with `photo`), then throughput both ways."""
    n, timeout = cfg.text_messages, cfg.relay_timeout
    if with_latency:
        m.latency[(who, "t2d", "text")] = adjust(latency_t2d(services, "t2dtext", n, timeout))
        m.latency[(who, "d2t", "text")] = adjust(latency_d2t(services, "d2ttext", n, timeout))
        if photo is not None:
            p = cfg.photo_messages
            m.latency[(who, "t2d", "photo")] = latency_t2d(services, "t2dphoto", p, timeout, photo)
            m.latency[(who, "d2t", "photo")] = latency_d2t(services, "d2tphoto", p, timeout, photo)
        for key, outcome in m.latency.items():
            if key[0] == who and outcome.latencies:
                say(f"{who} {key[1]} {key[2]}: median {median(outcome.latencies) * 1e3:.3f} ms, "
                    f"p99 {percentile(outcome.latencies, 0.99) * 1e3:.3f} ms")
    count = cfg.throughput_messages
    m.throughput[(who, "t2d")] = throughput_t2d(services, "t2dbulk", count)
    after_t2d_throughput()
    m.throughput[(who, "d2t")] = throughput_d2t(services, "d2tbulk", count)
    for key, outcome in m.throughput.items():
        if key[0] == who:
            say(f"{who} {key[1]} throughput: {outcome.rate or 0:.0f} msg/s, lost {outcome.lost}")


def measure_big_files(binary: Path, loop: BackgroundLoop, cfg: Config, m: Measurements) -> None:
    saved_limit = fakes.MAX_BODY
    fakes.MAX_BODY = max(cfg.big_files) + 16 * MIB  # the fakes read whole uploads
    services = Services(loop)
    # Upload limits above the files, so that they are relayed whole (past a limit a file is
    # named in the text instead, and nothing large moves).
    relayer = start_bridge(binary, services, cfg.cache_limit,
                           {"DISCORD_UPLOAD_LIMIT_MB": "500", "TELEGRAM_UPLOAD_LIMIT_MB": "2000"})
    process = relayer.process
    try:
        process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(1)
        m.big_idle = process.memory()
        for size in cfg.big_files:
            data = os.urandom(size)
            for direction in ("t2d", "d2t"):
                m.big_files.append(_relay_big_file(services, process, direction, size, data))
                entry = m.big_files[-1]
                delivered = "delivered" if entry["ok"] else "NOT delivered"
                say(f"{size // 1024} KiB {direction}: peak {entry['hwm']} kB, "
                    f"{delivered} in {entry['seconds']:.2f} s")
            del data
    finally:
        left = relayer.close()
        services.close()
        fakes.MAX_BODY = saved_limit
    if left:
        m.problems.append(f"bridge left files in TMPDIR after the big files: {left}")
    m.log_errors += [line for line in process.log.splitlines() if LOG_ERROR.search(line)]


def _relay_big_file(services: Services, process: Process, direction: str, size: int,
                    data: bytes) -> dict:
    tag = marker(f"big{direction}", size // 1024)
    before = process.memory()
    process.reset_peak()
    sampler = PeakSampler(process)
    started = time.monotonic()
    if direction == "t2d":
        arrivals = discord_arrivals(services)
        services.telegram.add_file(f"doc-{tag}", f"documents/{tag}.bin", data)
        services.telegram.push_update(make_message_update(None, document=f"doc-{tag}"))
    else:
        arrivals = telegram_arrivals(services)
        url = services.media.add(f"/files/{tag}.bin", data)
        services.gateway.dispatch("MESSAGE_CREATE", make_message_create(DISCORD_CHANNEL_ID, tag,
                                                                        attachments=[url]))
    ok = arrivals.wait([tag], timeout=300, stall=None)
    seconds = time.monotonic() - started
    after = process.memory()
    sampled = sampler.close()
    # A Discord CreatedMessage or a Telegram RecordedRequest: both carry the uploaded files.
    item = arrivals.items.get(tag)
    files = item.files if item is not None else []
    ok = ok and size in [len(f.data) for f in files]
    # The fakes keep what they received; this much of it is better dropped at once.
    for f in files:
        f.data = b""
    if item is not None:
        getattr(item, "request", item).body = b""
    return {"direction": direction, "size": size, "ok": ok, "seconds": seconds,
            "before": before["VmRSS"], "hwm": after["VmHWM"], "sampled": sampled}


def measure_tls_memory(binary: Path, loop: BackgroundLoop, cfg: Config, m: Measurements) -> None:
    """RSS as in service: HTTPS and WSS with the whole system CA bundle, idle and after traffic."""
    workdir = Path(tempfile.mkdtemp(prefix="velmora-bench-tls-"))
    try:
        tls = make_tls_material(workdir)
        bundle = workdir / "bundle.pem"
        system = ssl.get_default_verify_paths().cafile
        system_pem = Path(system).read_bytes() if system and Path(system).is_file() else b""
        bundle.write_bytes(system_pem + b"\n" + tls.ca_cert.read_bytes())
        services = Services(loop, tls.server_context(), bundle)
        relayer = start_bridge(binary, services, cfg.cache_limit)
        try:
            relayer.process.wait_for(RUNNING_LINE, 10)
            services.wait_ready()
            time.sleep(1)
            m.idle_tls = relayer.process.memory()
            count = cfg.tls_messages
            for outcome in (throughput_t2d(services, "tlst2d", count),
                            throughput_d2t(services, "tlsd2t", count)):
                if outcome.lost:
                    m.problems.append(f"over TLS, {outcome.lost} of {count} messages not delivered")
            time.sleep(0.5)
            m.traffic_tls = relayer.process.memory()
        finally:
            relayer.close()
            services.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    say(f"RSS over TLS: idle {m.idle_tls['VmRSS']} kB, after traffic {m.traffic_tls['VmRSS']} kB")


def measure_clients(_binary: Path, loop: BackgroundLoop, cfg: Config, m: Measurements) -> None:
    """The minimal relays against fresh fakes: latency floor, and both throughput ceilings."""
    for mode in ("floor", "ceiling"):
        services = Services(loop)
        try:
            relayer = start_client(mode, services)
            try:
                run_latency_and_throughput(mode, services, cfg, m, with_latency=mode == "floor",
                                           adjust=lambda o: without_own_work(o, relayer.process))
            finally:
                relayer.close()
        finally:
            services.close()


WORK_LINE = re.compile(r"^work (\S+) (\d+\.\d+) (\d+\.\d+)$", re.MULTILINE)


def without_own_work(outcome: Outcome, process: Process) -> Outcome:
    """The floor relay's latencies less its own reported work: what the fakes take."""
    work = {word: float(sent) - float(received)
            for word, received, sent in WORK_LINE.findall(process.log)}
    outcome.by_marker = {k: v - work[k] for k, v in outcome.by_marker.items() if k in work}
    outcome.latencies = list(outcome.by_marker.values())
    outcome.lost = outcome.wanted - len(outcome.latencies)
    outcome.own_work = [work[k] for k in outcome.by_marker]
    return outcome


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny configuration, for the tests")
    parser.add_argument("--binary", type=Path, default=os.environ.get("VELMORA_BINARY"),
                        help="the velmora binary (default: $VELMORA_BINARY)")
    parser.add_argument("--out", type=Path, help="directory for results.md and latency.png")
    args = parser.parse_args(argv)
    if args.binary is None or not os.access(args.binary, os.X_OK):
        parser.error("--binary (or VELMORA_BINARY) must name the built velmora executable")
    args.binary = args.binary.resolve()  # the bridge runs in its own directory
    cfg = QUICK if args.quick else FULL
    out = args.out or (Path(tempfile.mkdtemp(prefix="velmora-bench-results-")) if args.quick
                       else BENCH_DIR / "results")
    out.mkdir(parents=True, exist_ok=True)
    sys.setswitchinterval(0.0005)  # the fakes' thread must not wait long for the GIL

    loop = BackgroundLoop()
    m = Measurements()
    failure = None
    # The fakes' pauses for garbage collection would be noise in every figure: collect
    # between the phases only.
    gc.disable()
    try:
        for phase in (measure_startup, measure_clients, measure_bridge, measure_big_files,
                      measure_tls_memory):
            gc.collect()
            phase(args.binary, loop, cfg, m)
    except BenchError as exc:
        failure = str(exc)
    finally:
        loop.close()

    rows = build_rows(cfg, m)
    facts = bench_report.machine_facts() + [
        ("configuration", "quick" if args.quick else "full"),
        ("binary", shown_path(args.binary)),
        ("tree", describe_tree()),
        ("date", time.strftime("%Y-%m-%d %H:%M")),
    ]
    notes = notes_for(cfg, m)
    lost = lost_messages(m)
    if failure:
        notes.insert(0, f"The run stopped early: {failure.splitlines()[0]}")
    bench_report.write_markdown(out / "results.md", "Velmora benchmark", facts, rows, notes + lost)
    panels = {}
    for d, name in DIRECTIONS.items():
        series = {}
        for who, kind, label in (("bridge", "text", "text"), ("bridge", "photo", "photo"),
                                 ("floor", "text", "text, raw-socket minimal relay")):
            outcome = m.latency.get((who, d, kind))
            if outcome and outcome.latencies:
                series[label] = outcome.latencies
        panels[name] = series
    plotted = bench_report.plot_latency(out / "latency.png", panels)
    if not plotted and not args.quick:
        lost.append("latency.png not written: matplotlib is missing")
    print((out / "results.md").read_text(encoding="utf-8"))
    say(f"results in {out}")
    if failure:
        print(failure, file=sys.stderr)
    for line in lost:
        print(f"[bench] {line}", file=sys.stderr)
    # A message the minimal reference relays drop is the driver's noise, not the bridge's loss.
    bridge_lost = [line for line in lost if not line.startswith(("floor/", "ceiling/"))]
    return 1 if failure or bridge_lost else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
