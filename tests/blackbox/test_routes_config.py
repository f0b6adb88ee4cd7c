"""The routes as settings: ROUTES and ROUTES_FILE are read before any contact, a bad route stops
start-up with exit 78 naming it, and SIGHUP reads ROUTES_FILE again, replacing the routes in
force when the file is good and keeping them when it is not. SIGHUP never ends the process."""

from __future__ import annotations

import re
import signal

import pytest

from fakes import DISCORD_CHANNEL_ID, TELEGRAM_CHAT_ID

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STARTED_LINE = "Velmora запущен."
EXIT_CONFIG = 78
CHAT_EXPECTED = " is not a Telegram chat ID; expected a whole number other than 0, such as -1001234567890"
CHANNEL_EXPECTED = " is not a Discord channel ID; expected its digits (right-click the channel, Copy Channel ID)"
# The one pair's settings, which routes replace.
WITHOUT_PAIR = {"TELEGRAM_CHAT_ID": None, "DISCORD_CHANNEL_ID": None}
GOOD_FILE = '[[route]]\ntelegram_chat = -1001\ndiscord_channel = "2001"\n'


def messages(bridge) -> list[str]:
    return [LOG_PREFIX.sub("", line) for line in bridge.lines if LOG_PREFIX.match(line)]


def routes_file(tmp_path, text: str, name: str = "routes.toml") -> str:
    path = tmp_path / name
    path.write_text(text)
    return str(path)


# (environment over the one pair's removed, the line after "Ошибка конфигурации: "); "{dir}" is
# the test's folder.
BAD_ROUTES = [
    pytest.param({"ROUTES": "-1001<>2001; chat>2002"},
                 'ROUTES route 2 "chat>2002": the chat "chat"' + CHAT_EXPECTED, id="chat-not-a-number"),
    pytest.param({"ROUTES": "0>2001"}, 'ROUTES route 1 "0>2001": the chat "0"' + CHAT_EXPECTED, id="chat-zero"),
    pytest.param({"ROUTES": "-1001<>2001/../3"},
                 'ROUTES route 1 "-1001<>2001/../3": the channel "2001/../3"' + CHANNEL_EXPECTED,
                 id="channel-not-digits"),
    pytest.param({"ROUTES": "-1001=2001"},
                 'ROUTES route 1 "-1001=2001": no direction; expected CHAT<>CHANNEL, CHAT>CHANNEL or CHAT<CHANNEL',
                 id="no-direction"),
    pytest.param({"ROUTES": "-1001<<2001"},
                 'ROUTES route 1 "-1001<<2001": unknown direction "<<"; expected <> (both ways), '
                 "> (Telegram to Discord) or < (Discord to Telegram)",
                 id="unknown-direction"),
    pytest.param({"ROUTES": "-1001<>2001 threads=on"},
                 'ROUTES route 1 "-1001<>2001 threads=on": unknown option "threads"; expected reactions, '
                 "trigger, webhook, edits, replies or formatting",
                 id="unknown-option"),
    pytest.param({"ROUTES": "-1001<>2001 edits=sometimes"},
                 'ROUTES route 1 "-1001<>2001 edits=sometimes": edits "sometimes": expected on or off',
                 id="option-value"),
    pytest.param({"ROUTES": "-1001<>2001\n-1002>2002\n-1001>2001"},
                 'ROUTES route 3 "-1001>2001": the chat -1001 and the channel 2001 are joined already by '
                 "route 1; one route joins them, both ways if need be",
                 id="pair-twice"),
    pytest.param({"ROUTES_FILE": "{dir}/bad.toml"},
                 "ROUTES_FILE {dir}/bad.toml: line 5: ", id="file-does-not-parse"),
    pytest.param({"ROUTES_FILE": "{dir}/wrong.toml"},
                 "ROUTES_FILE {dir}/wrong.toml: route 2 (line 8): unknown direction \"sideways\"; "
                 'expected "both", "to_discord" or "to_telegram"',
                 id="file-bad-route"),
    pytest.param({"ROUTES_FILE": "{dir}/missing.toml"},
                 "ROUTES_FILE {dir}/missing.toml: cannot read it (No such file or directory)",
                 id="file-unreadable"),
    pytest.param({"ROUTES": "-1001<>2001", "ROUTES_FILE": "{dir}/good.toml"},
                 "ROUTES and ROUTES_FILE are both set; set one of them", id="both-set"),
    pytest.param({"ROUTES": "-1001<>2001", "TELEGRAM_CHAT_ID": str(TELEGRAM_CHAT_ID)},
                 "ROUTES and TELEGRAM_CHAT_ID are both set: with routes, each route names its chat and its "
                 "channel; unset TELEGRAM_CHAT_ID",
                 id="routes-and-chat"),
    pytest.param({"ROUTES_FILE": "{dir}/good.toml", "DISCORD_CHANNEL_ID": DISCORD_CHANNEL_ID},
                 "ROUTES_FILE and DISCORD_CHANNEL_ID are both set: with routes, each route names its chat "
                 "and its channel; unset DISCORD_CHANNEL_ID",
                 id="file-and-channel"),
    pytest.param({"ROUTES": "-1001<>2001", "TELEGRAM_ALLOWED_CHATS": "-1001"},
                 "ROUTES and TELEGRAM_ALLOWED_CHATS are both set: with routes, each route names its chat and "
                 "its channel, and only the routes' chats are relayed; unset TELEGRAM_ALLOWED_CHATS",
                 id="routes-and-allowed-chats"),
]


