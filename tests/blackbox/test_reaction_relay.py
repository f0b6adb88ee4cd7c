"""Reactions both ways (RELAY_REACTIONS): a Discord reaction on a post relaying a Telegram
message is set by the bot on that message (one reaction: the latest still held), a Telegram
reaction on a message relaying a Discord one is added by the bot to it; each goes when nobody's
of that emoji remains. Emoji the other side cannot show are skipped with a line, and the bridge's
own reactions never come back."""

from __future__ import annotations

import json
import re

from fakes import DISCORD_CHANNEL_ID, DISCORD_GUILD_ID, TELEGRAM_CHAT_ID, custom_emoji
from fakes.discord import BOT_USER
from fakes.telegram import make_message

REACTIONS = {"RELAY_REACTIONS": "true"}
ALICE, BOB = "1300000000000000011", "1300000000000000012"
HEART_DISCORD = "\u2764\ufe0f"  # Discord names the heart with its selector, Telegram without
HEART_TELEGRAM = "\u2764"


def relay_from_telegram(fakes, text):
    """A Telegram message relayed and mapped; its id and the id of the Discord post it became.
    (The main channel's outbox delivers in order, and a relay is mapped before the next goes: once
    a later message is posted, the first is in the map.)"""
    message = make_message(text)
    fakes.telegram.push_update({"message": message})
    fakes.telegram.push_message("barrier " + text)
    post = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID,
                                          where=lambda m: m.content.endswith(": " + text))
    fakes.discord.wait_for_message(DISCORD_CHANNEL_ID,
                                   where=lambda m: m.content.endswith(": barrier " + text))
    return message["message_id"], post.message["id"]


def relay_from_discord(fakes, text):
    """A Discord message relayed and mapped; its id and the id of its Telegram copy (mapped once
    a later message went, as above)."""
    original = fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, text)
    fakes.discord.gateway.dispatch_message(DISCORD_CHANNEL_ID, "barrier " + text)
    sent = fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda r: r.fields.get("text", "").endswith(": " + text))
    fakes.telegram.wait_for_answered(
        "sendMessage", where=lambda r: r.fields.get("text", "").endswith(": barrier " + text))
    copy = next(mid for (chat, mid), m in fakes.telegram.sent.items() if m.get("text") == sent.fields["text"])
    return original["id"], copy


def set_reactions(fakes, count):
    """The reaction lists of the first `count` setMessageReaction calls, in order."""
    calls = fakes.telegram.requests.wait(lambda r: r.extra["api_method"] == "setMessageReaction",
                                         count=count)
    return [[r["emoji"] for r in json.loads(c.fields["reaction"])] for c in calls]


def discord_changes(fakes, count):
    """(method, emoji as sent in the path) of the first `count` reaction requests."""
    return [(r.method, r.extra["raw_emoji"]) for r in fakes.discord.reactions.requests.wait(count=count)]


def test_discord_reactions_set_the_latest_held_one_on_the_telegram_original(fakes, start_bridge):
    bridge = start_bridge(REACTIONS)
    message_id, post = relay_from_telegram(fakes, "vote")
    react = fakes.discord.reactions.react
    react(DISCORD_CHANNEL_ID, post, "👍", user_id=ALICE)
    react(DISCORD_CHANNEL_ID, post, "👍🏽", user_id=BOB)  # a skin tone counts as the emoji
    react(DISCORD_CHANNEL_ID, post, HEART_DISCORD, user_id=BOB)
    react(DISCORD_CHANNEL_ID, post, HEART_DISCORD, user_id=BOB, add=False)
    react(DISCORD_CHANNEL_ID, post, "👍", user_id=ALICE, add=False)  # Bob's thumb remains
    react(DISCORD_CHANNEL_ID, post, "👍🏽", user_id=BOB, add=False)
    assert set_reactions(fakes, 4) == [["👍"], [HEART_TELEGRAM], ["👍"], []]
    calls = fakes.telegram.calls("setMessageReaction")
    assert {(int(c.fields["chat_id"]), int(c.fields["message_id"])) for c in calls} == {
        (TELEGRAM_CHAT_ID, message_id)}
    assert fakes.telegram.bot_reactions(TELEGRAM_CHAT_ID, message_id) == []
    bridge.wait_for_line(re.escape(
        f"[Bridge] reaction taken away from Telegram message {message_id} in chat {TELEGRAM_CHAT_ID}: done"))


