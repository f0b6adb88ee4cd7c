"""The Discord gateway session as the bridge holds it: Identify, heartbeats, resuming after lost
connections and reconnect requests, final close codes, an unreachable gateway at start-up, TLS
and proxies (HTTP CONNECT and SOCKS5).  Each scenario ends with a message posted in Discord
reaching Telegram."""

from __future__ import annotations

import asyncio
import collections
import json
import re
import time
import urllib.error
import urllib.request

import pytest

from blackbox_helpers import free_port

from fakes import (
    DISCORD_CHANNEL_ID,
    DISCORD_TOKEN,
    TELEGRAM_TOKEN,
    EventLog,
    FakeDiscord,
    make_message_create,
)
from fakes.socks import CONNECTION_REFUSED, NOT_ALLOWED, FakeSocks5, LoopbackStreamServer, pipe

RUNNING_LINE = "Velmora запущен и работает"
RESUMED_LINE = "[Discord] gateway session resumed"
RECONNECT_DELAY = re.compile(r"\[Discord\] reconnecting to the gateway in (\d+(?:\.\d)?) s$")
RECONNECT_NOW = re.escape("[Discord] reconnecting to the gateway now")


def relay(fakes, text: str, gateway=None, timeout: float = 15):
    """Posts `text` as carol in the bridged channel and waits until Telegram got it."""
    (gateway or fakes.discord.gateway).dispatch_message(DISCORD_CHANNEL_ID, text)
    request = fakes.telegram.wait_for_answered(
        "sendMessage", timeout, where=lambda r: r.fields.get("text") == f"[DS] carol: {text}"
    )
    assert request.status == 200
    return request


def health(port: int, unless: int = 0) -> tuple[int, str]:
    """GET /healthz; with `unless`, asks again for a few seconds while it answers that status."""
    deadline = time.monotonic() + 5
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=5) as answer:
                status, body = answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            status, body = error.code, error.read().decode()
        if status != unless or time.monotonic() > deadline:
            return status, body
        time.sleep(0.1)


def relayed_texts(fakes) -> list[str]:
    return [r.fields.get("text") for r in fakes.telegram.calls("sendMessage")]


def dispatch_seq(gateway, content: str) -> int:
    """The sequence number the fake gave the MESSAGE_CREATE carrying `content`."""
    sent = gateway.sent.wait_one(lambda s: s.t == "MESSAGE_CREATE" and s.d.get("content") == content)
    return sent.seq


def session_id(gateway) -> str:
    return gateway.sent.wait_one(lambda s: s.t == "READY").d["session_id"]


def quiet_for_a_moment(seconds: float = 2) -> None:
    # Showing that something does NOT happen needs a pause; a reconnect would come at once.
    time.sleep(seconds)


# ---- identify and heartbeats ---------------------------------------------------------------------