@pytest.mark.parametrize("env, line", BAD_ROUTES)
def test_a_bad_route_stops_start_up_before_any_contact(fakes, start_bridge, tmp_path, env, line):
    routes_file(tmp_path, GOOD_FILE, "good.toml")
    routes_file(tmp_path, GOOD_FILE + "\n[[route]\n", "bad.toml")
    routes_file(tmp_path, GOOD_FILE + '\n[[route]]\ntelegram_chat = 1\ndiscord_channel = "2"\ndirection = "sideways"\n',
                "wrong.toml")
    env = {**WITHOUT_PAIR, **{name: value.format(dir=tmp_path) for name, value in env.items()}}
    bridge = start_bridge(env)

    assert bridge.wait_exit() == EXIT_CONFIG
    expected = "Ошибка конфигурации: " + line.format(dir=tmp_path)
    logged = messages(bridge)
    assert logged[0] == STARTED_LINE and len(logged) == 2, bridge.log
    if expected.endswith(": "):  # the parser's own words follow the line number
        assert logged[1].startswith(expected) and len(logged[1]) > len(expected), bridge.log
    else:
        assert logged[1] == expected
    assert fakes.telegram.requests.items() == []
    assert fakes.discord.requests.items() == []
    assert fakes.discord.gateway.connections.items() == []


def start_with_file(start_bridge, tmp_path, text: str):
    path = routes_file(tmp_path, text)
    bridge = start_bridge({**WITHOUT_PAIR, "ROUTES_FILE": path}, wait_running=True)
    return bridge, path


def hang_up(bridge, pattern: str, since: int) -> str:
    bridge.proc.send_signal(signal.SIGHUP)
    return LOG_PREFIX.sub("", bridge.wait_for_line(pattern, since=since).string)


def test_sighup_with_a_changed_file_replaces_the_routes_and_names_the_changes(start_bridge, tmp_path):
    bridge, path = start_with_file(
        start_bridge, tmp_path,
        GOOD_FILE + '\n[[route]]\ntelegram_chat = -1002\ndiscord_channel = "2002"\ndirection = "to_discord"\n')
    routes_file(tmp_path, GOOD_FILE.replace("-1001\n", "-1001\nedits = true\n")
                + '\n[[route]]\ntelegram_chat = -1003\ndiscord_channel = "2003"\ndirection = "to_telegram"\n')

    line = hang_up(bridge, r"\[Routes\] SIGHUP", since=len(bridge.lines))
    assert line == (f"[Routes] SIGHUP: ROUTES_FILE {path} read again: added -1003<2003; removed -1002>2002; "
                    "changed -1001<>2001 (edits off to on); 2 routes in force")
    # The next reload compares with the table now in force.
    line = hang_up(bridge, r"\[Routes\] SIGHUP", since=len(bridge.lines))
    assert line == f"[Routes] SIGHUP: ROUTES_FILE {path} read again: no route changed; 2 routes in force"
    assert bridge.returncode is None


def test_sighup_with_a_bad_file_keeps_the_routes_in_force(start_bridge, tmp_path):
    bridge, path = start_with_file(start_bridge, tmp_path, GOOD_FILE)
    routes_file(tmp_path, GOOD_FILE + '\n[[route]]\ntelegram_chat = -1002\ndiscord_channel = 2002\n')

    line = hang_up(bridge, r"\[Routes\] SIGHUP", since=len(bridge.lines))
    assert line == (f"[Routes] SIGHUP: the routes file is refused and the 1 route in force kept: ROUTES_FILE "
                    f"{path}: route 2 (line 7): discord_channel: expected the channel ID as a string of "
                    'digits, in quotes, such as "222222222222222222"')
    # Mended, the file is compared with the table kept, not with the refused one.
    routes_file(tmp_path, GOOD_FILE + '\n[[route]]\ntelegram_chat = -1002\ndiscord_channel = "2002"\n')
    line = hang_up(bridge, r"\[Routes\] SIGHUP", since=len(bridge.lines))
    assert line == f"[Routes] SIGHUP: ROUTES_FILE {path} read again: added -1002<>2002; 2 routes in force"
    assert bridge.returncode is None


@pytest.mark.parametrize("env", [{}, {**WITHOUT_PAIR, "ROUTES": "-1001<>2001"}], ids=["one-pair", "routes"])
def test_sighup_without_a_routes_file_reloads_nothing_and_the_bridge_goes_on(fakes, start_bridge, env):
    bridge = start_bridge(env, wait_running=True)
    for _ in range(2):
        line = hang_up(bridge, r"\[Routes\] SIGHUP", since=len(bridge.lines))
        assert line == ("[Routes] SIGHUP: nothing to reload, ROUTES_FILE is not set (the other settings are "
                        "read at start only)")
    assert bridge.returncode is None
    if not env:
        # Still relaying, by today's one pair.
        fakes.telegram.push_message("after the hang-up")
        assert "after the hang-up" in fakes.discord.wait_for_message(DISCORD_CHANNEL_ID).content
