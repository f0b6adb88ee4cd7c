#include "src/discord_listener/discord_catchup.h"

#include "platform/base/log.h"
#include "platform/discord/discord_limits.h"

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

using platform::DiscordHistoryPage;
using platform::DiscordHistoryQuery;

// As many ids as the gateway remembers for its own replays.
constexpr std::size_t kSeen = 4096;
// How far back the edits and deletions of relayed messages are read: one page at most.
constexpr std::chrono::hours kChangesWindow{1};

long long milliseconds(std::chrono::steady_clock::duration wait) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
}

} // namespace

DiscordCatchup::DiscordCatchup(CatchupSettings settings, Reader read,
                               std::function<void(const platform::DiscordMessageRecord&)> handle)
    : settings_(std::move(settings)), read_(std::move(read)), handle_(std::move(handle)),
      policy_(settings_.RetryLimit, settings_.Timing.value_or(platform::RepeatTiming::System())) {
    if (settings_.State) {
        auto stored = settings_.State->NewestDiscordMessage(settings_.ChannelID);
        if (!stored)
            log::Errorf("[State] the newest Discord message taken in cannot be read: {}",
                        stored.error().Text());
        else
            newest_ = *stored;
    }
}

DiscordCatchup::~DiscordCatchup() {
    Stop();
    if (worker_.joinable())
        worker_.join();
}

void DiscordCatchup::SessionStarted() {
    std::lock_guard lock(mu_);
    // Nothing taken in yet (a first start without a state file): nothing to read after.
    if (stopped_ || !newest_)
        return;
    if (!pending_)
        holdUntil_ = Clock::now() + settings_.LiveHold;
    pending_ = true;
    // A thread for the catch-up, ended with it: an idle channel costs none, however many
    // channels are read back.
    if (!running_) {
        if (worker_.joinable())
            worker_.join(); // ended, only returning
        running_ = true;
        worker_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void DiscordCatchup::Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
}

void DiscordCatchup::awaitCatchup() {
    std::unique_lock lock(mu_);
    auto through = [this] { return !pending_ || released_ || stopped_; };
    if (!changed_.wait_until(lock, holdUntil_, through)) {
        lock.unlock();
        release(0, "it has taken longer than live messages wait");
    }
}

void DiscordCatchup::HandleChange(const platform::DiscordMessageRecord& message) {
    awaitCatchup();
    std::lock_guard handing(handing_);
    handle_(message);
}

void DiscordCatchup::Handle(const platform::DiscordMessageRecord& message) {
    awaitCatchup();
    std::lock_guard handing(handing_);
    if (!takeIn(message)) {
        log::Logf("[Discord] message {} was caught up already; skipped", message.ID);
        return;
    }
    handle_(message);
    noteTakenIn(message, true);
}

void DiscordCatchup::release(std::uint64_t after, const std::string& why) {
    std::lock_guard lock(mu_);
    if (released_ || !pending_)
        return;
    released_ = true;
    changed_.notify_all();
    if (after != 0) {
        log::Warnf("[Discord] catching up on channel {} is held ({}); live messages go on, and "
                   "those posted after message {} while the gateway was away follow them",
                   settings_.ChannelID, why, after);
    } else {
        log::Warnf("[Discord] catching up on channel {} is held ({}); live messages go on, and "
                   "those posted while the gateway was away follow them",
                   settings_.ChannelID, why);
    }
}

bool DiscordCatchup::takeIn(const platform::DiscordMessageRecord& message) {
    if (message.ChannelID != settings_.ChannelID)
        return true;
    auto id = platform::ParseSnowflake(message.ID);
    if (!id)
        return true;
    std::lock_guard lock(mu_);
    if (!seen_.insert(*id).second)
        return false;
    seenOrder_.push_back(*id);
    if (seenOrder_.size() > kSeen) {
        seen_.erase(seenOrder_.front());
        seenOrder_.pop_front();
    }
    // An id from the far future kept as the newest would keep every later message out.
    if ((!newest_ || *id > *newest_) &&
        !platform::SnowflakeFromTheFuture(*id, std::chrono::system_clock::now()))
        newest_ = *id;
    return true;
}

void DiscordCatchup::noteTakenIn(const platform::DiscordMessageRecord& message, bool live) {
    if (!settings_.State || message.ChannelID != settings_.ChannelID)
        return;
    auto id = platform::ParseSnowflake(message.ID);
    if (!id)
        return;
    if (live) {
        std::lock_guard lock(mu_);
        if (pending_)
            return; // ahead of a catch-up, which notes the newest when it ends
    }
    noteNewest(*id);
}

void DiscordCatchup::noteNewest(std::uint64_t id) {
    if (!settings_.State || platform::SnowflakeFromTheFuture(id, std::chrono::system_clock::now()))
        return;
    // Only moves forwards; a failed write means a later start reads back from an older
    // message, whose repeats are known by their ids while they wait.
    if (auto noted = settings_.State->NoteDiscordMessage(settings_.ChannelID, id); !noted)
        log::Errorf("[State] Discord message {} not noted as taken in: {}", id,
                    noted.error().Text());
}

bool DiscordCatchup::waitFor(Clock::duration duration) {
    if (settings_.Timing) {
        settings_.Timing->Sleep(duration);
        std::lock_guard lock(mu_);
        return !stopped_;
    }
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, duration, [this] { return stopped_; });
}