def test_identify_and_heartbeat_on_request(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(60000)  # no periodic heartbeat gets in the way
    start_bridge(wait_running=True)

    identify = gateway.wait_for_identify()
    assert identify.problems == []
    assert identify.d["token"] == "Bot " + DISCORD_TOKEN
    [connection] = gateway.wait_for_connections(1)
    assert connection.query.get("v") == "9" and connection.query.get("encoding") == "json"

    relay(fakes, "hi")
    seq = dispatch_seq(gateway, "hi")
    before = len(gateway.heartbeats)
    gateway.request_heartbeat()
    answer = gateway.wait_for_heartbeats(before + 1, timeout=3)[-1]
    assert answer.d == seq


def test_periodic_heartbeats_carry_the_last_sequence(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(1000)  # the shortest interval the bridge accepts
    start_bridge(wait_running=True)

    relay(fakes, "counted")
    seq = dispatch_seq(gateway, "counted")
    gateway.wait_for_heartbeats(3, where=lambda h: h.d == seq)
    values = [h.d for h in gateway.heartbeats.items()]
    # Never ahead of what was received, and never going back.
    numbers = [v for v in values if v is not None]
    assert numbers == sorted(numbers) and max(numbers) == seq, values
    assert values.index(numbers[0]) == values.count(None), values
    assert len(gateway.connections) == 1


# ---- lost connections and resuming ---------------------------------------------------------------


def test_dropped_connection_is_resumed_and_the_missed_message_replayed(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")
    seq = dispatch_seq(gateway, "before")
    sid = session_id(gateway)

    # Refusing for a moment keeps the bridge away while a message is posted.
    gateway.set_refuse(True)
    gateway.drop()
    gateway.wait_for_disconnects(1)
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "while away")
    bridge.wait_for_line(r"\[Discord\] gateway connection (closed|failed): ")
    bridge.wait_for_line(r"\[Discord\] gateway connection failed: ", timeout=10)
    gateway.set_refuse(False)

    resume = gateway.wait_for_resume(timeout=15)
    assert resume.d["session_id"] == sid and resume.d["seq"] == seq
    assert resume.d["token"] == "Bot " + DISCORD_TOKEN
    relayed = fakes.telegram.wait_for_request(
        "sendMessage", where=lambda r: r.fields.get("text") == "[DS] carol: while away"
    )
    assert relayed is not None
    replay = gateway.sent.wait_one(lambda s: s.t == "MESSAGE_CREATE" and s.d.get("content") == "while away")
    assert replay.connection == resume.connection  # it came with the resume, not live
    bridge.wait_for_line(re.escape(RESUMED_LINE))
    relay(fakes, "after")

    expected = [f"[DS] carol: {t}" for t in ("before", "while away", "after")]
    assert sorted(relayed_texts(fakes)) == sorted(expected)
    assert len(gateway.identifies) == 1


def test_sequence_going_backwards_doubles_nothing(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(60000)  # no heartbeat in the way of the frames below
    bridge = start_bridge(wait_running=True)
    gateway.wait_for_identify()
    texts = [f"numbered {i}" for i in range(10)]
    gateway.dispatch_many("MESSAGE_CREATE", [make_message_create(DISCORD_CHANNEL_ID, t) for t in texts])
    fakes.telegram.wait_for_requests("sendMessage", 10)
    top = dispatch_seq(gateway, texts[-1])

    # One event with a number below the others (a server's slip), then one that repeats a
    # message already relayed under a number of its own.
    earlier = gateway.sent.wait_one(lambda s: s.t == "MESSAGE_CREATE" and s.d.get("content") == texts[4])
    backwards = make_message_create(DISCORD_CHANNEL_ID, "numbered low")
    gateway.send_raw(json.dumps({"op": 0, "t": "MESSAGE_CREATE", "s": 3, "d": backwards}))
    gateway.send_raw(json.dumps({"op": 0, "t": "MESSAGE_CREATE", "s": top, "d": earlier.d}))
    fakes.telegram.wait_for_requests("sendMessage", 11)
    bridge.wait_for_line(re.escape(f"[Discord] message {earlier.d['id']} delivered again by the gateway; skipped"))

    gateway.drop()
    resume = gateway.wait_for_resume(timeout=15)
    assert resume.d["seq"] == top
    bridge.wait_for_line(re.escape(RESUMED_LINE))
    relay(fakes, "after the resume")
    sent = collections.Counter(relayed_texts(fakes))
    assert sent == collections.Counter([f"[DS] carol: {t}" for t in texts + ["numbered low", "after the resume"]])


def test_replayed_messages_are_relayed_once(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(60000)
    bridge = start_bridge(wait_running=True)
    relay(fakes, "first")
    relay(fakes, "second")
    # The server replays from an older point than the client asked for: both again.
    old = [s for s in gateway.sent.items() if s.t == "MESSAGE_CREATE"]
    for s in old:
        gateway.send_raw(json.dumps({"op": 0, "t": "MESSAGE_CREATE", "s": s.seq, "d": s.d}))
    bridge.wait_for_lines(r"\[Discord\] message \d+ delivered again by the gateway; skipped", 2)
    relay(fakes, "third")
    assert relayed_texts(fakes) == ["[DS] carol: first", "[DS] carol: second", "[DS] carol: third"]


def test_reconnect_request_is_followed_by_a_resume(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")
    sid = session_id(gateway)

    gateway.send_reconnect()
    resume = gateway.wait_for_resume()
    assert resume.d["session_id"] == sid and resume.d["seq"] == dispatch_seq(gateway, "before")
    bridge.wait_for_line(re.escape(RESUMED_LINE))
    assert len(gateway.wait_for_connections(2)) == 2
    relay(fakes, "after the reconnect")
    assert len(gateway.identifies) == 1


@pytest.mark.long
def test_an_unacknowledged_heartbeat_ends_the_connection_and_the_health(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_heartbeat_interval(1000)  # the shortest interval the bridge accepts
    port = free_port()
    start_bridge({"METRICS_ADDR": f"127.0.0.1:{port}"}, wait_running=True)
    relay(fakes, "before")
    assert health(port, unless=503)[0] == 200

    # A silent drop: nothing comes back, and a new connection gets nowhere either.
    gateway.set_refuse(True)
    gateway.withhold_acks(True)
    since = time.monotonic()
    [dropped] = gateway.wait_for_disconnects(1, timeout=15)
    assert dropped.index == 0 and dropped.server_close_code is None  # the bridge gave up on it
    unanswered = [h for h in gateway.heartbeats.items() if h.connection == 0 and h.time >= since]
    # The heartbeat after the unanswered one is not sent: the connection ends instead.
    assert len(unanswered) <= 2, unanswered
    status, body = health(port, unless=200)
    assert status == 503 and "gateway" in body, body

    gateway.withhold_acks(False)
    gateway.set_refuse(False)
    gateway.wait_for_resume(timeout=20)
    relay(fakes, "after")


@pytest.mark.parametrize("resumable", [False, True], ids=["not-resumable", "resumable"])
def test_invalid_session(fakes, start_bridge, resumable):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")

    gateway.send_invalid_session(resumable)
    if resumable:
        resume = gateway.wait_for_resume(timeout=15)
        assert resume.d["session_id"] == session_id(gateway)
        bridge.wait_for_line(re.escape(RESUMED_LINE))
    else:
        # Discord asks for a pause of one to five seconds before identifying again.
        identify = gateway.wait_for_identify(timeout=15, index=1)
        assert identify.problems == []
        assert len(gateway.resumes) == 0
    relay(fakes, "after")
    assert len(gateway.identifies) == (1 if resumable else 2)


def test_compressed_payloads(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_compress(True)
    start_bridge(wait_running=True)

    assert gateway.wait_for_identify().problems == []
    relay(fakes, "squeezed")
    relay(fakes, "squeezed again")
    assert len(gateway.connections) == 1


# ---- close codes -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, reason, meaning",
    [(4004, "Authentication failed.", "authentication failed"), (4014, "Disallowed intent(s).", r"[^)]+")],
    ids=["4004", "4014"],
)
def test_final_close_code_stops_the_session(fakes, start_bridge, code, reason, meaning):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")

    gateway.close(code, reason)
    bridge.wait_for_line(
        rf"\[Discord\] gateway closed with code {code} \({meaning}\): .*; not reconnecting$"
    )
    # No restart can help either: the process stops cleanly and says so by its status (77).
    assert bridge.wait_exit(timeout=20) == 77
    assert len(gateway.connections) == 1
    assert bridge.count(r"\[Discord\] reconnecting to the gateway") == 0


def test_resumable_close_code_reconnects(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before")

    gateway.close(4000, "Unknown error.")
    bridge.wait_for_line(r"\[Discord\] gateway connection closed: ")
    gateway.wait_for_resume()
    bridge.wait_for_line(re.escape(RESUMED_LINE))
    relay(fakes, "after")
    assert len(gateway.identifies) == 1


def test_a_lost_session_is_resumed_at_once_after_earlier_failures(fakes, start_bridge):
    gateway = fakes.discord.gateway
    gateway.set_refuse(True)
    bridge = start_bridge(wait_running=True)
    bridge.wait_for_lines(RECONNECT_DELAY, 3, timeout=15)  # the back-off has grown
    gateway.set_refuse(False)
    gateway.wait_for_identify(timeout=15)
    relay(fakes, "up at last")

    # Each way a session can be lost: the next attempt goes at once, whatever failed before.
    for lose in (gateway.drop, lambda: gateway.close(4000, "Unknown error."), gateway.send_reconnect):
        since = len(bridge.lines)
        resumes = len(gateway.resumes)
        quiet_for_a_moment(5.5)  # a session that ends sooner than 5 s counts as a storm
        lose()
        bridge.wait_for_line(RECONNECT_NOW, since=since)
        gateway.wait_for_resume(index=resumes)
        bridge.wait_for_line(re.escape(RESUMED_LINE), since=since)
    assert bridge.count(RECONNECT_DELAY.pattern) == 3
    relay(fakes, "after three losses")
    assert len(gateway.identifies) == 1


@pytest.mark.long(30)
def test_gateway_down_for_a_while_is_tried_every_10_s_at_most(fakes, start_bridge):
    gateway = fakes.discord.gateway
    bridge = start_bridge(wait_running=True)
    relay(fakes, "before the outage")
    gateway.set_refuse(True)
    gateway.drop()
    # Attempts at once, then after 1, 2, 4, 8 s: the next wait is the cap, not 16 s.
    found = bridge.wait_for_lines(RECONNECT_DELAY, 5, timeout=40)
    gateway.set_refuse(False)
    delays = [float(m.group(1)) for m in found]
    assert delays[-1] >= 7.5 and all(d <= 10 for d in delays), delays
    gateway.wait_for_resume(timeout=20)
    relay(fakes, "after the outage")
    assert max(float(m.group(1)) for m in map(RECONNECT_DELAY.search, bridge.lines) if m) <= 10


# ---- unreachable at start-up -----------------------------------------------------------------


@pytest.mark.parametrize("outage", ["refused", "down"])
def test_gateway_unreachable_at_start_is_retried(fakes, start_bridge, outage):
    gateway = fakes.discord.gateway
    if outage == "refused":
        gateway.set_refuse(True)  # GET /gateway answers 502 and upgrades are refused
    else:
        fakes.discord.set_down(True)
    bridge = start_bridge(wait_running=True)

    bridge.wait_for_line(r"\[Discord\] gateway connection failed: \S")
    found = bridge.wait_for_lines(RECONNECT_DELAY, 2, timeout=10)
    delays = [float(m.group(1)) for m in found]
    # 1 s, then 2 s, each less up to a quarter at random.
    assert 0.7 <= delays[0] <= 1 and 1.5 <= delays[1] <= 2, delays
    if outage == "refused":
        gateway.set_refuse(False)
    else:
        fakes.discord.set_down(False)

    assert gateway.wait_for_identify(timeout=15).problems == []
    relay(fakes, "back again")


# ---- TLS and proxies -----------------------------------------------------------------------------


class _GatewayElsewhere(FakeDiscord):
    """Discord REST whose GET /gateway names the gateway of another server."""

    def __init__(self, loop, gateway_url: str, ssl_context=None) -> None:
        super().__init__(loop, ssl_context=ssl_context)
        self._elsewhere = gateway_url

    @property
    def gateway_url(self) -> str:
        return self._elsewhere


@pytest.fixture
def separate_gateway(fake_loop):
    """Factory: separate_gateway(gateway_ssl, rest_ssl, gateway_host) -> (rest, host), the gateway
    on a port of its own, named by GET /gateway as gateway_host (an address or "localhost").
    DISCORD_API_URL=rest.api_url points the bridge at it; host.gateway is the gateway.
    List this fixture before start_bridge, so that it outlives the bridge.
    """
    servers = []

    def make(gateway_ssl, rest_ssl, gateway_host="127.0.0.1"):
        host = FakeDiscord(fake_loop, ssl_context=gateway_ssl)
        host.start()
        servers.append(host)
        host.add_channel(DISCORD_CHANNEL_ID)
        url = host.gateway_url.replace("127.0.0.1", gateway_host)
        rest = _GatewayElsewhere(fake_loop, url, ssl_context=rest_ssl)
        rest.start()
        servers.append(rest)
        return rest, host

    yield make
    for server in reversed(servers):
        server.stop()


def assert_no_token_leaks(server: FakeDiscord) -> None:
    assert server.leaks(TELEGRAM_TOKEN) == []
    assert server.leaks(DISCORD_TOKEN, include_credentials=False) == []


class ConnectProxy(LoopbackStreamServer):
    """A plain HTTP CONNECT proxy on 127.0.0.1 that records the targets it tunnels to."""

    def __init__(self, loop) -> None:
        super().__init__(loop)
        self.targets = EventLog("proxy CONNECT targets")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def _handle(self, reader, writer) -> None:
        self._writers.add(writer)
        upstream = None
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            verb, target, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
            self.targets.append(f"{verb} {target}")
            if verb != "CONNECT":
                writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            up_reader, upstream = await asyncio.open_connection(host.strip("[]"), int(port))
            self._writers.add(upstream)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await asyncio.gather(pipe(reader, upstream), pipe(up_reader, writer))
        except (OSError, ValueError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            for w in (writer, upstream):
                if w is not None:
                    self._writers.discard(w)
                    w.close()


class ClosingProxy(ConnectProxy):
    """Answers CONNECT with 200, then closes the connection instead of tunnelling."""

    async def _handle(self, reader, writer) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            self.targets.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()


def test_proxy_that_closes_after_its_200_is_not_reported_as_a_server_error(
        separate_gateway, fake_loop, fakes, start_bridge):
    proxy = ClosingProxy(fake_loop)
    proxy.start()
    try:
        rest, host = separate_gateway(None, None)
        # Only the gateway (127.0.0.1) goes through the proxy; the REST calls use "localhost".
        env = {"DISCORD_API_URL": rest.api_url.replace("127.0.0.1", "localhost"),
               "TELEGRAM_API_URL": fakes.telegram.url.replace("127.0.0.1", "localhost"),
               "http_proxy": proxy.url, "no_proxy": "localhost"}
        bridge = start_bridge(env, wait_running=True)
        line = bridge.wait_for_line(r"\[Discord\] gateway connection failed: WebSocket handshake with (.*)$", timeout=15)
        assert "HTTP 500" not in line.string and "closed before any answer" in line.string, line.string
        assert proxy.targets.items()[0].startswith(f"CONNECT 127.0.0.1:{host.port} ")
    finally:
        proxy.stop()


@pytest.fixture
def connect_proxy(fake_loop):
    """List this fixture before start_bridge, so that it outlives the bridge."""
    proxy = ConnectProxy(fake_loop)
    proxy.start()
    yield proxy
    proxy.stop()


@pytest.mark.tls
def test_wss_gateway(fakes, start_bridge):
    gateway = fakes.discord.gateway
    assert fakes.discord.gateway_url.startswith("wss://")
    start_bridge(wait_running=True)

    assert gateway.wait_for_identify().problems == []
    relay(fakes, "over tls")


def test_untrusted_gateway_certificate_is_refused(separate_gateway, tls_material, fakes, start_bridge):
    # Telegram and the REST side stay plain; only the gateway serves a certificate of a CA the
    # bridge was not told to trust (no SSL_CERT_FILE).
    rest, host = separate_gateway(tls_material.server_context(), None)
    assert host.gateway_url.startswith("wss://")
    bridge = start_bridge({"DISCORD_API_URL": rest.api_url}, wait_running=True)

    host.gateway.dispatch_message(DISCORD_CHANNEL_ID, "must not arrive")
    line = bridge.wait_for_line(r"\[Discord\] gateway connection failed: (.*)$")
    assert re.search(r"certificate|verif", line.group(1), re.I), line.string
    bridge.wait_for_line(RECONNECT_DELAY)
    assert len(host.gateway.connections) == 0  # the WebSocket upgrade was never reached
    assert fakes.telegram.calls("sendMessage") == []
    assert_no_token_leaks(host)


@pytest.mark.tls
@pytest.mark.parametrize("bypass", [False, True], ids=["through-proxy", "no-proxy"])
def test_wss_gateway_through_a_connect_proxy(separate_gateway, connect_proxy, fakes, start_bridge, bypass):
    rest, host = separate_gateway(fakes.tls.server_context(), fakes.tls.server_context())
    env = {"DISCORD_API_URL": rest.api_url, "https_proxy": connect_proxy.url}
    if bypass:
        env["no_proxy"] = "127.0.0.1"
    start_bridge(env, wait_running=True)

    assert host.gateway.wait_for_identify().problems == []
    relay(fakes, "tunnelled", gateway=host.gateway)
    gateway_connect = f"CONNECT 127.0.0.1:{host.port}"
    if bypass:
        assert gateway_connect not in connect_proxy.targets.items()
    else:
        # The REST calls go through the proxy as well; only the gateway's tunnel matters here.
        assert gateway_connect in connect_proxy.targets.items(), connect_proxy.targets.items()
    assert_no_token_leaks(host)
    assert_no_token_leaks(rest)


# ---- SOCKS5 --------------------------------------------------------------------------------------


@pytest.fixture
def socks_proxy(fake_loop):
    """Factory: socks_proxy(credentials=None) -> a started FakeSocks5.  List this fixture before
    start_bridge, so that it outlives the bridge."""
    proxies = []

    def make(credentials=None):
        proxy = FakeSocks5(fake_loop, credentials)
        proxy.start()
        proxies.append(proxy)
        return proxy

    yield make
    for proxy in proxies:
        proxy.stop()


def socks_env(rest, proxy_url: str, variable: str = "all_proxy") -> dict:
    # The gateway is named "localhost"; no_proxy keeps REST and Telegram (127.0.0.1) direct.
    return {"DISCORD_API_URL": rest.api_url, variable: proxy_url, "no_proxy": "127.0.0.1"}


@pytest.mark.parametrize("variable", ["all_proxy", "ALL_PROXY"])
@pytest.mark.parametrize("credentials", [None, ("alice", "s3cr:t@")], ids=["anonymous", "password"])
@pytest.mark.parametrize(
    "scheme, address_type, target",
    [("socks5", "ipv4", "127.0.0.1"), ("socks5h", "domain", "localhost")],
    ids=["socks5", "socks5h"],
)
def test_gateway_through_a_socks5_proxy(separate_gateway, socks_proxy, fakes, start_bridge,
                                        scheme, address_type, target, credentials, variable):
    rest, host = separate_gateway(None, None, gateway_host="localhost")
    proxy = socks_proxy(credentials)
    url = proxy.url(scheme)
    if credentials:  # the URL carries them percent-encoded, as curl wants them
        url = url.replace("s3cr:t@@", "s3cr%3At%40@")
    start_bridge(socks_env(rest, url, variable), wait_running=True)

    assert host.gateway.wait_for_identify().problems == []
    relay(fakes, "through socks", gateway=host.gateway)
    [request] = proxy.requests.items()
    # socks5 resolves the name here and sends the address; socks5h leaves the name to the proxy.
    assert (request.address_type, request.host, request.port) == (address_type, target, host.port)
    if credentials:
        assert 2 in request.methods and (request.user, request.password) == credentials
    else:
        assert request.methods == [0] and request.user is None
    assert request.reply == 0
    assert_no_token_leaks(host)


@pytest.mark.tls
def test_wss_gateway_through_a_socks5h_proxy(separate_gateway, socks_proxy, fakes, start_bridge):
    # TLS runs inside the tunnel: the certificate is checked against "localhost", the name the
    # proxy was given.
    rest, host = separate_gateway(fakes.tls.server_context(), fakes.tls.server_context(), "localhost")
    proxy = socks_proxy(("bob", "pw"))
    start_bridge(socks_env(rest, proxy.url("socks5h"), "https_proxy"), wait_running=True)

    assert host.gateway.wait_for_identify().problems == []
    relay(fakes, "tls in socks", gateway=host.gateway)
    [request] = proxy.requests.items()
    assert (request.host, request.user) == ("localhost", "bob")


@pytest.mark.parametrize(
    "credentials, url_credentials, refuse, reason",
    [
        (None, None, CONNECTION_REFUSED, r"refused the tunnel to localhost:\d+: connection refused"),
        (None, None, NOT_ALLOWED, r"refused the tunnel to localhost:\d+: connection not allowed by ruleset"),
        (("alice", "right"), ("alice", "wrong"), None, r"refused the user name and password"),
        (("alice", "right"), None, None, r"accepts none of the offered authentication methods"),
    ],
    ids=["refused", "not-allowed", "wrong-password", "no-password"],
)
def test_socks5_proxy_that_refuses(separate_gateway, socks_proxy, fakes, start_bridge,
                                   credentials, url_credentials, refuse, reason):
    rest, host = separate_gateway(None, None, gateway_host="localhost")
    proxy = socks_proxy(credentials)
    url = f"socks5h://127.0.0.1:{proxy.port}"
    if url_credentials:
        url = f"socks5h://{url_credentials[0]}:{url_credentials[1]}@127.0.0.1:{proxy.port}"
    if refuse is not None:
        proxy.refuse(refuse)
    bridge = start_bridge(socks_env(rest, url), wait_running=True)

    line = bridge.wait_for_line(r"\[Discord\] gateway connection failed: (.*)$")
    assert line.group(1).startswith(f"SOCKS5 proxy 127.0.0.1:{proxy.port} "), line.string
    assert re.search(reason, line.group(1)), line.string
    bridge.wait_for_line(RECONNECT_DELAY)  # and it keeps trying
    assert len(host.gateway.connections) == 0
    if url_credentials:
        assert "wrong" not in bridge.log

    if refuse is not None:
        proxy.refuse(None)
        assert host.gateway.wait_for_identify(timeout=15).problems == []
        relay(fakes, "proxy lets us through", gateway=host.gateway)
