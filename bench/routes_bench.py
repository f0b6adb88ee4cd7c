#!/usr/bin/python3
"""The bridge with a table of routes against the one pair: idle memory and a burst's time.

    routes_bench.py [--binary PATH] [--runs N] [--routes N] [--burst N] [--spread N]
                    [--settle SECONDS] [--out FILE]

Idle: fresh fakes and the bridge, once with the one pair (TELEGRAM_CHAT_ID, DISCORD_CHANNEL_ID)
and once with --routes routes both ways (ROUTES, each chat with a channel of its own; the fake
guild holds those channels both times), waiting until it is listening and idle, then its RSS. Burst: --burst Telegram messages queued at once,
all in one chat of the one pair, then spread over --spread routes (each chat its share); the
time from the burst queued to its last post created, with every channel's posts checked to
arrive in order, once. The fakes' Discord rate limits are out of the way, so the figures are
the bridge's own. Medians of --runs runs; a Markdown table goes to --out.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_relays import marker
from bench_procs import Process
from bench_services import Relayer, Services

from fakes import BackgroundLoop, make_message_update
from fakes.telegram import make_message

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RUNNING_LINE = "Velmora запущен и работает".encode()
PAIR_OFF = {"TELEGRAM_CHAT_ID": None, "DISCORD_CHANNEL_ID": None,
            "DISCORD_REACTION_CHANNEL_ID": None}


def chat_of(i: int) -> int:
    return -1000000000100 - i


def channel_of(i: int) -> str:
    return str(300000000000000000 + i)


def routes_env(count: int) -> dict:
    return {**PAIR_OFF,
            "ROUTES": "; ".join(f"{chat_of(i)}<>{channel_of(i)}" for i in range(count))}


def start(binary: Path, routes: int, channels: int = 0):
    """Fakes with max(routes, channels) channels of routes, and the bridge: with the one pair
    when routes is 0. The same channels either way, so the guild the gateway hands over is the
    same size."""
    loop = BackgroundLoop()
    services = Services(loop)
    for i in range(max(routes, channels)):
        services.discord.add_channel(channel_of(i))
        services.discord.set_rate_limit(channel_of(i), 10**9, 1.0)
    tmpdir = Path(tempfile.mkdtemp(prefix="velmora-routes-bench-"))
    env = services.bridge_env(tmpdir, 1000)
    for name, value in (routes_env(routes) if routes else {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return loop, services, Relayer("bridge", Process([str(binary)], env, tmpdir), tmpdir)


def idle_rss(binary: Path, routes: int, channels: int, settle: float) -> int:
    loop, services, relayer = start(binary, routes, channels)
    try:
        relayer.process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        time.sleep(settle)  # the idle state has no event to wait on
        return relayer.process.memory()["VmRSS"]
    finally:
        relayer.close()
        services.close()
        loop.close()


def burst_seconds(binary: Path, spread: int, burst: int, tag: str) -> float:
    """Seconds from the burst queued to its last post; spread 0: the one pair."""
    loop, services, relayer = start(binary, spread)
    try:
        relayer.process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()
        lanes = max(spread, 1)
        expected: dict[str, list[str]] = {}
        updates = []
        for i in range(burst):
            lane = i % lanes
            text = f"{marker(tag, i)}: message {i} of a busy group chat, of an ordinary length"
            if spread:
                updates.append({"message": make_message(text, chat_id=chat_of(lane))})
                channel = channel_of(lane)
            else:
                updates.append(make_message_update(text))
                channel = None
            expected.setdefault(channel or "pair", []).append(marker(tag, i))
        started = time.monotonic()
        services.telegram.push_updates(updates)
        deadline = started + 600
        while len(services.discord.created()) < burst:
            if time.monotonic() > deadline:
                raise SystemExit(f"the burst did not arrive: {len(services.discord.created())} "
                                 f"of {burst}")
            time.sleep(0.01)
        seconds = max(m.request.completed for m in services.discord.created()) - started
        for channel, markers in expected.items():
            got = [m.content.split(": ", 2)[1][:len(markers[0])]
                   for m in services.discord.created(None if channel == "pair" else channel)]
            if got != markers:
                raise SystemExit(f"channel {channel}: out of order or not once")
        return seconds
    finally:
        relayer.close()
        services.close()
        loop.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, default=ROOT / "build/release/velmora")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--routes", type=int, default=50)
    parser.add_argument("--burst", type=int, default=2000)
    parser.add_argument("--spread", type=int, default=10)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    binary = args.binary.resolve()

    idle: dict[int, list[int]] = {0: [], args.routes: []}
    burst: dict[int, list[float]] = {0: [], args.spread: []}
    for r in range(args.runs):
        for routes in (0, args.routes) if r % 2 == 0 else (args.routes, 0):
            idle[routes].append(idle_rss(binary, routes, args.routes, args.settle))
        for spread in (0, args.spread) if r % 2 == 0 else (args.spread, 0):
            burst[spread].append(burst_seconds(binary, spread, args.burst, f"r{r}s{spread}"))
        print(f"[routes_bench] run {r + 1}: idle {idle[0][-1]} / {idle[args.routes][-1]} kB, "
              f"burst {burst[0][-1]:.2f} / {burst[args.spread][-1]:.2f} s", flush=True)

    pair_kb, routes_kb = statistics.median(idle[0]), statistics.median(idle[args.routes])
    one_s, spread_s = statistics.median(burst[0]), statistics.median(burst[args.spread])
    table = "\n".join([
        f"Routes against the one pair, medians of {args.runs} runs",
        "",
        "| measure | one pair | routes | difference |",
        "|---|---:|---:|---:|",
        f"| idle VmRSS, kB ({args.routes} routes both ways) | {pair_kb:,.0f} | {routes_kb:,.0f} | "
        f"{routes_kb - pair_kb:+,.0f} |",
        f"| {args.burst:,} messages to Discord, s (spread over {args.spread} routes) | "
        f"{one_s:.2f} | {spread_s:.2f} | {spread_s - one_s:+.2f} |",
        "",
        "Every channel's posts arrived in the order sent, each once.",
    ])
    print(table)
    if args.out:
        args.out.write_text(table + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
