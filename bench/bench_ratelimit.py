#!/usr/bin/python3
"""Rate-limited bursts: how the bridge fares against the services' real limits.

    bench_ratelimit.py [--quick] [--binary PATH] [--messages N] [--out FILE]

The fakes enforce Telegram's 20 messages a minute per group (ok false, error_code 429,
parameters.retry_after) and Discord's 5 posts per 5 s per channel (429 with retry_after in the
body and the X-RateLimit-* headers). A burst of N messages is fed each way at once, both
directions at the same time; the run ends when every message was delivered or logged as lost.
For each direction it reports delivered, lost, doubled, the 429s the fake sent, and the time from
the first delivery to the last against the least the limit allows, (ceil(N / limit) - 1) windows.

200 messages take about ten minutes towards Telegram (20 a minute); run it by hand, in the
background. --quick uses 12 messages and small windows (Telegram 4 per 3 s) so it finishes in
seconds; it exits 1 when a message is lost or doubled.
"""

from __future__ import annotations

import argparse
import collections
import math
import re
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from bench_procs import BenchError, Process, wait_until
from bench_services import Services

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID, BackgroundLoop, make_message_create

RUNNING_LINE = "Velmora запущен и работает".encode()
TG_LOST = re.compile(r"\[Bridge\] failed to send telegram message to main Discord channel: ")
DS_LOST = re.compile(r"\[Bridge\] failed to send message from (bench-ds-\d+) to Telegram")
TG_LABEL = re.compile(r"^\[TG\] Bench bench-tg-(\d+): ")
DS_LABEL = re.compile(r"^\[DS\] bench-ds-(\d+): ")


@dataclass(frozen=True)
class Limits:
    telegram_limit: int
    telegram_window: float
    discord_limit: int
    discord_window: float


REAL = Limits(20, 60.0, 5, 5.0)
QUICK = Limits(4, 3.0, 5, 5.0)


@dataclass
class Figures:
    direction: str
    sent: int
    delivered: int
    lost_logged: int
    doubled: int
    rate_limited: int  # 429 answers the fake sent
    span: float  # first delivery to last, seconds
    least: float  # the least span the limit allows

    def row(self) -> str:
        return (f"| {self.direction} | {self.sent} | {self.delivered} | {self.sent - self.delivered} "
                f"({self.lost_logged} logged) | {self.doubled} | {self.rate_limited} | "
                f"{self.span:.1f} s | {self.least:.1f} s |")


def least_span(count: int, limit: int, window: float) -> float:
    return (math.ceil(count / limit) - 1) * window


def telegram_side(services: Services, count: int, limits: Limits, log: str) -> Figures:
    arrivals = collections.defaultdict(list)
    limited = 0
    for req in services.telegram.calls("sendMessage"):
        if req.status == 429:
            limited += 1
        match = DS_LABEL.match(req.fields.get("text", ""))
        if req.status == 200 and match:
            arrivals[match.group(1)].append(req.completed)
    return _figures("Discord → Telegram", count, arrivals, limited, len(DS_LOST.findall(log)),
                    least_span(count, limits.telegram_limit, limits.telegram_window))


def discord_side(services: Services, count: int, limits: Limits, log: str) -> Figures:
    arrivals = collections.defaultdict(list)
    for created in services.discord.created(DISCORD_CHANNEL_ID):
        match = TG_LABEL.match(created.content)
        if match:
            arrivals[match.group(1)].append(created.request.completed)
    limited = len([r for r in services.discord.requests.items() if r.status == 429])
    return _figures("Telegram → Discord", count, arrivals, limited, len(TG_LOST.findall(log)),
                    least_span(count, limits.discord_limit, limits.discord_window))


def _figures(direction, count, arrivals, limited, lost_logged, least) -> Figures:
    times = sorted(t for ts in arrivals.values() for t in ts)
    span = times[-1] - times[0] if times else 0.0
    doubled = sum(len(ts) - 1 for ts in arrivals.values())
    return Figures(direction, count, len(arrivals), lost_logged, doubled, limited, span, least)