DiscordCatchup::Clock::time_point DiscordCatchup::now() const {
    return policy_.Now();
}

void DiscordCatchup::held(std::optional<Clock::time_point> since) {
    if (settings_.OnHeld)
        settings_.OnHeld(since);
}

void DiscordCatchup::run() {
    std::unique_lock lock(mu_);
    // Again while a new session came during the catch-up.
    while (pending_ && !stopped_) {
        std::optional<std::uint64_t> after = newest_;
        lock.unlock();
        // Nothing taken in yet (a first start without a state file): nothing to read after.
        if (after && settings_.Limit > 0)
            catchUp(*after);
        if (after && settings_.RelayedIDs)
            catchUpChanges(*after);
        held(std::nullopt);
        {
            // The live messages that went ahead were not noted; the newest taken in now is.
            std::lock_guard handing(handing_);
            lock.lock();
            const bool wentAhead = released_;
            const std::optional<std::uint64_t> newest = newest_;
            pending_ = false;
            released_ = false;
            changed_.notify_all();
            lock.unlock();
            if (wentAhead && newest)
                noteNewest(*newest);
        }
        lock.lock();
    }
    pending_ = false;
    running_ = false;
    changed_.notify_all();
}

std::optional<DiscordHistoryPage> DiscordCatchup::readPage(const DiscordHistoryQuery& query,
                                                           platform::RepeatPolicy::Budget& budget,
                                                           std::string& why) {
    bool waited = false;
    for (;;) {
        platform::AttemptFailure failure;
        auto page = read_(settings_.ChannelID, query, failure);
        if (page) {
            if (waited)
                held(std::nullopt);
            why.clear();
            return std::move(*page);
        }
        why = page.error().Text();
        auto repeat = budget.Next(failure, true);
        if (!repeat)
            return std::nullopt;
        // Live messages are not held for a read that waits longer than they may.
        if (budget.Waited() > settings_.LiveHold) {
            release(query.Anchor == DiscordHistoryQuery::Side::After ? query.ID : 0,
                    "reading it back waits " + std::to_string(milliseconds(budget.Waited())) +
                        " ms for repeats");
        }
        log::Warnf("[Discord] reading back channel {} failed: {}; repeating in {} ms",
                   settings_.ChannelID, why, milliseconds(repeat->After));
        held(now());
        waited = true;
        if (!waitFor(repeat->After)) {
            why.clear();
            return std::nullopt;
        }
    }
}

