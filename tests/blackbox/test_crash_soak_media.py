"""The crash soak with files: every 5th Telegram message a photo towards Discord, every 5th
Discord message two files towards Telegram, while the bridge is killed with SIGKILL at random
moments and started again on the same state file. Nothing may be lost, nothing doubled towards
Discord, and towards Telegram at most one piece per kill (the one in flight): the files of a
message already accepted are not uploaded again.

VELMORA_CRASH_SOAK_MEDIA_MESSAGES and VELMORA_CRASH_SOAK_MEDIA_KILLS make it longer (for
example 500 and 25); VELMORA_CRASH_SOAK_SEED repeats a run."""

from __future__ import annotations

import collections
import os
import random
import time

import pytest

from fakes import DISCORD_CHANNEL_ID
from fakes.discord import make_message_create
from fakes.telegram import make_message_update

TG_HEAD = "[TG] Alice alice: "
DS_HEAD = "[DS] carol: "
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02" + bytes(range(200))
UPLOADS = {"sendphoto", "senddocument", "sendvideo"}


@pytest.mark.long
def test_crash_soak_with_files(fakes, start_bridge, tmp_path):
    messages = int(os.environ.get("VELMORA_CRASH_SOAK_MEDIA_MESSAGES") or 100)
    kills = int(os.environ.get("VELMORA_CRASH_SOAK_MEDIA_KILLS") or 5)
    seed = int(os.environ.get("VELMORA_CRASH_SOAK_SEED") or random.SystemRandom().randrange(1, 2**31))
    rng = random.Random(seed)
    env = {"STATE_FILE": tmp_path / "state.db", "DELIVERY_RETRY_LIMIT": "600"}
    fakes.discord.set_rate_limit(DISCORD_CHANNEL_ID, 10**9, 1.0)
    bridge = start_bridge(env, wait_running=True, check_tmpdir=False)
    fakes.discord.gateway.wait_for_identify()

    def telegram_update(i):
        if i % 5:
            return make_message_update(f"tg {i}")
        fakes.telegram.add_file(f"photo{i}", f"photos/p{i}.png", PNG, content_type="image/png")
        return make_message_update(photo=[f"photo{i}"])  # a caption is not relayed

    def discord_event(i):
        if i % 5:
            return make_message_create(DISCORD_CHANNEL_ID, f"ds {i}")
        urls = [fakes.media.add(f"/att/{i}/ds{i}-{side}.png", PNG, content_type="image/png")
                for side in "ab"]
        return make_message_create(DISCORD_CHANNEL_ID, f"ds {i}", attachments=urls)

    chunk = 10
    steps = messages // chunk
    kill_at = sorted(rng.sample(range(1, steps), kills))
    for step in range(steps):
        first = step * chunk
        fakes.telegram.push_updates([telegram_update(i) for i in range(first, first + chunk)])
        fakes.discord.gateway.dispatch_many(
            "MESSAGE_CREATE", [discord_event(i) for i in range(first, first + chunk)])
        while kill_at and kill_at[0] == step:
            kill_at.pop(0)
            time.sleep(rng.uniform(0, 0.1))  # a random moment within the relaying
            bridge.proc.kill()
            bridge.wait_exit()
            bridge = start_bridge(env, wait_running=True, check_tmpdir=False)
        time.sleep(0.01)

    # Towards Discord each post by its text, or a photo's by its file's name.
    want_discord = {TG_HEAD + f"tg {i}" for i in range(messages) if i % 5}
    want_discord |= {f"p{i}.png" for i in range(0, messages, 5)}
    # Towards Telegram each piece by what it carries: a text, or a file by its name.
    want_telegram = {DS_HEAD + f"ds {i}" for i in range(messages) if i % 5}
    want_telegram |= {f"ds{i}-{side}.png" for i in range(0, messages, 5) for side in "ab"}

    def delivered():
        to_discord = collections.Counter(m.files[0].filename if m.files else m.content
                                         for m in fakes.discord.created(DISCORD_CHANNEL_ID))
        to_telegram = collections.Counter()
        for r in fakes.telegram.requests.items():
            method = r.extra["api_method"].lower()
            if r.status != 200:
                continue
            if method == "sendmessage":
                to_telegram[r.fields.get("text")] += 1
            elif method in UPLOADS:
                to_telegram[r.files[0].filename] += 1
        return to_discord, to_telegram

    deadline = time.monotonic() + 60 + messages / 20
    while True:
        to_discord, to_telegram = delivered()
        if (want_discord <= to_discord.keys() and want_telegram <= to_telegram.keys()) \
                or time.monotonic() > deadline:
            break
        time.sleep(0.2)  # waiting for the fakes to have received everything

    lost = sorted(want_discord - to_discord.keys()) + sorted(want_telegram - to_telegram.keys())
    doubled_discord = {k: n for k, n in to_discord.items() if n > 1}
    doubled_telegram = {k: n for k, n in to_telegram.items() if n > 1}
    report = (f"seed {seed}: {messages} each way, {kills} kills; lost {len(lost)}, doubled "
              f"{sum(n - 1 for n in doubled_discord.values())} / "
              f"{sum(n - 1 for n in doubled_telegram.values())} (towards Discord / Telegram)")
    print(report)
    assert not lost, f"{report}\n{lost[:10]}"
    assert not doubled_discord, f"{report}\n{doubled_discord}"
    assert sum(n - 1 for n in doubled_telegram.values()) <= kills, f"{report}\n{doubled_telegram}"
