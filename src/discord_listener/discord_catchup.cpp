#include "src/discord_listener/discord_catchup.h"

#include "platform/base/log.h"

#include <algorithm>

namespace velmora {
namespace {

// As many ids as the gateway remembers for its own replays.
constexpr std::size_t kSeen = 4096;

} // namespace

DiscordCatchup::DiscordCatchup(CatchupSettings settings, Reader read,
                               std::function<void(const platform::DiscordMessageCreate&)> handle)
    : settings_(std::move(settings)), read_(std::move(read)), handle_(std::move(handle)) {
    if (settings_.State) {
        auto stored = settings_.State->NewestDiscordMessage(settings_.ChannelID);
        if (!stored)
            log::Errorf("[State] the newest Discord message taken in cannot be read: {}",
                        stored.error().Text());
        else
            newest_ = *stored;
    }
    worker_ = std::thread([this] { run(); });
}

DiscordCatchup::~DiscordCatchup() {
    Stop();
    if (worker_.joinable())
        worker_.join();
}

void DiscordCatchup::SessionStarted() {
    std::lock_guard lock(mu_);
    pending_ = true;
    changed_.notify_all();
}

void DiscordCatchup::Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
}

void DiscordCatchup::Handle(const platform::DiscordMessageCreate& message) {
    {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !pending_ || stopped_; });
    }
    std::lock_guard handing(handing_);
    if (!takeIn(message)) {
        log::Logf("[Discord] message {} was caught up already; skipped", message.ID);
        return;
    }
    handle_(message);
    noteTakenIn(message);
}

bool DiscordCatchup::takeIn(const platform::DiscordMessageCreate& message) {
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
    if (!newest_ || *id > *newest_)
        newest_ = *id;
    return true;
}

void DiscordCatchup::noteTakenIn(const platform::DiscordMessageCreate& message) {
    if (!settings_.State || message.ChannelID != settings_.ChannelID)
        return;
    auto id = platform::ParseSnowflake(message.ID);
    if (!id)
        return;
    // Only moves forwards; a failed write means a later start reads back from an older
    // message, whose repeats are known by their ids while they wait.
    if (auto noted = settings_.State->NoteDiscordMessage(settings_.ChannelID, *id); !noted)
        log::Errorf("[State] Discord message {} not noted as taken in: {}", *id,
                    noted.error().Text());
}

bool DiscordCatchup::waitFor(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, duration, [this] { return stopped_; });
}

void DiscordCatchup::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ || stopped_; });
        if (stopped_)
            break;
        std::optional<std::uint64_t> after = newest_;
        lock.unlock();
        // Nothing taken in yet (a first start without a state file): nothing to read after.
        if (after && settings_.Limit > 0)
            catchUp(*after);
        lock.lock();
        pending_ = false;
        changed_.notify_all();
    }
    pending_ = false;
    changed_.notify_all();
}

void DiscordCatchup::catchUp(std::uint64_t after) {
    std::size_t relayed = 0, read = 0;
    bool more = false;
    std::string failure;
    auto retry = settings_.FirstRetry;
    for (int attempt = 1; attempt <= settings_.Attempts; ++attempt) {
        platform::DiscordHistory history =
            read_(settings_.ChannelID, after, settings_.Limit - read);
        for (const platform::DiscordHistoryMessage& message : history.Messages) {
            after = std::max(after, message.ID);
            ++read;
            std::lock_guard handing(handing_);
            if (!takeIn(message.Message))
                continue;
            if (!message.Message.AuthorBot) {
                handle_(message.Message);
                ++relayed;
            }
            noteTakenIn(message.Message);
        }
        more = history.MoreWaiting;
        if (!history.Failure) {
            failure.clear();
            break;
        }
        failure = history.Failure.Text();
        // A refusal will not pass: the live messages are not held for it.
        if (!history.Transient || attempt == settings_.Attempts || read >= settings_.Limit)
            break;
        auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry);
        if (history.RetryAfter && *history.RetryAfter > wait)
            wait = *history.RetryAfter;
        log::Warnf("[Discord] reading back channel {} failed: {}; repeating in {} ms",
                   settings_.ChannelID, failure,
                   std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        if (!waitFor(wait))
            return;
        retry *= 2;
    }
    if (!failure.empty()) {
        log::Errorf("[Discord] caught up {} message(s) of channel {}; reading back the rest "
                    "failed: {}",
                    relayed, settings_.ChannelID, failure);
    } else if (more) {
        log::Warnf("[Discord] caught up {} message(s) of channel {}; more were posted meanwhile "
                   "than CATCHUP_LIMIT ({}) takes, the later ones are left out",
                   relayed, settings_.ChannelID, settings_.Limit);
    } else {
        log::Logf("[Discord] caught up {} message(s) of channel {}", relayed, settings_.ChannelID);
    }
}

} // namespace velmora
