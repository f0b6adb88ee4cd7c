"""DISCORD_MENTIONS_AS_NAMES: towards Telegram, Discord's mentions, custom emoji and timestamps
read as names, from the message's mentions and the guild's channels and roles as the gateway
gives them (GUILD_CREATE and the events after it); unknown ids stay; off, the text is as sent."""

from __future__ import annotations

import re

from fakes import DISCORD_CHANNEL_ID, DISCORD_GUILD_ID, DISCORD_TOKEN, TELEGRAM_TOKEN, make_user_mention
from fakes.discord import INTENTS
from velmora_cli import default_env, run, with_changes

ON = {"DISCORD_MENTIONS_AS_NAMES": "true"}
HEAD = "[DS] carol: "
GENERAL = "1100000000000000042"
MODS = "1100000000000000077"
ALICE = "80351110224678912"
BOB = "80351110224678913"
NOBODY = "80351110224678999"
# 2026-12-20 22:05:00 UTC
WHEN = 1797804300

MENTIONS = [
    make_user_mention(ALICE, "alice", "Alice A", nick="ally"),
    make_user_mention(BOB, "bob", "Bob B"),
]
RAW = (f"<@{ALICE}> and <@!{BOB}>: see <#{GENERAL}>, ask <@&{MODS}> "
       f"<:wave:123456789012345678><a:party_parrot:223456789012345678> at <t:{WHEN}:R>; "
       f"<@{NOBODY}> <#1100000000000000999> <@&1100000000000000888> <@abc>")
NAMED = ("@ally and @Bob B: see #general, ask @Moderators :wave::party_parrot: at "
         "2026-12-20 22:05 UTC; "
         f"<@{NOBODY}> <#1100000000000000999> <@&1100000000000000888> <@abc>")


def texts(fakes, count: int, timeout: float = 15) -> list[str]:
    answered = fakes.telegram.wait_for_requests(
        "sendMessage", count, timeout=timeout, where=lambda r: r.status == 200)
    return [r.fields.get("text") for r in answered]


def guild_with_names(fakes):
    fakes.discord.add_channel(GENERAL, name="general")
    fakes.discord.add_role(MODS, "Moderators")


def test_on_mentions_emoji_and_timestamps_arrive_as_names(fakes, start_bridge):
    guild_with_names(fakes)
    bridge = start_bridge(ON, wait_running=True)
    gateway = fakes.discord.gateway
    identify = gateway.wait_for_identify()
    assert identify.d["intents"] == INTENTS  # the Guilds intent is in the set already
    gateway.dispatch_message(DISCORD_CHANNEL_ID, RAW, mentions=MENTIONS, mention_roles=[MODS])
    assert texts(fakes, 1) == [HEAD + NAMED]
    # The log shows the message as it was sent (read from the pipe after the send was seen).
    bridge.wait_for_line(re.escape(f"[Discord] carol: {RAW}"))
    assert bridge.count(re.escape(f"[Discord] carol: {RAW}")) == 1


def test_on_names_follow_the_guilds_later_events(fakes, start_bridge):
    guild_with_names(fakes)
    start_bridge(ON, wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    thread = "1100000000000000055"
    gateway.dispatch("CHANNEL_UPDATE", {"id": GENERAL, "type": 0, "guild_id": DISCORD_GUILD_ID,
                                        "name": "renamed", "position": 0})
    gateway.dispatch("THREAD_CREATE", {"id": thread, "type": 11, "guild_id": DISCORD_GUILD_ID,
                                       "parent_id": GENERAL, "name": "a thread",
                                       "newly_created": True})
    gateway.dispatch("GUILD_ROLE_CREATE", {"guild_id": DISCORD_GUILD_ID,
                                           "role": {"id": "1100000000000000078", "name": "Helpers",
                                                    "color": 0, "position": 2, "permissions": "0"}})
    gateway.dispatch("GUILD_ROLE_DELETE", {"guild_id": DISCORD_GUILD_ID, "role_id": MODS})
    gateway.dispatch_message(DISCORD_CHANNEL_ID,
                             f"<#{GENERAL}> <#{thread}> <@&1100000000000000078> <@&{MODS}>")
    assert texts(fakes, 1) == [HEAD + f"#renamed #a thread @Helpers <@&{MODS}>"]


def test_on_a_message_caught_up_is_named_too(fakes, start_bridge):
    guild_with_names(fakes)
    bridge = start_bridge(ON, wait_running=True)
    gateway = fakes.discord.gateway
    gateway.wait_for_identify()
    gateway.dispatch_message(DISCORD_CHANNEL_ID, "before")
    texts(fakes, 1)
    gateway.send_invalid_session(resumable=False)
    # Read back over REST, where mentions carry no member: the display name is taken.
    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, f"<@{ALICE}> in <#{GENERAL}> <:wave:1>",
                                  mentions=MENTIONS)
    gateway.wait_for_identify(index=1, timeout=15)
    bridge.wait_for_line(re.escape("[Discord] caught up 1 message(s) of channel " + DISCORD_CHANNEL_ID))
    assert texts(fakes, 2)[1] == HEAD + "@Alice A in #general :wave:"


def test_off_the_text_arrives_as_sent(fakes, start_bridge):
    guild_with_names(fakes)
    start_bridge(wait_running=True)
    gateway = fakes.discord.gateway
    assert gateway.wait_for_identify().d["intents"] == INTENTS
    gateway.dispatch_message(DISCORD_CHANNEL_ID, RAW, mentions=MENTIONS, mention_roles=[MODS])
    assert texts(fakes, 1) == [HEAD + RAW]


def test_check_says_what_the_setting_needs(fakes, tmp_path):
    done = run(["--check"], with_changes(default_env(fakes, tmp_path), ON))
    assert done.returncode == 0, done.stdout + done.stderr
    [line] = [line for line in done.lines if "DISCORD_MENTIONS_AS_NAMES" in line]
    assert line.startswith("ok") and "Guilds intent" in line, line
    assert TELEGRAM_TOKEN not in done.stdout and DISCORD_TOKEN not in done.stdout
    off = run(["--check"], default_env(fakes, tmp_path))
    assert "DISCORD_MENTIONS_AS_NAMES" not in off.stdout


def test_on_a_catch_up_at_start_waits_for_the_guild_that_follows_ready(fakes, start_bridge, tmp_path):
    state = {**ON, "STATE_FILE": tmp_path / "state.db"}
    guild_with_names(fakes)
    first = start_bridge(state, wait_running=True)
    fakes.discord.gateway.wait_for_identify()
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "before the stop")
    texts(fakes, 1)
    first.stop()

    fakes.discord.post_while_away(DISCORD_CHANNEL_ID, f"<#{GENERAL}> <@&{MODS}>")
    # The history is read back at once after READY; the guild comes a moment later.
    fakes.discord.gateway.set_guild_create_delay(0.5)
    second = start_bridge(state, wait_running=True)
    second.wait_for_line(re.escape("[Discord] caught up 1 message(s)"), timeout=15)
    assert texts(fakes, 2)[1] == HEAD + "#general @Moderators"
