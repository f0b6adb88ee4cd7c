#include "platform/discord/gateway/discord_gateway.h"

#include "platform/base/exception_text.h"
#include "platform/base/log.h"
#include "platform/discord/discord_history.h"
#include "platform/discord/discord_limits.h"
#include "platform/discord/gateway/gateway_pacer.h"
#include "platform/discord/gateway/gateway_payload.h"
#include "platform/discord/gateway/gateway_policy.h"
#include "platform/discord/gateway/gateway_session.h"
#include "platform/discord/gateway/recent_ids.h"
#include "platform/discord/gateway/worker_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

namespace velmora::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Message ids remembered across connections, far more than a resume replays.
constexpr std::size_t kRecentMessageIds = 4096;

// "3 s", or "2.4 s" for the waits that are not whole seconds.
std::string seconds(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + " s";
    }
    const auto tenths = (delay.count() + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

void notify(const std::function<void()>& hook) {
    if (hook) {
        hook();
    }
}

} // namespace

// Everything but the constructor, Open, Stop, the accessors and the destructor runs on the one
// I/O thread, which is the strand for all gateway state.
struct DiscordGateway::Impl {
    Impl(GatewaySettings settingsIn, UrlProvider urlProviderIn, MessageHandler handlerIn,
         GatewayObserver observerIn)
        : settings(std::move(settingsIn)), urlProvider(std::move(urlProviderIn)),
          handler(std::make_shared<const MessageHandler>(std::move(handlerIn))),
          observer(std::move(observerIn)),
          pool(WorkerPool::Limits{settings.MaxHandlerThreads, settings.MaxQueuedEvents,
                                  settings.HandlerIdleTimeout}),
          work(asio::make_work_guard(io)), backoffTimer(io),
          pacer(settings.InitialBackoff, settings.MaxBackoff), random(std::random_device{}()) {
        try {
            thread = std::thread([this] {
                io.run();
                ioDone.set_value();
            });
        } catch (const std::system_error& e) {
            startError = Error::Fail(std::string("cannot start the gateway thread: ") + e.what());
        }
    }

    // If posting the stop or joining fails, the io thread still runs on this object: ending the
    // process is the only safe outcome.
    ~Impl() { // NOLINT(bugprone-exception-escape)
        stopping = true;
        if (!thread.joinable()) {
            return;
        }
        asio::post(io, [this] {
            backoffTimer.cancel();
            if (current) {
                current->Shutdown();
            }
        });
        work.reset();
        thread.join();
    }

    void spawnRun();
    asio::awaitable<void> run();
    asio::awaitable<bool> round(bool first);
    asio::awaitable<GatewayAttempt> connectOnce();
    std::shared_ptr<GatewayConnection> makeConnection(bool resuming);
    Result<std::string> gatewayUrl();
    void settleOpen(Error error);
    void established(bool resumed);
    void connectionEnded(bool wasEstablished);
    bool stop(Clock::time_point deadline);

    const GatewaySettings settings;
    const UrlProvider urlProvider;
    // Shared with the handler jobs, so one that Stop abandoned never outlives it.
    const std::shared_ptr<const MessageHandler> handler;
    const GatewayObserver observer;
    WorkerPool pool;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::steady_timer backoffTimer;
    std::thread thread;
    std::promise<void> ioDone;
    Error startError;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopCalled{false};
    std::mutex openMutex;
    bool opened = false; // guarded by openMutex

    std::atomic<bool> ready{false};
    std::atomic<std::uint64_t> sessionsStarted{0};
    std::atomic<std::uint64_t> resumes{0};
    std::atomic<std::uint64_t> reconnects{0};

    // I/O thread only.
    std::optional<std::promise<Error>> openResult;
    GatewayResumeState resume;
    RecentIds recentMessages{kRecentMessageIds};
    GatewayPacer pacer;
    std::string cachedGatewayUrl;
    std::shared_ptr<GatewayConnection> current;
    std::minstd_rand random;
};

void DiscordGateway::Impl::settleOpen(Error error) {
    if (openResult) {
        openResult->set_value(std::move(error));
        openResult.reset();
    }
}

void DiscordGateway::Impl::established(bool resumed) {
    pacer.SessionUp(Clock::now());
    ready = true;
    settleOpen(Error{});
    if (resumed) {
        ++resumes;
        notify(observer.OnSessionResumed);
    } else {
        ++sessionsStarted;
        notify(observer.OnSessionStarted);
    }
}

void DiscordGateway::Impl::connectionEnded(bool wasEstablished) {
    ready = false;
    if (wasEstablished) {
        notify(observer.OnDisconnected);
    }
}

