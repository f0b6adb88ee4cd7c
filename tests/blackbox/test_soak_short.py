"""A short soak: 150 messages each way through the bridge under the soak's whole fault mix.

The full run is scripts/soak (5,000 each way); this one keeps the same faults and the same
end conditions: every message delivered once or its loss logged, resumes without repeats, no
temporary file left, descriptors and threads back where they started, no token leaked.
VELMORA_SOAK_SEED repeats a run; the seed is in every failure message.
"""

from __future__ import annotations

import pytest

import os
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "soak"))

import soak  # noqa: E402


@pytest.mark.long
def test_soak_short(fakes, start_bridge):
    seed = int(os.environ.get("VELMORA_SOAK_SEED") or random.SystemRandom().randrange(1, 2**31))
    progress: list[str] = []
    run = soak.Soak(fakes.telegram, fakes.discord, fakes.media, messages=150, seed=seed, chunk=5,
                    window=30, quiet=3.0, rss_limit_mib=256, say=progress.append)
    result = run.run(lambda env: start_bridge(extra_env=env),
                     soak.service_ports(fakes.telegram, fakes.discord, fakes.media),
                     settle_timeout=30)
    report = "\n".join(progress + result.report)
    print(report)
    figures = result.figures
    assert figures["sent"] == 300, report
    assert figures["unexplained"] == 0, f"seed {seed}: messages lost without a log line\n{report}"
    assert figures["duplicates"] == 0, f"seed {seed}: messages delivered twice\n{report}"
    assert figures["explained"] + figures["delivered"] == figures["sent"], report
    assert result.problems == [], f"seed {seed}:\n  " + "\n  ".join(result.problems) + "\n" + report
