"""A clean stop on SIGTERM or SIGINT: no new poll or gateway event, the relays in flight finish
(up to STOP_TIMEOUT, then they are abandoned with a line), the Telegram offset of everything
handled is confirmed, the gateway is closed with a close frame, no temporary file is left, and
the exit status is 0. A second signal ends the process at once with status 1."""

from __future__ import annotations

import re
import signal

import pytest

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID

STOPPED = "Velmora stopped on {}: every relay in flight finished, Telegram updates confirmed"
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 256  # 64 KiB
# 16 chunks of 4 KiB, 0.15 s apart: the transfer is still running when the signal comes.
SLOW = {"chunk_size": 4096, "chunk_delay": 0.15}


def last_poll(fakes):
    return fakes.telegram.calls("getUpdates")[-1]


def assert_confirmed(fakes, offset: int):
    """The stop's own getUpdates confirmed everything up to offset, and nothing is pending."""
    poll = last_poll(fakes)
    assert poll.fields.get("offset") == str(offset)
    assert poll.fields.get("timeout") == "0"
    assert fakes.telegram.pending_updates() == []


def assert_gateway_closed_cleanly(fakes):
    [closed] = fakes.discord.gateway.wait_for_disconnects(1)
    assert closed.client_close_code == 1000, closed


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_while_idle_cuts_the_long_poll_and_confirms(fakes, start_bridge, signo):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    n = fakes.telegram.push_message("before the stop")["update_id"]
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    # The next poll is held by the server for 60 s; the stop must not wait for it.
    fakes.telegram.wait_for_request("getUpdates", where=lambda r: r.fields.get("offset") == str(n + 1))

    bridge.proc.send_signal(signo)
    assert bridge.wait_exit(timeout=15) == 0
    name = signo.name
    bridge.wait_for_line(re.escape(f"Stopping on {name}: taking no new messages, waiting up to 20 s for 0 relay(s)"))
    bridge.wait_for_line(re.escape(STOPPED.format(name)) + "$")
    assert_confirmed(fakes, n + 1)
    assert_gateway_closed_cleanly(fakes)
    assert bridge.wait_tmpdir_empty() == []


def test_stop_before_any_update_sends_no_confirmation(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.wait_for_request("getUpdates")
    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0
    # Offset 0 confirms nothing: the only poll is the long one the stop cut.
    assert [p.fields.get("timeout") for p in fakes.telegram.calls("getUpdates")] == ["60"]


def test_stop_during_a_slow_telegram_relay_lets_it_finish(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.telegram.add_file("slow", "documents/report.pdf", PDF, **SLOW)
    n = fakes.telegram.push_message("report", document="slow")["update_id"]
    fakes.telegram.file_requests.wait_one(None)

    bridge.proc.send_signal(signal.SIGTERM)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, timeout=20)
    assert post.content == "[TG] Alice alice: report"
    assert [f.data for f in post.files] == [PDF]
    assert bridge.wait_exit(timeout=20) == 0
    bridge.wait_for_line(re.escape("waiting up to 20 s for 1 relay(s) in flight"))
    bridge.wait_for_line(re.escape(STOPPED.format("SIGTERM")))
    # Confirmed only once relayed: the polls meanwhile ask from it, the confirmation past it.
    assert_confirmed(fakes, n + 1)
    offsets = [p.fields.get("offset") for p in fakes.telegram.calls("getUpdates")]
    assert offsets[0] is None and offsets[-1] == str(n + 1)
    assert set(offsets[1:-1]) <= {str(n)}
    assert bridge.wait_tmpdir_empty() == []


def test_stop_during_a_slow_discord_relay_lets_it_finish(fakes, start_bridge):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    url = fakes.media.add("/att/report.pdf", PDF, content_type="application/pdf", **SLOW)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "report", attachments=[url])
    fakes.media.wait_for_request()

    bridge.proc.send_signal(signal.SIGTERM)
    upload = fakes.telegram.wait_for_answered("sendDocument", timeout=20)
    assert upload.fields.get("chat_id") == str(TELEGRAM_CHAT_ID)
    assert [f.data for f in upload.files] == [PDF]
    assert bridge.wait_exit(timeout=20) == 0
    bridge.wait_for_line(re.escape(STOPPED.format("SIGTERM")))
    assert_gateway_closed_cleanly(fakes)
    assert bridge.wait_tmpdir_empty() == []


def test_relay_past_the_stop_timeout_is_abandoned_with_a_line(fakes, start_bridge):
    # The download hangs after 100 bytes; stall detection alone would wait 30 s.
    bridge = start_bridge({"STOP_TIMEOUT": "1", "HTTP_STALL_TIMEOUT": "30"}, wait_running=True)
    fakes.telegram.add_file("stuck", "documents/stuck.pdf", PDF, stall_after=100)
    n = fakes.telegram.push_message("stuck", document="stuck")["update_id"]
    fakes.telegram.file_requests.wait_one(None)

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0
    bridge.wait_for_line(r"\[Stop\] abandoned after 1 s: Telegram message \d+ from Alice alice "
                                rf"in chat {TELEGRAM_CHAT_ID}$")
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM: 1 relay(s) abandoned, Telegram updates confirmed"))
    # Abandoned, not delivered: left unconfirmed, so a restart relays it (the nonce keeps a post
    # that had landed from doubling).
    assert n in fakes.telegram.pending_updates()
    assert fakes.discord.created() == []
    assert bridge.wait_tmpdir_empty() == []  # the cancelled download removed its file


