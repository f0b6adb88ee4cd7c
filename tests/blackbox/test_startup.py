"""Start-up: the announcement lines, the token and settings checks, the Telegram token check
and the first long poll."""

from __future__ import annotations

import json
import re

import pytest

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_TOKEN, closed_port_url

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
RUNNING_LINE = "Velmora запущен и работает"
STARTED_LINE = "Velmora запущен."
TOKENS_LINE = "Необходимо задать переменные окружения TELEGRAM_TOKEN, DISCORD_TOKEN"
# Exit statuses: a restart cannot fix these.
EXIT_REFUSED = 77
EXIT_CONFIG = 78
RENDERING = re.compile(r"^Bridge успешно инициализирован: &\{0x[0-9a-f]+ 0x[0-9a-f]+\}$")


def messages(bridge) -> list[str]:
    """The log entries without their date and time (continuation lines dropped)."""
    return [LOG_PREFIX.sub("", line) for line in bridge.lines if LOG_PREFIX.match(line)]


@pytest.mark.parametrize(
    "overrides",
    [
        {"TELEGRAM_TOKEN": None, "DISCORD_TOKEN": None},
        {"TELEGRAM_TOKEN": None},
        {"DISCORD_TOKEN": ""},
    ],
    ids=["both-unset", "telegram-unset", "discord-empty"],
)
def test_missing_token_stops_start_up_after_the_first_line(fakes, start_bridge, overrides):
    bridge = start_bridge(overrides)

    assert bridge.wait_exit() == EXIT_CONFIG
    assert messages(bridge) == [STARTED_LINE, TOKENS_LINE]
    assert all(LOG_PREFIX.match(line) for line in bridge.lines)
    assert fakes.telegram.calls() == []  # the token check comes before any contact
    assert bridge.stdout_lines == []


def test_telegram_token_of_spaces_is_set_but_refused(fakes, start_bridge):
    # Set, so not the missing-token line; but unusable (it would redact every space).
    bridge = start_bridge({"TELEGRAM_TOKEN": "   "})

    assert bridge.wait_exit() == EXIT_CONFIG
    assert messages(bridge) == [STARTED_LINE, "Ошибка конфигурации: TELEGRAM_TOKEN is white space only"]
    assert fakes.telegram.calls() == []


@pytest.mark.parametrize("name", ["TELEGRAM_TOKEN", "DISCORD_TOKEN"])
def test_a_token_too_short_to_be_one_is_a_setting_error(fakes, start_bridge, name):
    # Redacting "x" would garble every line; neither service issues a token that short.
    bridge = start_bridge({name: "x"})

    assert bridge.wait_exit() == EXIT_CONFIG
    assert messages(bridge) == [
        STARTED_LINE,
        f"Ошибка конфигурации: {name} is too short to be a bot token (fewer than 16 characters)"]
    assert "[REDACTED]" not in bridge.log
    assert fakes.telegram.calls() == []


def test_telegram_token_refused_by_the_service_ends_with_the_refused_status(fakes, start_bridge):
    bridge = start_bridge({"TELEGRAM_TOKEN": "123456:WRONG-token-value"})

    assert bridge.wait_exit() == EXIT_REFUSED
    assert messages(bridge) == [STARTED_LINE, "Ошибка инициализации Bridge: Unauthorized"]
    [get_me] = fakes.telegram.calls()
    assert get_me.extra["api_method"] == "getMe"


def test_unreachable_telegram_stops_start_up_with_the_token_redacted(start_bridge):
    bridge = start_bridge({"TELEGRAM_API_URL": closed_port_url("")})

    assert bridge.wait_exit() == 1
    lines = messages(bridge)
    assert lines[0] == STARTED_LINE
    assert len(lines) == 2 and lines[1].startswith("Ошибка инициализации Bridge: "), lines
    # The transport error quotes the request URL, whose token must be masked.
    assert "/bot[REDACTED]/getMe" in lines[1]
    assert TELEGRAM_TOKEN not in bridge.log


