#!/usr/bin/python3
"""Crash soak: messages each way while the bridge is killed with SIGKILL at random moments and
started again on the same state file.

Nothing may be lost, nothing doubled towards Discord (the posts' nonces), and towards Telegram
at most one send per kill (the send in flight: the Bot API has no idempotency key). With
--media a share of the messages carry files: a photo towards Discord, two files towards
Telegram, each file counted on its own. The summary gives the totals and, for each kill, what
was lost and doubled around it: a loss belongs to the first kill after its message was fed, a
double to the first kill between its first and its second arrival.

    VELMORA_BINARY=path/to/velmora /usr/bin/python3 tests/soak/crash_soak.py --kills 25 --media
"""

from __future__ import annotations

import argparse
import bisect
import collections
import random
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

BLACKBOX = Path(__file__).resolve().parents[1] / "blackbox"
if str(BLACKBOX) not in sys.path:
    sys.path.insert(0, str(BLACKBOX))

from fakes import (  # noqa: E402
    BackgroundLoop,
    DISCORD_CHANNEL_ID,
    start_services,
)
from fakes.discord import make_message_create  # noqa: E402
from fakes.telegram import make_message_update  # noqa: E402

from soak import common_arguments, parsed  # noqa: E402  (beside this file: what every soak takes)

TG_HEAD = "[TG] Alice alice: "
DS_HEAD = "[DS] carol: "
MEDIA_SHARE = 0.2  # with --media, the messages that carry files
CHUNK = 10
TELEGRAM_SENDS = ("sendmessage", "sendphoto", "senddocument", "sendvideo", "sendaudio",
                  "sendanimation", "sendvoice")
RUNNING_LINE = "Velmora запущен и работает"


@dataclass
class Kill:
    step: int
    at: float = 0.0  # time.monotonic() once the process killed is gone
    lost: collections.Counter = field(default_factory=collections.Counter)  # by direction
    doubled: collections.Counter = field(default_factory=collections.Counter)


@dataclass
class CrashSoakResult:
    seed: int
    messages: int
    kills: list
    lost: dict  # direction -> sorted items
    doubled: dict  # direction -> {item: arrivals}
    elapsed: float
    summary: list = field(default_factory=list)

    def extra_telegram(self) -> int:
        return sum(n - 1 for n in self.doubled["telegram"].values())


def _jpeg(rng: random.Random) -> bytes:
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + rng.randbytes(rng.randrange(1500, 6000))


def _png(rng: random.Random) -> bytes:
    return b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + rng.randbytes(rng.randrange(1500, 6000))