def run(binary: Path, count: int, limits: Limits, retry_limit: int) -> tuple[list[Figures], str]:
    loop = BackgroundLoop()
    services = Services(loop)
    tmpdir = Path(tempfile.mkdtemp(prefix="velmora-bench-ratelimit-"))
    process = None
    try:
        services.discord.set_rate_limit(DISCORD_CHANNEL_ID, limits.discord_limit, limits.discord_window)
        services.telegram.set_rate_limit(TELEGRAM_CHAT_ID, limits.telegram_limit, limits.telegram_window)
        env = services.bridge_env(tmpdir, 10000)
        env["DELIVERY_RETRY_LIMIT"] = str(retry_limit)
        process = Process([str(binary)], env, tmpdir)
        process.wait_for(RUNNING_LINE, 10)
        services.wait_ready()

        services.telegram.push_updates([
            {"message": {"message_id": i + 1, "date": int(time.time()),
                         "chat": {"id": TELEGRAM_CHAT_ID, "type": "supergroup"},
                         "from": {"id": 7, "is_bot": False, "first_name": "Bench",
                                  "username": f"bench-tg-{i:04d}"},
                         "text": f"burst message {i}"}}
            for i in range(count)
        ])
        services.gateway.dispatch_many("MESSAGE_CREATE", [
            make_message_create(DISCORD_CHANNEL_ID, f"burst message {i}", username=f"bench-ds-{i:04d}")
            for i in range(count)
        ])

        def settled() -> bool:
            log = process.log
            tg = discord_side(services, count, limits, log)
            ds = telegram_side(services, count, limits, log)
            return all(f.delivered + f.lost_logged >= f.sent for f in (tg, ds))

        longest = (least_span(count, limits.telegram_limit, limits.telegram_window)
                   + 2 * limits.telegram_window + retry_limit + 60)
        try:
            wait_until(settled, longest, "every message delivered or logged as lost", 0.5)
        except BenchError as exc:
            print(f"warning: {exc}", file=sys.stderr)
        time.sleep(2)  # a late repeat would show as a double
        log = process.log
        return [discord_side(services, count, limits, log), telegram_side(services, count, limits, log)], log
    finally:
        if process is not None:
            process.stop()
        services.close()
        loop.close()
        shutil.rmtree(tmpdir, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="12 messages, small windows")
    parser.add_argument("--binary", type=Path, default=Path(__file__).resolve().parents[1]
                        / "build" / "release" / "velmora")
    parser.add_argument("--messages", type=int, default=None, help="burst size each way (200)")
    parser.add_argument("--retry-limit", type=int, default=300, help="DELIVERY_RETRY_LIMIT")
    parser.add_argument("--out", type=Path, help="also write the table here (markdown)")
    args = parser.parse_args()
    limits = QUICK if args.quick else REAL
    count = args.messages or (12 if args.quick else 200)

    started = time.monotonic()
    figures, log = run(args.binary, count, limits, args.retry_limit)
    lines = [
        f"Burst of {count} messages each way; Telegram {limits.telegram_limit} per "
        f"{limits.telegram_window:g} s per chat, Discord {limits.discord_limit} per "
        f"{limits.discord_window:g} s per channel; DELIVERY_RETRY_LIMIT {args.retry_limit}; "
        f"run {time.monotonic() - started:.0f} s.",
        "",
        "| Direction | Sent | Delivered | Lost | Doubled | 429s received | First to last delivery "
        "| Least the limit allows |",
        "|---|---|---|---|---|---|---|---|",
        *(f.row() for f in figures),
        "",
        f"Log lines: Discord rate-limit waits {log.count('[Discord] rate limited on ')}, "
        f"Telegram flood-control lines {log.count('[Bridge] Telegram flood control on ')}, "
        f"flood holds {log.count('[Bridge] Telegram flood control holds chat ')}.",
    ]
    print("\n".join(lines))
    if args.out:
        args.out.write_text("\n".join(lines) + "\n")
    bad = any(f.delivered != f.sent or f.doubled for f in figures)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
