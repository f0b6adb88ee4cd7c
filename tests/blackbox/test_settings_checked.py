"""Settings that could not work are refused at start-up, before any service is contacted:
unusable tokens, identifiers that are not identifiers (a channel ID goes into URL paths), a
trigger no reaction can match, and a TMPDIR where no file can be created. `--check` reports
the same refusal as its one failure."""

from __future__ import annotations

import os
import re

import pytest

from velmora_cli import default_env, run, with_changes

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STARTED_LINE = "Velmora запущен."
# A configuration error: a restart cannot fix it.
EXIT_CONFIG = 78


def messages(bridge) -> list[str]:
    return [LOG_PREFIX.sub("", line) for line in bridge.lines if LOG_PREFIX.match(line)]


def assert_no_service_contacted(fakes):
    assert fakes.telegram.requests.items() == []
    assert fakes.discord.requests.items() == []
    assert fakes.discord.gateway.connections.items() == []


# (variable, value, the configuration line after "Ошибка конфигурации: ")
REFUSED = [
    pytest.param("TELEGRAM_TOKEN", "   ", "TELEGRAM_TOKEN is white space only", id="telegram-token-blank"),
    pytest.param("DISCORD_TOKEN", "\t", "DISCORD_TOKEN is white space only", id="discord-token-blank"),
    pytest.param("TELEGRAM_TOKEN", "123456:ABC-def\n",
                 "TELEGRAM_TOKEN holds a line break or another control character",
                 id="telegram-token-line-break"),
    pytest.param("DISCORD_TOKEN", "abc.def\r\nX-Injected: 1",
                 "DISCORD_TOKEN holds a line break or another control character",
                 id="discord-token-header-injection"),
    pytest.param("DISCORD_CHANNEL_ID", "222222222222222222/../333",
                 'invalid DISCORD_CHANNEL_ID "222222222222222222/../333": not a Discord channel ID; '
                 "expected its digits (right-click the channel, Copy Channel ID)",
                 id="channel-id-path"),
    pytest.param("DISCORD_REACTION_CHANNEL_ID", "333?wait=true",
                 'invalid DISCORD_REACTION_CHANNEL_ID "333?wait=true": not a Discord channel ID; '
                 "expected its digits (right-click the channel, Copy Channel ID)",
                 id="reaction-channel-id-query"),
    pytest.param("TELEGRAM_CHAT_ID", "0",
                 'invalid TELEGRAM_CHAT_ID "0": not a chat ID; expected a whole number other than 0, '
                 "such as -1001234567890",
                 id="chat-id-zero"),
    pytest.param("TELEGRAM_CHAT_ID", "@mygroup",
                 'invalid TELEGRAM_CHAT_ID "@mygroup": not a chat ID; expected a whole number other '
                 "than 0, such as -1001234567890",
                 id="chat-id-name"),
    pytest.param("TELEGRAM_CHAT_ID", "9223372036854775808",
                 'invalid TELEGRAM_CHAT_ID "9223372036854775808": not a chat ID; expected a whole number '
                 "other than 0, such as -1001234567890",
                 id="chat-id-out-of-range"),
    pytest.param("TELEGRAM_CHAT_ID", "12 34",
                 'invalid TELEGRAM_CHAT_ID "12 34": not a chat ID; expected a whole number other than 0, '
                 "such as -1001234567890",
                 id="chat-id-inner-space"),
    pytest.param("TELEGRAM_ALLOWED_CHATS", "-100123,+-1",
                 'invalid TELEGRAM_ALLOWED_CHATS "-100123,+-1": expected comma-separated Telegram chat '
                 "IDs such as -1001234567890",
                 id="allowed-chats-two-signs"),
    pytest.param("TELEGRAM_DUPLICATE_REACTION", "custom_emoji:",
                 'invalid TELEGRAM_DUPLICATE_REACTION "custom_emoji:": expected custom_emoji: followed '
                 "by the id of the custom emoji",
                 id="custom-emoji-without-id"),
]


@pytest.mark.parametrize("name, value, line", REFUSED)
def test_unusable_setting_stops_start_up_before_any_contact(fakes, start_bridge, name, value, line):
    bridge = start_bridge({name: value})

    assert bridge.wait_exit() == EXIT_CONFIG
    assert messages(bridge) == [STARTED_LINE, "Ошибка конфигурации: " + line]
    # A blank token made every space of the log a secret; nothing is redacted here.
    assert "[REDACTED]" not in bridge.log
    assert_no_service_contacted(fakes)


@pytest.mark.parametrize("where", ["missing", "a-file"])
def test_tmpdir_that_takes_no_file_stops_start_up(fakes, start_bridge, tmp_path, where):
    path = tmp_path / where
    if where == "a-file":
        path.write_text("not a directory")
    bridge = start_bridge({"TMPDIR": str(path)})

    assert bridge.wait_exit() == EXIT_CONFIG
    reason = "No such file or directory" if where == "missing" else "Not a directory"
    assert messages(bridge) == [
        STARTED_LINE,
        f'Ошибка конфигурации: TMPDIR: cannot create a temporary file in "{path}": {reason}',
    ]
    assert_no_service_contacted(fakes)


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only directory")
def test_tmpdir_without_write_permission_stops_start_up(fakes, start_bridge, tmp_path):
    path = tmp_path / "read-only"
    path.mkdir(mode=0o500)
    bridge = start_bridge({"TMPDIR": str(path)})

    assert bridge.wait_exit() == EXIT_CONFIG
    assert messages(bridge)[1] == (
        f'Ошибка конфигурации: TMPDIR: cannot create a temporary file in "{path}": Permission denied'
    )
    assert_no_service_contacted(fakes)


def test_tmpdir_probe_leaves_nothing_and_the_bridge_runs(fakes, start_bridge):
    # The fixture's own check: TMPDIR holds no file after the run, the probe file included.
    bridge = start_bridge(wait_running=True)
    assert bridge.wait_tmpdir_empty(timeout=0) == []


@pytest.mark.parametrize(
    "changes, line",
    [
        pytest.param({"TELEGRAM_TOKEN": "  "}, "FAIL  TELEGRAM_TOKEN is white space only.", id="blank-token"),
        pytest.param({"DISCORD_CHANNEL_ID": "222222222222222222/../333"},
                     'FAIL  invalid DISCORD_CHANNEL_ID "222222222222222222/../333": not a Discord channel ID; '
                     "expected its digits (right-click the channel, Copy Channel ID)",
                     id="channel-id-path"),
        pytest.param({"TMPDIR": "/nonexistent/velmora"},
                     'FAIL  TMPDIR: cannot create a temporary file in "/nonexistent/velmora": '
                     "No such file or directory",
                     id="tmpdir-missing"),
    ],
)
def test_check_reports_the_refusal_as_its_one_failure(fakes, tmp_path, changes, line):
    done = run(["--check"], with_changes(default_env(fakes, tmp_path), changes))

    assert done.returncode == 1
    assert done.lines == [line, "1 check failed."]
    assert "[REDACTED]" not in done.stdout
    assert_no_service_contacted(fakes)