class CrashSoak:
    def __init__(self, fakes, start_bridge: Callable[[], object], messages: int, kills: int,
                 seed: int, media: bool, say: Callable[[str], None] = print) -> None:
        self.fakes = fakes
        self.start_bridge = start_bridge
        self.messages = messages
        self.kill_count = kills
        self.seed = seed
        self.media = media
        self.say = say
        self.rng = random.Random(seed)
        # Item -> when it was fed: a text ("tg 12", "ds 12") or a file name.
        self.fed_at: dict[str, float] = {}
        self.direction: dict[str, str] = {}

    def _tg(self, i: int) -> dict:
        if self.media and self.rng.random() < MEDIA_SHARE:
            name = f"tg{i:06d}.jpg"
            self.fakes.telegram.add_file(f"ph-{i}", f"photos/{name}", _jpeg(self.rng))
            self._expect(name, "discord")
            return make_message_update(None, photo=[f"ph-{i}"])
        self._expect(TG_HEAD + f"tg {i}", "discord")
        return make_message_update(f"tg {i}")

    def _ds(self, i: int) -> dict:
        text = f"ds {i}"
        attachments = []
        if self.media and self.rng.random() < MEDIA_SHARE:
            for k in range(2):
                name = f"ds{i:06d}-{k}.png"
                path = f"/attachments/{DISCORD_CHANNEL_ID}/{1400000000000000000 + i * 2 + k}/{name}"
                attachments.append(self.fakes.media.add(path, _png(self.rng), content_type="image/png"))
                self._expect(name, "telegram")
        else:
            self._expect(DS_HEAD + text, "telegram")
        return make_message_create(DISCORD_CHANNEL_ID, text, attachments=attachments)

    def _expect(self, item: str, direction: str) -> None:
        self.fed_at[item] = time.monotonic()
        self.direction[item] = direction

    def arrivals(self) -> dict[str, list]:
        """Item -> the times it arrived: a post's text or file, a send's text or upload."""
        seen = collections.defaultdict(list)
        for message in self.fakes.discord.created(DISCORD_CHANNEL_ID):
            when = message.request.time
            seen[message.content].append(when)
            for upload in message.files:
                seen[upload.filename].append(when)
        for request in self.fakes.telegram.requests.items():
            if request.status != 200 or request.extra.get("api_method", "").lower() not in TELEGRAM_SENDS:
                continue
            if "text" in request.fields:
                seen[request.fields["text"]].append(request.time)
            for upload in request.files:
                seen[upload.filename].append(request.time)
        return seen

    def run(self) -> CrashSoakResult:
        fakes = self.fakes
        # The channel's allowance out of the way (as in the benchmark): the soak is about crashes.
        fakes.discord.set_rate_limit(DISCORD_CHANNEL_ID, 10**9, 1.0)
        bridge = self.start_bridge()
        fakes.discord.gateway.wait_for_identify()
        steps = max(2, self.messages // CHUNK)
        kills = [Kill(step) for step in sorted(self.rng.sample(range(1, steps),
                                                               min(self.kill_count, steps - 1)))]
        self.say(f"crash soak: seed {self.seed}, {self.messages} messages each way, "
                 f"{len(kills)} kills{', with media' if self.media else ''}")
        pending = list(kills)
        started = time.monotonic()
        for step in range(steps):
            first = step * CHUNK
            fakes.telegram.push_updates([self._tg(i) for i in range(first, first + CHUNK)])
            fakes.discord.gateway.dispatch_many(
                "MESSAGE_CREATE", [self._ds(i) for i in range(first, first + CHUNK)])
            while pending and pending[0].step == step:
                kill = pending.pop(0)
                # A random moment within the relaying of what was just sent.
                time.sleep(self.rng.uniform(0, 0.05))
                bridge.proc.kill()
                bridge.wait_exit()
                # Once it is gone: what reached the fakes before belongs to this kill.
                kill.at = time.monotonic()
                bridge = self.start_bridge()
            time.sleep(0.01)

        deadline = time.monotonic() + 60 + self.messages / 50
        while True:
            seen = self.arrivals()
            if all(item in seen for item in self.fed_at) or time.monotonic() > deadline:
                break
            time.sleep(0.2)  # waiting for the fakes to have received everything
        elapsed = time.monotonic() - started
        self.bridge = bridge
        return self._verdict(seen, kills, elapsed)

    def _verdict(self, seen: dict, kills: list, elapsed: float) -> CrashSoakResult:
        times = [kill.at for kill in kills]
        lost = {"discord": [], "telegram": []}
        doubled = {"discord": {}, "telegram": {}}

        def kill_after(moment: float) -> Optional[Kill]:
            index = bisect.bisect_left(times, moment)
            return kills[index] if index < len(kills) else None

        for item, direction in self.direction.items():
            arrived = sorted(seen.get(item, []))
            if not arrived:
                lost[direction].append(item)
                kill = kill_after(self.fed_at[item])
                if kill:
                    kill.lost[direction] += 1
            elif len(arrived) > 1:
                doubled[direction][item] = len(arrived)
                kill = kill_after(arrived[0])
                if kill:
                    kill.doubled[direction] += len(arrived) - 1
        result = CrashSoakResult(self.seed, self.messages, kills,
                                 {k: sorted(v) for k, v in lost.items()}, doubled, elapsed)
        say = result.summary.append
        for n, kill in enumerate(kills, 1):
            say(f"kill {n:2d} at step {kill.step}: lost {kill.lost['discord']} / "
                f"{kill.lost['telegram']}, doubled {kill.doubled['discord']} / "
                f"{kill.doubled['telegram']} (towards Discord / Telegram)")
        files = sum(1 for item in self.direction if not item.startswith(("[TG]", "[DS]")))
        say(f"seed {self.seed}: {self.messages} each way, {len(kills)} kills, "
            f"{files} files, {elapsed:.1f} s; lost {len(lost['discord'])} / "
            f"{len(lost['telegram'])}, doubled "
            f"{sum(n - 1 for n in doubled['discord'].values())} / {result.extra_telegram()} "
            f"(towards Discord / Telegram)")
        for direction in ("discord", "telegram"):
            if doubled[direction]:
                say(f"doubled towards {direction.capitalize()}: "
                    + ", ".join(f"{item!r} x{n}" for item, n in sorted(doubled[direction].items())))
        return result


def check(result: CrashSoakResult) -> list[str]:
    """What the run must not show."""
    problems = []
    if result.lost["discord"] or result.lost["telegram"]:
        problems.append(f"lost: {result.lost['discord'][:10]} {result.lost['telegram'][:10]}")
    if result.doubled["discord"]:
        problems.append(f"doubled towards Discord: {dict(list(result.doubled['discord'].items())[:10])}")
    for n, kill in enumerate(result.kills, 1):
        if kill.doubled["telegram"] > 1:
            problems.append(f"kill {n}: {kill.doubled['telegram']} doubled towards Telegram")
    if result.extra_telegram() > len(result.kills):
        problems.append(f"doubled towards Telegram: {result.doubled['telegram']}")
    return problems


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    common_arguments(parser)
    parser.add_argument("--kills", type=int, default=20, help="SIGKILLs during the run (default 20)")
    parser.add_argument("--media", action="store_true",
                        help="a share of the messages carry files (a photo each towards Discord, "
                             "two files towards Telegram)")
    parser.add_argument("--log-file", type=Path, default=None,
                        help="where to keep the bridges' logs, one after another")
    args, seed = parsed(parser, argv)

    import conftest  # the harness's process handle and default environment

    loop = BackgroundLoop()
    servers = []
    workdir = Path(tempfile.mkdtemp(prefix="velmora-crash-soak-"))
    try:
        telegram, discord, media = start_services(loop, servers)
        fakes = conftest.Fakes(telegram, discord, media, None)
        starts = []

        def start():
            tmpdir = workdir / f"tmpdir{len(starts)}"
            tmpdir.mkdir()
            env = conftest._base_env(fakes, tmpdir, trust_ca=False)
            env.update(STATE_FILE=str(workdir / "state.db"), DELIVERY_RETRY_LIMIT="600")
            bridge = conftest.Bridge([str(Path(args.binary).resolve())], env, tmpdir)
            starts.append(bridge)
            bridge.wait_for_line(RUNNING_LINE, timeout=30)
            return bridge

        soak = CrashSoak(fakes, start, args.messages, args.kills, seed, args.media,
                         say=lambda line: print(line, flush=True))
        result = soak.run()
        soak.bridge.stop()
        if args.log_file is not None:
            args.log_file.write_text(
                "".join(f"--- bridge {n} ---\n{bridge.log}\n" for n, bridge in enumerate(starts)),
                encoding="utf-8")
        problems = check(result)
        for line in result.summary:
            print(line)
        for problem in problems:
            print("PROBLEM: " + problem)
        print(f"result: {'FAIL' if problems else 'PASS'}", flush=True)
        return 1 if problems else 0
    finally:
        for server in reversed(servers):
            server.stop()
        loop.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
