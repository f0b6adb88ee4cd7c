"""The status page at / on METRICS_ADDR and its JSON twin /status.json: the services, the
outboxes, the last failures (names and ids only) and the relays per minute."""

from __future__ import annotations

import json
import re
import socket
import time

import pytest

from blackbox_helpers import free_port
from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID, TELEGRAM_TOKEN
from test_metrics import get

DESTINATIONS = ["main_channel", "reaction_channel", "telegram_chat"]


@pytest.fixture
def status_bridge(start_bridge, fakes, tmp_path, request):
    """A bridge with METRICS_ADDR; with a state file when the test is parametrized with state."""
    port = free_port()
    env = {"METRICS_ADDR": f"127.0.0.1:{port}"}
    if getattr(request, "param", None) == "state":
        env["STATE_FILE"] = tmp_path / "state.db"
    bridge = start_bridge(env, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    return bridge, f"http://127.0.0.1:{port}"


def status_of(base: str) -> dict:
    status, content_type, body = get(base + "/status.json")
    assert (status, content_type) == (200, "application/json")
    return json.loads(body)


def wait_status(base: str, ready, timeout: float = 10) -> dict:
    """The status once `ready(status)` holds: the log line of an outcome comes before its count."""
    deadline = time.monotonic() + timeout
    while True:
        status = status_of(base)
        if ready(status) or time.monotonic() > deadline:
            return status
        time.sleep(0.05)  # polled, as a reader would reload


def settled(status: dict) -> bool:
    """Whether relay_both_ways_and_lose_one's outcomes are all counted."""
    counts = [(o["delivered_last_hour"], o["lost_last_hour"]) for o in status["outboxes"]]
    return sum(d for d, _ in counts) >= 5 and sum(lost for _, lost in counts) >= 1


def relay_both_ways_and_lose_one(fakes, bridge):
    for i in range(2):
        fakes.telegram.push_message(f"tg words {i}")
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 2)
    for i in range(3):
        fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, f"ds words {i}")
    fakes.telegram.wait_for_requests("sendMessage", 3)
    fakes.telegram.reject_chat(TELEGRAM_CHAT_ID, 403, "Forbidden: bot was kicked from the supergroup chat")
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "never shown secret words", username="dave")
    bridge.wait_for_line(r"\[Bridge\] failed to send message from dave to Telegram")


# With a state file the outboxes' backlog is read from it.
@pytest.mark.parametrize("status_bridge", ["memory", "state"], indirect=True)
def test_status_shows_services_outboxes_failures_and_minutes(fakes, status_bridge):
    bridge, base = status_bridge
    relay_both_ways_and_lose_one(fakes, bridge)

    status = wait_status(base, settled)
    assert status["healthy"] is True
    assert status["version"]
    assert status["uptime_seconds"] > 0
    assert status["telegram"]["errors_in_a_row"] == 0
    assert status["telegram"]["last_poll_age_seconds"] is not None
    assert status["discord"]["connected"] is True
    assert status["discord"]["session_age_seconds"] >= 0

    outboxes = {o["destination"]: o for o in status["outboxes"]}
    assert sorted(outboxes) == DESTINATIONS
    assert (outboxes["main_channel"]["delivered_last_hour"], outboxes["main_channel"]["lost_last_hour"]) == (2, 0)
    assert (outboxes["telegram_chat"]["delivered_last_hour"], outboxes["telegram_chat"]["lost_last_hour"]) == (3, 1)
    assert all(o["waiting"] == 0 and o["oldest_age_seconds"] == 0 for o in outboxes.values())

    [loss] = status["failures"]
    assert (loss["destination"], loss["kind"]) == ("telegram_chat", "lost")
    assert "dave" in loss["what"]
    assert "Forbidden: bot was kicked from the supergroup chat" in loss["reason"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", loss["time"])

    minutes = status["per_minute"]
    for direction, delivered, lost in (("telegram_to_discord", 2, 0), ("discord_to_telegram", 3, 1)):
        series = minutes[direction]
        assert len(series["delivered"]) == len(series["lost"]) == 24 * 60
        assert (sum(series["delivered"]), sum(series["lost"])) == (delivered, lost)
        # The traffic is in the last minutes, not spread over the day.
        assert sum(series["delivered"][-2:]) == delivered

    # The page carries the same, and no message text.
    code, content_type, page = get(base + "/")
    assert (code, content_type) == (200, "text/html; charset=utf-8")
    for body in (page, get(base + "/status.json")[2]):
        assert "words" not in body
        assert TELEGRAM_TOKEN not in body
    for destination in DESTINATIONS:
        assert f'data-label="Destination">{destination}</td>' in page
    assert "Forbidden: bot was kicked from the supergroup chat" in page
    assert "Telegram polling" in page and "Discord gateway" in page
    assert len(re.findall(r'<line class="d"', page)) >= 2  # a bar each way
    assert len(re.findall(r'<line class="l"', page)) == 1
    assert not re.search(r"<script|https?://(?!www\.w3\.org/2000/svg)", page)


def test_status_names_fallbacks_and_follows_the_gateway(fakes, status_bridge):
    bridge, base = status_bridge
    fakes.telegram.add_file("doc", "documents/a.pdf", b"%PDF-1.4 a")
    fakes.discord.fail_next(413, {"message": "Request entity too large", "code": 40005})
    fakes.telegram.push_message("with file", document="doc")
    fakes.discord.wait_for_messages(DISCORD_CHANNEL_ID, 1)
    [fallback] = wait_status(base, lambda s: s["failures"])["failures"]
    assert (fallback["destination"], fallback["kind"]) == ("main_channel", "fallback")
    assert "Alice" in fallback["what"] and "413" in fallback["reason"]

    fakes.discord.gateway.set_refuse(True)
    fakes.discord.gateway.drop()
    status = wait_status(base, lambda s: not s["discord"]["connected"], timeout=15)
    assert status["discord"]["connected"] is False
    assert status["discord"]["session_age_seconds"] is None
    assert status["healthy"] is False
    assert "Not healthy: the Discord gateway session is not ready" in get(base + "/")[2]


def read_answers(sock: socket.socket, count: int) -> list[tuple[str, bytes]]:
    """(status line, body) of `count` answers read from a kept-alive connection."""
    data = b""
    answers = []
    while len(answers) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode()
            length = int(re.search(r"(?im)^content-length: (\d+)", head).group(1))
            if len(data) >= head_end + 4 + length:
                answers.append((head.split("\r\n")[0], data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        assert chunk, "closed early"
        data += chunk
    return answers


def test_status_is_served_like_the_metrics(fakes, status_bridge):
    _, base = status_bridge
    port = int(base.rsplit(":", 1)[1])
    # Pipelined on one kept-alive connection, a HEAD answered without its body.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /status.json?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        answers = read_answers(s, 3)
        assert [a[0] for a in answers] == ["HTTP/1.1 200 OK"] * 3
        assert answers[0][1].startswith(b"<!DOCTYPE html>")
        json.loads(answers[1][1])
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = b""
        while chunk := s.recv(65536):
            head += chunk
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n")
    for path, method, expected in (("/", "POST", 405), ("/status.json", "DELETE", 405), ("/status", "GET", 404)):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            assert s.recv(100).startswith(f"HTTP/1.1 {expected} ".encode()), (path, method)
