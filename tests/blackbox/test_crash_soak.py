"""The crash soak (tests/soak/crash_soak.py): messages each way while the bridge is killed with
SIGKILL at random moments and started again on the same state file. Nothing may be lost, nothing
doubled towards Discord (the nonces), and towards Telegram at most one message per kill (the
send in flight: the Bot API has no idempotency key).

The short run is part of the suite; VELMORA_CRASH_SOAK_MESSAGES, VELMORA_CRASH_SOAK_KILLS and
VELMORA_CRASH_SOAK_MEDIA=1 make it a longer one (the tool itself runs the full one).
VELMORA_CRASH_SOAK_SEED repeats a run."""

from __future__ import annotations

import os
import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "soak"))

import crash_soak  # noqa: E402


@pytest.mark.long
def test_crash_soak(fakes, start_bridge, tmp_path):
    messages = int(os.environ.get("VELMORA_CRASH_SOAK_MESSAGES") or 300)
    kills = int(os.environ.get("VELMORA_CRASH_SOAK_KILLS") or 5)
    seed = int(os.environ.get("VELMORA_CRASH_SOAK_SEED") or random.SystemRandom().randrange(1, 2**31))
    media = os.environ.get("VELMORA_CRASH_SOAK_MEDIA") == "1"
    env = {"STATE_FILE": tmp_path / "state.db", "DELIVERY_RETRY_LIMIT": "600"}
    soak = crash_soak.CrashSoak(
        fakes, lambda: start_bridge(env, wait_running=True, check_tmpdir=False), messages, kills,
        seed, media)
    result = soak.run()
    print("\n".join(result.summary))
    if os.environ.get("VELMORA_CRASH_SOAK_LOG"):
        with open(os.environ["VELMORA_CRASH_SOAK_LOG"], "w") as out:
            out.write(soak.bridge.log)
    problems = crash_soak.check(result)
    assert not problems, "\n".join(result.summary + problems)
    # Nothing but the bridge's own posts came back from Discord.
    assert not [text for text in soak.arrivals() if text.startswith("[DS] ") and
                not text.startswith(crash_soak.DS_HEAD)]