Result<std::string> DiscordGateway::Impl::gatewayUrl() {
    if (!cachedGatewayUrl.empty()) {
        return cachedGatewayUrl;
    }
    if (!urlProvider) {
        return Error::Fail("no gateway URL provider");
    }
    Result<std::string> url = Error::Fail("the gateway URL provider failed");
    try {
        url = urlProvider();
    } catch (const std::exception& e) {
        return Error::Fail(std::string("getting the gateway URL: ") + e.what());
    } catch (...) {
        return Error::Fail("getting the gateway URL: unknown exception");
    }
    if (!url) {
        return Error::Fail("getting the gateway URL: " + url.error().Text());
    }
    cachedGatewayUrl = *url;
    return url;
}

std::shared_ptr<GatewayConnection> DiscordGateway::Impl::makeConnection(bool resuming) {
    GatewayConnection::Hooks hooks;
    hooks.OnIdentify = [this] { pacer.Identified(Clock::now()); };
    hooks.OnEstablished = [this](bool resumed) { established(resumed); };
    hooks.OnMessage = [this](DiscordMessageRecord message) {
        // Only creates are told apart by id: an edit or deletion carries its message's.
        if (message.Event == DiscordMessageEvent::Create && !recentMessages.Insert(message.ID)) {
            log::Warnf("[Discord] message {} delivered again by the gateway; skipped", message.ID);
            return;
        }
        // Taken as the newest message seen, such an id would hide every later one from the
        // catch-up; the message itself is relayed, without the id.
        if (const auto id = ParseSnowflake(message.ID);
            message.Event == DiscordMessageEvent::Create && id &&
            SnowflakeFromTheFuture(*id, std::chrono::system_clock::now())) {
            log::Warnf("[Discord] message id {} refused: its time lies in the future; the message "
                       "is relayed without it",
                       message.ID);
            message.ID.clear();
        }
        // Each message is its own job, so a slow relay does not hold up the next one.
        const std::size_t bytes = MessageBytes(message);
        const bool queued = pool.Submit(
            [handler = handler, message = std::move(message)]() mutable {
                (*handler)(std::move(message));
            },
            bytes);
        if (!queued) {
            log::Errorf("[Discord] stop: a received message was not relayed");
        }
    };
    hooks.OnGuildEvent = observer.OnGuildEvent;
    hooks.Backlog = [this] { return GatewayBacklog{pool.Queued(), pool.HeldBytes()}; };
    hooks.Progress = observer.Progress;
    hooks.BacklogLimit = {settings.MaxQueuedEvents, settings.MaxHeldBytes};
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    return std::make_shared<GatewayConnection>(io.get_executor(), settings, resume,
                                               std::move(hooks), resuming, jitter);
}

asio::awaitable<GatewayAttempt> DiscordGateway::Impl::connectOnce() {
    GatewayAttempt attempt;
    const bool resuming = resume.CanResume();
    const bool viaResumeUrl = resuming && !resume.ResumeUrl.empty();
    std::string base;
    if (viaResumeUrl) {
        base = resume.ResumeUrl;
    } else {
        auto url = gatewayUrl(); // may block on a REST call; nothing else needs this thread now
        if (!url) {
            attempt.Failure = url.error();
            co_return attempt;
        }
        base = std::move(*url);
    }
    auto endpoint = ParseGatewayUrl(WithGatewayQuery(base));
    if (!endpoint) {
        attempt.Failure = endpoint.error();
    } else if (!stopping) {
        current = makeConnection(resuming);
        observer.Progress->Tick(settings.HandshakeTimeout);
        attempt =
            co_await current->Run(std::move(*endpoint), Clock::now() + settings.HandshakeTimeout);
        current.reset();
    }
    // A host that did not get as far as Hello is not retried blindly: a broken resume URL
    // falls back to the main URL, and the main URL is asked for again.
    if (!attempt.ReachedHello) {
        if (viaResumeUrl) {
            resume.ResumeUrl.clear();
        } else {
            cachedGatewayUrl.clear();
        }
    }
    co_return attempt;
}

// One attempt and the wait before it; false when the client is done.
asio::awaitable<bool> DiscordGateway::Impl::round(bool first) {
    const double random01 = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    const auto delay = pacer.Delay(Clock::now(), !resume.CanResume(), random01);
    if (!first) {
        ++reconnects;
        notify(observer.OnReconnecting);
        if (delay.count() > 0) {
            log::Logf("[Discord] reconnecting to the gateway in {}", seconds(delay));
        } else {
            log::Logf("[Discord] reconnecting to the gateway now");
        }
    }
    observer.Progress->Tick(delay);
    if (delay.count() > 0) {
        boost::system::error_code ec;
        backoffTimer.expires_after(delay);
        co_await backoffTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping) {
            co_return false;
        }
    }
    GatewayAttempt attempt = co_await connectOnce();
    pacer.Ended(Clock::now(), attempt.InvalidSession);
    connectionEnded(attempt.Established);
    if (stopping) {
        co_return false;
    }
    if (attempt.Final) {
        log::Errorf("[Discord] {}", attempt.Failure.Text());
        if (observer.OnFinal)
            observer.OnFinal(attempt.Failure.Text());
        settleOpen(std::move(attempt.Failure));
        co_return false;
    }
    log::Warnf("[Discord] gateway connection {}: {}", attempt.Established ? "closed" : "failed",
               attempt.Failure.Text());
    settleOpen(std::move(attempt.Failure));
    co_return true;
}

