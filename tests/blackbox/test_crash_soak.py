"""The crash soak: messages each way while the bridge is killed with SIGKILL at random moments
and started again on the same state file. Nothing may be lost, nothing doubled towards Discord
(the nonces), and towards Telegram at most one message per kill (the send in flight: the Bot API
has no idempotency key).

The short run is part of the suite; VELMORA_CRASH_SOAK_MESSAGES and VELMORA_CRASH_SOAK_KILLS
make it the full one (5,000 each way, 20 kills). VELMORA_CRASH_SOAK_SEED repeats a run."""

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


@pytest.mark.long
def test_crash_soak(fakes, start_bridge, tmp_path):
    messages = int(os.environ.get("VELMORA_CRASH_SOAK_MESSAGES") or 300)
    kills = int(os.environ.get("VELMORA_CRASH_SOAK_KILLS") or 5)
    seed = int(os.environ.get("VELMORA_CRASH_SOAK_SEED") or random.SystemRandom().randrange(1, 2**31))
    rng = random.Random(seed)
    env = {"STATE_FILE": tmp_path / "state.db", "DELIVERY_RETRY_LIMIT": "600"}
    # The channel's allowance out of the way (as in the benchmark): the soak is about crashes.
    fakes.discord.set_rate_limit(DISCORD_CHANNEL_ID, 10**9, 1.0)
    bridge = start_bridge(env, wait_running=True, check_tmpdir=False)
    fakes.discord.gateway.wait_for_identify()

    chunk = 10
    steps = messages // chunk
    kill_at = sorted(rng.sample(range(1, steps), kills))
    started = time.monotonic()
    for step in range(steps):
        first = step * chunk
        fakes.telegram.push_updates(
            [make_message_update(f"tg {i}") for i in range(first, first + chunk)])
        fakes.discord.gateway.dispatch_many(
            "MESSAGE_CREATE",
            [make_message_create(DISCORD_CHANNEL_ID, f"ds {i}") for i in range(first, first + chunk)])
        while kill_at and kill_at[0] == step:
            kill_at.pop(0)
            # A random moment within the relaying of what was just sent.
            time.sleep(rng.uniform(0, 0.05))
            bridge.proc.kill()
            bridge.wait_exit()
            bridge = start_bridge(env, wait_running=True, check_tmpdir=False)
        time.sleep(0.01)

    want_discord = {TG_HEAD + f"tg {i}" for i in range(messages)}
    want_telegram = {DS_HEAD + f"ds {i}" for i in range(messages)}

    def delivered():
        to_discord = collections.Counter(m.content for m in fakes.discord.created(DISCORD_CHANNEL_ID))
        to_telegram = collections.Counter(
            r.fields.get("text") for r in fakes.telegram.calls("sendMessage") if r.status == 200)
        return to_discord, to_telegram

    deadline = time.monotonic() + 60 + messages / 50
    while True:
        to_discord, to_telegram = delivered()
        if (want_discord <= to_discord.keys() and want_telegram <= to_telegram.keys()) \
                or time.monotonic() > deadline:
            break
        time.sleep(0.2)  # waiting for the fakes to have received everything
    elapsed = time.monotonic() - started

    lost_discord = sorted(want_discord - to_discord.keys())
    lost_telegram = sorted(want_telegram - to_telegram.keys())
    doubled_discord = {k: n for k, n in to_discord.items() if n > 1}
    doubled_telegram = {k: n for k, n in to_telegram.items() if n > 1}
    report = (f"seed {seed}: {messages} each way, {kills} kills, {elapsed:.1f} s; lost "
              f"{len(lost_discord)} / {len(lost_telegram)}, doubled {sum(n - 1 for n in doubled_discord.values())}"
              f" / {sum(n - 1 for n in doubled_telegram.values())} (towards Discord / Telegram)")
    print(report)
    if os.environ.get("VELMORA_CRASH_SOAK_LOG"):
        with open(os.environ["VELMORA_CRASH_SOAK_LOG"], "w") as out:
            out.write(bridge.log)
    assert not lost_discord and not lost_telegram, f"{report}\n{lost_discord[:10]} {lost_telegram[:10]}"
    assert not doubled_discord, f"{report}\n{doubled_discord}"
    assert sum(n - 1 for n in doubled_telegram.values()) <= kills, f"{report}\n{doubled_telegram}"
    # Nothing but the bridge's own posts came back from Discord.
    assert not [k for k in to_telegram if not k.startswith(DS_HEAD)]
