"""/healthz and the figures a monitor reads beside it: polling that works again is said in the
log, and /metrics carries the build and the standard process figures."""

from __future__ import annotations

import os
import re
import subprocess
import time

from blackbox_helpers import free_port, http_get


def test_polling_that_works_again_is_logged_and_a_held_poll_is_healthy(fakes, start_bridge):
    fakes.telegram.fail_next("getUpdates", 502, "<html>Bad Gateway</html>", count=3)
    port = free_port()
    bridge = start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"}, wait_running=True)
    # The fourth poll is held by the server, which is a working Telegram again.
    fakes.telegram.wait_for_request("getUpdates", index=3, timeout=20)
    fakes.discord.gateway.wait_for_identify()
    deadline = time.monotonic() + 10
    while http_get(f"http://127.0.0.1:{port}/healthz")[0] != 200 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert http_get(f"http://127.0.0.1:{port}/healthz") == (200, "ok\n")
    fakes.telegram.push_message("back")
    bridge.wait_for_line(r"\[Telegram\] getUpdates works again after 3 errors$")
    fakes.telegram.wait_for_request("getUpdates", index=4)
    assert bridge.count(r"getUpdates works again") == 1


def test_metrics_carry_the_build_and_the_process_figures(fakes, start_bridge):
    port = free_port()
    bridge = start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"}, wait_running=True)
    status, text = http_get(f"http://127.0.0.1:{port}/metrics")
    assert status == 200
    [info] = re.findall(r'^velmora_build_info\{version="([^"]+)",commit="([^"]*)"\} 1$', text, re.M)
    version = subprocess.run([os.environ["VELMORA_BINARY"], "--version"], capture_output=True,
                             text=True, check=True).stdout
    assert version.startswith(f"velmora {info[0]}")
    figures = dict(re.findall(r"^(process_[a-z_]+) (\S+)$", text, re.M))
    for name in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                 "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                 "process_start_time_seconds"):
        assert name in figures, text
    assert float(figures["process_resident_memory_bytes"]) > 1_000_000
    assert abs(float(figures["process_start_time_seconds"]) - time.time()) < 600
    assert float(figures["process_open_fds"]) >= 3
    assert bridge.returncode is None

