"""METRICS_ADDR: GET /metrics in the Prometheus text format and GET /healthz, on the given
address only."""

from __future__ import annotations

import re
import socket
import time
import urllib.error
import urllib.request

import pytest

from blackbox_helpers import free_port, limited_binary, skip_under_address_sanitizer
from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID

NAMES = [
    "velmora_messages_relayed_total", "velmora_messages_lost_total",
    "velmora_messages_may_have_arrived_total", "velmora_fallbacks_total",
    "velmora_delivery_retries_total", "velmora_rate_limit_wait_seconds_total",
    "velmora_gateway_reconnects_total", "velmora_gateway_resumes_total",
    "velmora_telegram_poll_errors_total", "velmora_cache_messages",
    "velmora_last_poll_timestamp_seconds", "velmora_relays_in_flight",
]
SAMPLE = re.compile(r"^([a-z_]+)(\{[^}]*\})? (\S+)$")


def get(url: str):
    """(status, content type, body) of a GET, whatever the status."""
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status, response.headers.get("Content-Type"), response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode()


def samples(text: str) -> dict:
    out = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match:
            out[match.group(1) + (match.group(2) or "")] = float(match.group(3))
    return out


def wait_health(base: str, status: int, timeout: float = 15):
    deadline = time.monotonic() + timeout
    while True:
        answer = get(base + "/healthz")
        if answer[0] == status or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)  # /healthz is polled, as a monitor would


@pytest.fixture
def metrics_bridge(start_bridge):
    port = free_port()

    def start(**kwargs):
        bridge = start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"}, wait_running=True, **kwargs)
        return bridge, f"http://127.0.0.1:{port}"

    return start


def test_metrics_count_relays_each_way(fakes, metrics_bridge):
    bridge, base = metrics_bridge()
    fakes.discord.gateway.wait_for_identify()
    for i in range(2):
        fakes.telegram.push_message(f"tg {i}")
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    for i in range(3):
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"ds {i}")
    fakes.telegram.wait_for_requests("sendMessage", 3)
    # A refused upload goes as text with links: relayed, and counted as a fallback.
    fakes.telegram.add_file("doc", "documents/a.pdf", b"%PDF-1.4 a")
    fakes.discord.fail_next(413, {"message": "Request entity too large", "code": 40005})
    fakes.telegram.push_message("with file", document="doc")
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 3)
    # A refused text is lost.
    fakes.telegram.reject_chat(TELEGRAM_CHAT_ID, 403, "Forbidden: bot was kicked from the supergroup chat")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "lost")
    bridge.wait_for_line(r"\[Bridge\] failed to send message from carol to Telegram")

    status, content_type, body = get(base + "/metrics")
    assert status == 200
    assert content_type == "text/plain; version=0.0.4; charset=utf-8"
    for name in NAMES:
        assert f"# TYPE {name} " in body, name
    values = samples(body)
    assert values['velmora_messages_relayed_total{direction="telegram_to_discord"}'] == 3
    assert values['velmora_messages_relayed_total{direction="discord_to_telegram"}'] == 3
    assert values['velmora_fallbacks_total{direction="telegram_to_discord"}'] == 1
    assert values['velmora_messages_lost_total{direction="discord_to_telegram"}'] == 1
    assert values['velmora_messages_lost_total{direction="telegram_to_discord"}'] == 0
    assert values["velmora_cache_messages"] == 3
    assert values["velmora_relays_in_flight"] == 0
    assert values["velmora_telegram_poll_errors_total"] == 0
    assert abs(values["velmora_last_poll_timestamp_seconds"] - time.time()) < 120
    for service in ("telegram", "discord"):
        assert f'velmora_delivery_retries_total{{service="{service}"}}' in values


def test_poll_errors_are_counted(fakes, metrics_bridge):
    fakes.telegram.fail_next("getUpdates", 502, "<html>Bad Gateway</html>", count=2)
    bridge, base = metrics_bridge()
    bridge.wait_for_lines(r"\[Telegram\] getUpdates error", 2)
    fakes.telegram.wait_for_request("getUpdates", index=2)
    assert samples(get(base + "/metrics")[2])["velmora_telegram_poll_errors_total"] == 2


def test_healthz_follows_the_gateway_session(fakes, metrics_bridge):
    fakes.discord.gateway.set_refuse(True)
    bridge, base = metrics_bridge()
    status, _, body = get(base + "/healthz")
    assert (status, body) == (503, "the Discord gateway session is not ready\n")

    fakes.discord.gateway.set_refuse(False)
    fakes.discord.gateway.wait_for_identify(timeout=20)
    assert wait_health(base, 200)[1:] == ("text/plain; charset=utf-8", "ok\n")

    fakes.discord.gateway.set_refuse(True)
    fakes.discord.gateway.drop()
    status, _, body = wait_health(base, 503)
    assert (status, body) == (503, "the Discord gateway session is not ready\n")