def test_each_abandoned_relay_is_named_by_its_source_and_message(fakes, start_bridge):
    bridge = start_bridge({"STOP_TIMEOUT": "1"}, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    # The first send's answer trickles in; the second relay waits behind it.
    fakes.telegram.answer_slowly_next("sendMessage", '{"ok":true,"result":', chunk_size=1, chunk_delay=0.5)
    first = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "one")
    second = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "two")
    fakes.telegram.wait_for_request("sendMessage")
    bridge.wait_for_lines(r"Пересылка сообщения от discord", 2)

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0
    for message in (first, second):
        bridge.wait_for_line(re.escape(f"[Stop] abandoned after 1 s: Discord message {message['id']} from carol") + "$")
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM: 2 relay(s) abandoned"))


def test_a_relay_abandoned_in_a_flood_wait_ends_with_the_stop(fakes, start_bridge):
    # Telegram holds the chat for a minute; the stop gives up on the relay after 1 s, and its
    # wait ends with its cancelled transfers: every thread ends, nothing is left behind.
    bridge = start_bridge({"STOP_TIMEOUT": "1"}, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.telegram.rate_limit_next("sendMessage", retry_after=60)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "held")
    bridge.wait_for_line(r"Telegram flood control on sendMessage: retrying in 60s")

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=15) == 0
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM: 1 relay(s) abandoned, "
                                   "Telegram updates confirmed") + "$")
    assert bridge.count("a relay did not end") == 0
    assert len(fakes.telegram.calls("sendMessage")) == 1
    assert_gateway_closed_cleanly(fakes)


def test_second_signal_ends_the_process_at_once(fakes, start_bridge):
    bridge = start_bridge({"STOP_TIMEOUT": "60", "HTTP_STALL_TIMEOUT": "60"}, wait_running=True,
                          check_tmpdir=False)
    fakes.telegram.add_file("stuck", "documents/stuck.pdf", PDF, stall_after=100)
    fakes.telegram.push_message("stuck", document="stuck")
    fakes.telegram.file_requests.wait_one(None)

    bridge.proc.send_signal(signal.SIGTERM)
    bridge.wait_for_line(r"Stopping on SIGTERM")
    bridge.proc.send_signal(signal.SIGINT)
    assert bridge.wait_exit(timeout=10) == 1
    bridge.wait_for_line(re.escape("Second SIGINT during the stop: exiting at once"))
    assert bridge.count(r"Velmora stopped") == 0


def test_stop_while_the_token_check_hangs_ends_at_once(fakes, start_bridge):
    # getMe's answer trickles in for ever: start-up never gets past the token check.
    fakes.telegram.answer_slowly_next("getMe", '{"ok":true,', chunk_size=1, chunk_delay=0.5,
                                      endless=True)
    bridge = start_bridge()
    fakes.telegram.wait_for_request("getMe")

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=5) == 0
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM before it was running") + "$")
    assert bridge.count("Ошибка инициализации") == 0
    assert fakes.telegram.calls("getUpdates") == []


def test_stop_while_a_rate_limit_holds_the_webhook_lookup_ends_at_once(fakes, start_bridge):
    # Discord holds the listing of the channel's webhooks for a minute: start-up waits on a
    # rate limit, which no cancelled transfer ends.
    fakes.discord.webhooks.rate_limit_listing(60)
    bridge = start_bridge({"DISCORD_WEBHOOK": "true"})
    fakes.discord.wait_for_request(where=lambda r: r.method == "GET"
                                   and r.path.endswith(f"/channels/{DISCORD_CHANNEL_ID}/webhooks"))

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=10) == 0
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM before it was running") + "$")
    assert bridge.count("no webhook in channel") == 0
    assert fakes.telegram.calls("getUpdates") == []


def test_stop_while_the_gateway_withholds_hello_stops_the_poller_and_confirms(fakes, start_bridge):
    fakes.discord.gateway.withhold_hello()
    bridge = start_bridge()
    # Telegram is already polled and relayed while the gateway opens.
    n = fakes.telegram.push_message("early")["update_id"]
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    fakes.telegram.wait_for_request("getUpdates", where=lambda r: r.fields.get("offset") == str(n + 1))
    fakes.discord.gateway.wait_for_connections(1)

    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit(timeout=8) == 0
    bridge.wait_for_line(re.escape("Velmora stopped on SIGTERM before it was running: every relay "
                                   "in flight finished, Telegram updates confirmed") + "$")
    assert bridge.count("Velmora запущен и работает") == 0
    assert_confirmed(fakes, n + 1)
    assert bridge.wait_tmpdir_empty() == []