def test_a_moderator_clearing_discord_reactions_clears_the_bots(fakes, start_bridge):
    start_bridge(REACTIONS)
    message_id, post = relay_from_telegram(fakes, "tidy up")
    react = fakes.discord.reactions.react
    react(DISCORD_CHANNEL_ID, post, "👍", user_id=ALICE)
    react(DISCORD_CHANNEL_ID, post, "🔥", user_id=BOB)
    fakes.discord.reactions.clear(DISCORD_CHANNEL_ID, post, "🔥")
    fakes.discord.reactions.clear(DISCORD_CHANNEL_ID, post)
    assert set_reactions(fakes, 4) == [["👍"], ["🔥"], ["👍"], []]


def test_discord_reactions_telegram_cannot_show_are_skipped_and_the_bots_own_ignored(
        fakes, start_bridge):
    bridge = start_bridge(REACTIONS)
    message_id, post = relay_from_telegram(fakes, "look")
    react = fakes.discord.reactions.react
    react(DISCORD_CHANNEL_ID, post, "party_parrot", emoji_id="1400000000000000001", user_id=ALICE)
    react(DISCORD_CHANNEL_ID, post, "🦀", user_id=ALICE)  # no Telegram reaction
    react(DISCORD_CHANNEL_ID, post, "🔥", user_id=BOT_USER["id"])  # the bridge's own
    # Added before the start: the removal alone arrives.
    fakes.discord.gateway.dispatch("MESSAGE_REACTION_REMOVE", {
        "user_id": BOB, "type": 0, "channel_id": DISCORD_CHANNEL_ID, "message_id": post,
        "guild_id": DISCORD_GUILD_ID, "emoji": {"id": None, "name": "🔥"}, "burst": False})
    react(DISCORD_CHANNEL_ID, post, "🎉", user_id=BOB)
    assert set_reactions(fakes, 1) == [["🎉"]]
    bridge.wait_for_line(re.escape(
        f"[Discord] reaction :party_parrot: (1400000000000000001) on message {post} skipped: a "
        "custom emoji cannot be shown on Telegram"))
    bridge.wait_for_line(re.escape(
        f'[Discord] reaction "🦀" on message {post} skipped: Telegram does not allow it as a reaction'))
    bridge.wait_for_line(re.escape(
        f'[Discord] removal of reaction "🔥" on message {post} not relayed: its adding was not seen'))
    bridge.wait_for_line(re.escape(f"set on Telegram message {message_id} in chat {TELEGRAM_CHAT_ID}: done"))
    assert len(fakes.telegram.calls("setMessageReaction")) == 1


def test_a_reaction_the_chat_does_not_offer_is_refused_once_and_logged(fakes, start_bridge):
    fakes.telegram.limit_reactions(TELEGRAM_CHAT_ID, ["👍"])
    bridge = start_bridge(REACTIONS)
    message_id, post = relay_from_telegram(fakes, "limited")
    fakes.discord.reactions.react(DISCORD_CHANNEL_ID, post, "🔥", user_id=ALICE)
    fakes.discord.reactions.react(DISCORD_CHANNEL_ID, post, "👍", user_id=ALICE)
    assert set_reactions(fakes, 2) == [["🔥"], ["👍"]]
    bridge.wait_for_line(re.escape(
        f'[Bridge] reaction "🔥" set on Telegram message {message_id} in chat {TELEGRAM_CHAT_ID} '
        "failed: Bad Request: REACTION_INVALID"))
    assert fakes.telegram.bot_reactions(TELEGRAM_CHAT_ID, message_id) == [{"type": "emoji", "emoji": "👍"}]