asio::awaitable<void> DiscordGateway::Impl::run() {
    bool first = true;
    while (!stopping) {
        std::exception_ptr failure;
        bool again = false;
        try {
            again = co_await round(first);
        } catch (...) {
            failure = std::current_exception();
        }
        first = false;
        if (!failure) {
            if (!again) {
                break;
            }
            continue;
        }
        // Memory exhaustion, or a throwing observer: this connection is lost, not the client.
        const std::string what = ExceptionText(failure);
        log::Errorf("[Discord] gateway client failed: {}; reconnecting", what);
        const bool wasEstablished = ready;
        if (current) {
            current->Shutdown();
            current.reset();
        }
        pacer.Ended(Clock::now(), false);
        settleOpen(Error::Fail("gateway client failed: " + what));
        try {
            connectionEnded(wasEstablished);
        } catch (...) {
            // An observer that fails again changes nothing here.
        }
    }
    settleOpen(Error::Fail("the gateway client stopped"));
}

void DiscordGateway::Impl::spawnRun() {
    asio::co_spawn(io, run(), [this](const std::exception_ptr& exception) {
        if (!exception) {
            return;
        }
        // Only the loop's own bookkeeping is outside its guard; start it again.
        log::Errorf("[Discord] gateway client failed: {}; reconnecting", ExceptionText(exception));
        settleOpen(Error::Fail("gateway client failed: " + ExceptionText(exception)));
        if (!stopping) {
            spawnRun();
        }
    });
}

bool DiscordGateway::Impl::stop(Clock::time_point deadline) {
    if (stopCalled.exchange(true)) {
        return pool.WaitIdle(deadline);
    }
    stopping = true;
    std::shared_ptr<std::promise<void>> closed = std::make_shared<std::promise<void>>();
    std::future<void> closedFuture = closed->get_future();
    if (thread.joinable()) {
        asio::post(io, [this, closed] {
            backoffTimer.cancel();
            if (current) {
                current->Close([closed] { closed->set_value(); });
            } else {
                closed->set_value();
            }
        });
    } else {
        closed->set_value();
    }
    // The close handshake and the handlers run meanwhile; both end by the deadline.
    const bool handlersEnded = pool.Stop(deadline) == 0;
    (void)closedFuture.wait_until(deadline);
    if (!thread.joinable()) {
        return handlersEnded;
    }
    asio::post(io, [this] {
        if (current) {
            current->Shutdown();
        }
    });
    work.reset();
    // A REST call for the gateway URL may hold the thread; past the deadline, stop at once.
    std::future<void> done = ioDone.get_future();
    if (done.wait_until(deadline) == std::future_status::timeout) {
        io.stop();
    }
    thread.join();
    ready = false;
    return handlersEnded;
}

DiscordGateway::DiscordGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscordGateway::~DiscordGateway() = default;

std::unique_ptr<DiscordGateway> DiscordGateway::Create(GatewaySettings settings,
                                                       UrlProvider urlProvider,
                                                       MessageHandler handler,
                                                       GatewayObserver observer) {
    return std::unique_ptr<DiscordGateway>(new DiscordGateway(std::make_unique<Impl>(
        std::move(settings), std::move(urlProvider), std::move(handler), std::move(observer))));
}

Error DiscordGateway::Open() {
    {
        std::lock_guard lock(impl_->openMutex);
        if (impl_->opened) {
            return Error::Fail("the gateway session is already open");
        }
        impl_->opened = true;
    }
    if (impl_->startError) {
        return impl_->startError;
    }
    if (impl_->stopping) {
        return Error::Fail("the gateway client stopped");
    }
    std::promise<Error> promise;
    std::future<Error> result = promise.get_future();
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl, promise = std::move(promise)]() mutable {
        impl->openResult = std::move(promise);
        if (impl->stopping) {
            impl->settleOpen(Error::Fail("the gateway client stopped"));
            return;
        }
        impl->spawnRun();
    });
    return result.get();
}

bool DiscordGateway::Stop(std::chrono::steady_clock::time_point deadline) {
    return impl_->stop(deadline);
}

bool DiscordGateway::SessionReady() const {
    return impl_->ready;
}

GatewayStats DiscordGateway::Stats() const {
    GatewayStats stats;
    stats.SessionsStarted = impl_->sessionsStarted;
    stats.Resumes = impl_->resumes;
    stats.Reconnects = impl_->reconnects;
    return stats;
}

} // namespace velmora::platform