void DiscordCatchup::catchUp(std::uint64_t after) {
    platform::RepeatPolicy::Budget budget = policy_.Start(platform::RepeatService::Discord);
    std::size_t relayed = 0, read = 0;
    bool more = false;
    std::string failure;
    std::uint64_t position = after;
    while (read < settings_.Limit) {
        DiscordHistoryQuery query{DiscordHistoryQuery::Side::After, position,
                                  std::min(settings_.Limit - read, platform::kDiscordHistoryPage)};
        auto page = readPage(query, budget, failure);
        if (!page) {
            if (failure.empty())
                return; // stopped
            break;
        }
        // Handed on before the next page is read: one page is held at a time.
        for (const platform::DiscordHistoryMessage& message : page->Messages) {
            ++read;
            std::lock_guard handing(handing_);
            if (!takeIn(message.Message))
                continue;
            if (!message.Message.AuthorBot) {
                handle_(message.Message);
                ++relayed;
            }
            noteTakenIn(message.Message, false);
        }
        // A short page is the last; a page that does not move the bound would repeat itself.
        if (page->Elements < query.Limit || page->NewestID <= position)
            break;
        position = page->NewestID;
        more = read >= settings_.Limit;
    }
    const std::string& channel = settings_.ChannelID;
    if (!failure.empty()) {
        log::Errorf("[Discord] caught up {} message(s) of channel {}; reading back the rest "
                    "failed: {}; those posted after message {} while the gateway was away are not "
                    "relayed",
                    relayed, channel, failure, position);
        return;
    }
    if (!more) {
        log::Logf("[Discord] caught up {} message(s) of channel {}", relayed, channel);
        return;
    }
    // The rest is left out for good: the channel's newest message counts as taken in, so no
    // later start or session relays it either.
    std::string why;
    auto newest = readPage({DiscordHistoryQuery::Side::Newest, 0, 1}, budget, why);
    if (!newest) {
        log::Warnf("[Discord] caught up {} message(s) of channel {}; more were posted meanwhile "
                   "than CATCHUP_LIMIT ({}) takes, and the channel's newest message cannot be "
                   "read ({}): the later ones are left out until a live message is taken in",
                   relayed, channel, settings_.Limit, why.empty() ? "stopped" : why);
        return;
    }
    if (newest->NewestID <= position) {
        log::Logf("[Discord] caught up {} message(s) of channel {}", relayed, channel);
        return;
    }
    {
        std::lock_guard handing(handing_);
        std::lock_guard lock(mu_);
        if (!newest_ || newest->NewestID > *newest_)
            newest_ = newest->NewestID;
    }
    noteNewest(newest->NewestID);
    log::Warnf("[Discord] caught up {} message(s) of channel {}; more were posted meanwhile than "
               "CATCHUP_LIMIT ({}) takes: those after message {} up to message {} are left out "
               "for good",
               relayed, channel, settings_.Limit, position, newest->NewestID);
}

void DiscordCatchup::catchUpChanges(std::uint64_t newest) {
    const std::uint64_t hourAgo =
        platform::SnowflakeAt(std::chrono::system_clock::now() - kChangesWindow);
    if (newest <= hourAgo)
        return; // nothing was taken in within the window
    platform::RepeatPolicy::Budget budget = policy_.Start(platform::RepeatService::Discord);
    std::string why;
    // The newest page up to the newest taken in; what came after was read as new.
    auto page = readPage({DiscordHistoryQuery::Side::Before, newest + 1, 100}, budget, why);
    if (!page) {
        if (!why.empty())
            log::Errorf("[Discord] edits and deletions of channel {} not read back: {}",
                        settings_.ChannelID, why);
        return;
    }
    std::size_t edits = 0, deletions = 0;
    std::unordered_set<std::uint64_t> relayed;
    for (std::uint64_t id : settings_.RelayedIDs()) {
        if (id > hourAgo && id <= newest)
            relayed.insert(id);
    }
    std::unordered_set<std::uint64_t> present(page->Unreadable.begin(), page->Unreadable.end());
    for (const platform::DiscordHistoryMessage& message : page->Messages) {
        present.insert(message.ID);
        if (message.ID <= hourAgo || !message.Edited || !relayed.contains(message.ID))
            continue;
        platform::DiscordMessageRecord edit = message.Message;
        edit.Event = platform::DiscordMessageEvent::Update;
        std::lock_guard handing(handing_);
        handle_(edit);
        ++edits;
    }
    // A deletion is told only where the page names every message: all of them up to the newest
    // when it is short, from its oldest on when it is full.
    if (page->EveryID) {
        const std::uint64_t from =
            page->Elements < 100 ? hourAgo : std::max(hourAgo, page->OldestID);
        std::vector<std::uint64_t> gone;
        for (std::uint64_t id : relayed) {
            if (id > from && !present.contains(id))
                gone.push_back(id);
        }
        std::sort(gone.begin(), gone.end());
        for (std::uint64_t id : gone) {
            platform::DiscordMessageRecord deletion;
            deletion.ID = std::to_string(id);
            deletion.ChannelID = settings_.ChannelID;
            deletion.Event = platform::DiscordMessageEvent::Delete;
            std::lock_guard handing(handing_);
            handle_(deletion);
            ++deletions;
        }
    }
    log::Logf("[Discord] caught up {} edit(s) and {} deletion(s) of relayed messages of channel {}",
              edits, deletions, settings_.ChannelID);
}

} // namespace velmora