def test_telegram_reactions_reach_the_discord_original_until_nobodys_remains(fakes, start_bridge):
    bridge = start_bridge(REACTIONS)
    original, copy = relay_from_discord(fakes, "lunch?")
    push = fakes.telegram.push_reaction
    push(copy, old=[], new=["👍"], user_id=5550002)
    push(copy, old=[], new=["👍"], user_id=5550003)  # already there: nothing to add
    push(copy, old=["👍"], new=[HEART_TELEGRAM], user_id=5550002)  # one thumb remains
    push(copy, old=["👍"], new=[], user_id=5550003)
    push(copy, old=[], new=[custom_emoji("5368324170671202286")], user_id=5550004)
    push(copy, old=[HEART_TELEGRAM], new=[], user_id=5550002)
    changes = discord_changes(fakes, 4)
    assert changes == [("PUT", "%F0%9F%91%8D"), ("PUT", "%E2%9D%A4%EF%B8%8F"),
                       ("DELETE", "%F0%9F%91%8D"), ("DELETE", "%E2%9D%A4%EF%B8%8F")]
    requests = fakes.discord.reactions.requests.items()
    assert {(r.extra["channel_id"], r.extra["message_id"], r.extra["user"]) for r in requests} == {
        (DISCORD_CHANNEL_ID, original, "@me")}
    assert all(r.status == 204 for r in requests)
    bridge.wait_for_line(re.escape(
        f'[Telegram] reaction "custom_emoji:5368324170671202286" on message {copy} in chat '
        f"{TELEGRAM_CHAT_ID} skipped: a custom emoji cannot be shown on Discord"))
    bridge.wait_for_line(re.escape(f'[Bridge] reaction "{HEART_DISCORD}" removed from Discord message {original}: done'))
    assert fakes.discord.reactions.on_message(DISCORD_CHANNEL_ID, original) == []
    # Reactions on a relayed Discord message go there instead of the notice; the echoes of the
    # bot's own (Discord sends them as anyone's) set nothing on Telegram.
    assert not any(m.content == "реакция поставлена" for m in fakes.discord.created(DISCORD_CHANNEL_ID))
    assert fakes.telegram.calls("setMessageReaction") == []


def test_anonymous_totals_and_the_bots_own_telegram_reaction(fakes, start_bridge):
    bridge = start_bridge(REACTIONS)
    poll = fakes.telegram.wait_for_request("getUpdates")
    assert json.loads(poll.fields["allowed_updates"]) == [
        "message", "message_reaction", "message_reaction_count"]
    original, copy = relay_from_discord(fakes, "channel post")
    bot = fakes.telegram.bot_user["id"]
    fakes.telegram.push_reaction(copy, old=[], new=["🔥"], user_id=bot, first_name="Velmora")

    def totals(*counts):
        return {"message_reaction_count": {
            "chat": {"id": TELEGRAM_CHAT_ID, "type": "channel"}, "message_id": copy, "date": 1,
            "reactions": [{"type": {"type": "emoji", "emoji": e}, "total_count": n} for e, n in counts]}}

    fakes.telegram.push_update(totals(("👍", 2)))
    fakes.telegram.push_update(totals(("👍", 1), ("🎉", 1)))
    fakes.telegram.push_update(totals())
    assert discord_changes(fakes, 3) == [("PUT", "%F0%9F%91%8D"), ("PUT", "%F0%9F%8E%89"),
                                         ("DELETE", "%F0%9F%8E%89")]
    assert discord_changes(fakes, 4)[3] == ("DELETE", "%F0%9F%91%8D")
    bridge.wait_for_line(re.escape(
        f"[Telegram] the bot's own reaction on message {copy} in chat {TELEGRAM_CHAT_ID} skipped"))
    assert len(fakes.discord.reactions.requests) == 4


def test_a_reaction_to_a_telegram_message_still_posts_the_notice_and_the_duplicate(
        fakes, start_bridge):
    start_bridge(REACTIONS)
    message_id, _ = relay_from_telegram(fakes, "keep this")
    fakes.telegram.push_reaction(message_id, old=[], new=["\u270d"])
    notice = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.startswith("р"))
    assert notice.content == "реакция поставлена"
    assert len(fakes.discord.reactions.requests) == 0


def test_off_reactions_are_neither_asked_for_nor_carried(fakes, bridge):
    poll = fakes.telegram.wait_for_request("getUpdates")
    assert poll.fields["allowed_updates"] == '["message","message_reaction"]'
    _, post = relay_from_telegram(fakes, "plain")
    fakes.discord.reactions.react(DISCORD_CHANNEL_ID, post, "👍", user_id=ALICE)
    _, copy = relay_from_discord(fakes, "from discord")
    fakes.telegram.push_reaction(copy, old=[], new=["👍"])
    # As ever, a Telegram reaction posts the notice.
    notice = fakes.discord.wait_for_message(DISCORD_CHANNEL_ID, where=lambda m: m.content.startswith("р"))
    assert notice.content == "реакция поставлена"
    assert fakes.telegram.calls("setMessageReaction") == []
    assert len(fakes.discord.reactions.requests) == 0