@pytest.mark.parametrize("path, method, status", [
    ("/index.html", "GET", 404), ("/metrics/x", "GET", 404), ("/metrics", "POST", 405), ("/healthz", "DELETE", 405),
])
def test_other_requests_are_refused(fakes, metrics_bridge, path, method, status):
    _, base = metrics_bridge()
    request = urllib.request.Request(base + path, method=method, data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            got = response.status
    except urllib.error.HTTPError as error:
        got = error.code
    assert got == status


def test_metrics_listen_on_the_given_address_only(fakes, metrics_bridge):
    _, base = metrics_bridge()
    port = int(base.rsplit(":", 1)[1])
    assert get(base + "/healthz")[0] in (200, 503)
    # 127.0.0.2 is loopback too, but not the address asked for.
    with socket.socket() as s:
        s.settimeout(2)
        assert s.connect_ex(("127.0.0.2", port)) != 0


def test_taken_port_ends_start_up(fakes, start_bridge):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        bridge = start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"})
        assert bridge.wait_exit() == 1
    bridge.wait_for_line(rf"Ошибка конфигурации: METRICS_ADDR: cannot listen on 127\.0\.0\.1:{port}: ")
    assert fakes.telegram.calls("getUpdates") == []


def test_idle_scrapers_cannot_starve_the_relays(fakes, start_bridge, tmp_path):
    skip_under_address_sanitizer("its runtime needs descriptors of its own")
    # Far more idle keep-alive connections than the descriptor limit allows.
    launcher = limited_binary(tmp_path, RLIMIT_NOFILE=(300, 300))
    port = free_port()
    bridge = start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"}, binary=launcher, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    idle = []
    try:
        for _ in range(600):
            s = socket.socket()
            s.settimeout(2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                idle.append(s)
            else:
                s.close()
        assert len(idle) > 300  # the listener's backlog holds the rest

        for i in range(20):
            fakes.telegram.push_message(f"while scraped {i}")
        posts = fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 20, timeout=40)
        assert sorted(p.content for p in posts) == sorted(
            f"[TG] Alice alice: while scraped {i}" for i in range(20))
        url = fakes.media.add("/attachments/1/2/cat.png", b"\x89PNG\r\n\x1a\n cat", content_type="image/png")
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "a cat", attachments=[url])
        photo = fakes.telegram.wait_for_requests("sendPhoto", 1, timeout=20)[0]
        assert [f.filename for f in photo.files] == ["cat.png"]
    finally:
        for s in idle:
            s.close()
    # The listener serves again once the scrapers are gone, and the failures were not logged
    # over and over.
    deadline = time.monotonic() + 20
    while get(f"http://127.0.0.1:{port}/healthz")[0] != 200 and time.monotonic() < deadline:
        time.sleep(0.2)  # polled, as a monitor would
    assert get(f"http://127.0.0.1:{port}/healthz")[0] == 200
    assert bridge.count(r"\[Metrics\] accepting a connection failed") <= 2
    assert bridge.count(r"cannot open a socket|Too many open files") <= 2
    assert bridge.returncode is None


def _hold(port: int, count: int, first: bytes) -> list:
    """count connections that each sent `first` and read what came back at once."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(first)
        held.append(s)
    return held


@pytest.mark.parametrize("first", [
    # Each keeps its connection open and would ask again before the idle limit.
    b"GET /healthz HTTP/1.1\r\nHost: monitor\r\n\r\n",
    # Each sends a head a line at a time, never finishing it.
    b"GET /healthz HTTP/1.1\r\nHost: slow\r\n",
], ids=["keep-alive", "slow-head"])
def test_clients_holding_every_connection_do_not_lock_out_healthz(fakes, metrics_bridge, first):
    bridge, base = metrics_bridge()
    port = int(base.rsplit(":", 1)[1])
    held = _hold(port, 64, first)
    try:
        for s in held[:8]:
            s.sendall(b"X-Still: here\r\n" if first.endswith(b"slow\r\n") else first)
        # A fresh request is answered, not kept waiting until theirs time out.
        assert get(base + "/healthz")[0] == 200
        assert get(base + "/metrics")[0] == 200
    finally:
        for s in held:
            s.close()
    assert bridge.returncode is None


def test_a_keep_alive_connection_serves_a_bounded_number_of_requests(fakes, metrics_bridge):
    bridge, base = metrics_bridge()
    port = int(base.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: monitor\r\n\r\n" * 150)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    answers = received.split(b"HTTP/1.1 200 OK\r\n")[1:]
    # The last answer says the connection ends, and it does: the rest are not answered.
    assert len(answers) == 100
    assert all(b"Connection: close" not in a for a in answers[:-1])
    assert b"Connection: close\r\n" in answers[-1]