def test_good_start_announces_itself_and_long_polls_for_messages_and_reactions(fakes, start_bridge):
    bridge = start_bridge()
    first_poll = fakes.telegram.wait_for_request("getUpdates")
    bridge.wait_for_line(re.escape(RUNNING_LINE))

    assert bridge.returncode is None
    lines = messages(bridge)
    assert lines[0] == STARTED_LINE
    assert RENDERING.match(lines[1]), lines
    assert RUNNING_LINE in lines[2:]
    assert all(LOG_PREFIX.match(line) for line in bridge.lines)

    get_me = fakes.telegram.calls()[0]
    assert get_me.extra["api_method"] == "getMe"
    assert first_poll.method == "POST"
    assert first_poll.content_type == "application/x-www-form-urlencoded"
    assert "offset" not in first_poll.fields
    assert first_poll.fields["timeout"] == "60"
    assert first_poll.fields["allowed_updates"] == '["message","message_reaction"]'
    assert json.loads(first_poll.fields["allowed_updates"]) == ["message", "message_reaction"]
    assert bridge.returncode is None


def test_wrong_discord_token_ends_the_run_with_the_refused_status(fakes, start_bridge):
    # The gateway closes with 4004: no restart can help, so the process says so and exits
    # rather than running on unable to hear Discord.
    bridge = start_bridge({"DISCORD_TOKEN": "wrong.discord.token"})

    assert bridge.wait_exit(timeout=20) == EXIT_REFUSED
    lines = messages(bridge)
    assert RUNNING_LINE not in lines
    assert any(line.startswith("[Discord] gateway closed with code 4004") for line in lines), lines
    assert lines[-1].startswith("Velmora stopped as the Discord gateway refused the session for "
                                "good: "), lines


@pytest.mark.parametrize("code", [4004, 4010, 4011, 4012, 4013, 4014])
def test_final_close_code_during_the_run_stops_with_the_refused_status(fakes, start_bridge, code):
    bridge = start_bridge(wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    n = fakes.telegram.push_message("before the close")["update_id"]
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID)
    fakes.discord.gateway.close(code)

    assert bridge.wait_exit(timeout=20) == EXIT_REFUSED
    bridge.wait_for_line(rf"\[Discord\] gateway closed with code {code} ")
    bridge.wait_for_line(r"Velmora stopped as the Discord gateway refused the session for good: "
                         r"every relay in flight finished, Telegram updates confirmed$")
    # A clean stop all the same: what was relayed is confirmed, so a restart repeats nothing.
    assert fakes.telegram.calls("getUpdates")[-1].fields.get("offset") == str(n + 1)
    assert len(fakes.discord.gateway.connections) == 1  # no reconnect


@pytest.mark.parametrize(
    "name, value",
    [
        ("MESSAGE_CACHE_LIMIT", "abc"),
        ("MESSAGE_CACHE_LIMIT", "0"),
        ("MESSAGE_CACHE_LIMIT", "-5"),
        ("HTTP_STALL_TIMEOUT", "1.5"),
        ("DISCORD_ALLOW_MENTIONS", "maybe"),
        ("TELEGRAM_API_URL", "ftp://127.0.0.1:1"),
        ("TELEGRAM_API_URL", "http://127.0.0.1:1/a b"),
        ("DISCORD_API_URL", "http://"),
        ("HTTP_STALL_TIMEOUT", "99999999999999999999"),
        ("HTTP_STALL_TIMEOUT", "86401"),
        ("DELIVERY_RETRY_LIMIT", "-1"),
        ("DISCORD_UPLOAD_LIMIT_MB", "0"),
        ("TELEGRAM_UPLOAD_LIMIT_MB", "many"),
        ("STOP_TIMEOUT", "0"),
        ("METRICS_ADDR", "127.0.0.1"),
        ("TELEGRAM_ALLOWED_CHATS", "-100123,@group"),
    ],
)
def test_invalid_setting_stops_start_up(fakes, start_bridge, name, value):
    bridge = start_bridge({name: value})

    assert bridge.wait_exit() == EXIT_CONFIG
    lines = messages(bridge)
    assert lines[0] == STARTED_LINE
    assert len(lines) == 2 and lines[1].startswith("Ошибка конфигурации: "), lines
    assert name in lines[1]  # the operator must learn which variable is wrong
    assert fakes.telegram.calls() == []
