#include "platform/discord/gateway/discord_gateway.h"

#include "platform/discord/gateway/gateway_policy.h"
#include "platform/discord/gateway/gateway_session.h"
#include "platform/base/log.h"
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

// Everything but the constructor, Open and the destructor runs on the one I/O thread, which is
// the strand for all gateway state.
struct DiscordGateway::Impl {
    Impl(GatewaySettings settingsIn, UrlProvider urlProviderIn, MessageHandler handlerIn)
        : settings(std::move(settingsIn)), urlProvider(std::move(urlProviderIn)),
          handler(std::move(handlerIn)), pool(settings.Workers), work(asio::make_work_guard(io)),
          backoffTimer(io), backoff(settings.InitialBackoff, settings.MaxBackoff),
          random(std::random_device{}()) {
        try {
            thread = std::thread([this] { io.run(); });
        } catch (const std::system_error& e) {
            startError = Error::Fail(std::string("cannot start the gateway thread: ") + e.what());
        }
    }

    ~Impl() {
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

    asio::awaitable<void> run();
    asio::awaitable<GatewayAttempt> connectOnce();
    std::shared_ptr<GatewayConnection> makeConnection(bool resuming);
    Result<std::string> gatewayUrl();
    void settleOpen(Error error);
    void established();

    const GatewaySettings settings;
    const UrlProvider urlProvider;
    const MessageHandler handler;
    WorkerPool pool;

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::steady_timer backoffTimer;
    std::thread thread;
    Error startError;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ready{false};
    std::promise<void> runEnded;
    std::future<void> runEndedFuture = runEnded.get_future();
    std::atomic<bool> running{false}; // Open started run()
    std::mutex openMutex;
    bool opened = false; // guarded by openMutex

    // I/O thread only.
    std::optional<std::promise<Error>> openResult;
    GatewayResumeState resume;
    GatewayBackoff backoff;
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

void DiscordGateway::Impl::established() {
    ready = true;
    backoff.Reset();
    settleOpen(Error{});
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
    hooks.OnEstablished = [this] { established(); };
    hooks.OnMessage = [this](DiscordMessageCreate message) {
        // Each message is its own job, so a slow relay does not hold up the next one.
        pool.Submit(
            [this, message = std::move(message)]() mutable { handler(std::move(message)); });
    };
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
        attempt = co_await current->Run(std::move(*endpoint), std::chrono::steady_clock::now() +
                                                                  settings.HandshakeTimeout);
        ready = false;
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

asio::awaitable<void> DiscordGateway::Impl::run() {
    bool first = true;
    while (!stopping) {
        const std::chrono::seconds delay = backoff.Next();
        if (!first) {
            if (delay.count() > 0) {
                log::Logf("[Discord] reconnecting to the gateway in {} s", delay.count());
                boost::system::error_code ec;
                backoffTimer.expires_after(delay);
                co_await backoffTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (stopping) {
                    break;
                }
            } else {
                log::Write("[Discord] reconnecting to the gateway now");
            }
        }
        first = false;
        GatewayAttempt attempt = co_await connectOnce();
        if (stopping) {
            break;
        }
        if (attempt.Final) {
            log::Logf("[Discord] {}", attempt.Failure.Text());
            settleOpen(std::move(attempt.Failure));
            break;
        }
        log::Logf("[Discord] gateway connection {}: {}", attempt.Established ? "closed" : "failed",
                  attempt.Failure.Text());
        settleOpen(std::move(attempt.Failure));
    }
    settleOpen(Error::Fail("the gateway client stopped"));
}

DiscordGateway::DiscordGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscordGateway::~DiscordGateway() = default;

std::unique_ptr<DiscordGateway>
DiscordGateway::Create(GatewaySettings settings, UrlProvider urlProvider, MessageHandler handler) {
    return std::unique_ptr<DiscordGateway>(new DiscordGateway(
        std::make_unique<Impl>(std::move(settings), std::move(urlProvider), std::move(handler))));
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
    std::promise<Error> promise;
    std::future<Error> result = promise.get_future();
    Impl* impl = impl_.get();
    impl->running = true;
    asio::post(impl->io, [impl, promise = std::move(promise)]() mutable {
        impl->openResult = std::move(promise);
        asio::co_spawn(impl->io, impl->run(), [impl](std::exception_ptr exception) {
            impl->runEnded.set_value();
            if (!exception) {
                return;
            }
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(exception);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log::Logf("[Discord] gateway client failed: {}", what);
            impl->settleOpen(Error::Fail("gateway client failed: " + what));
        });
    });
    return result.get();
}

bool DiscordGateway::Stop(std::chrono::steady_clock::time_point deadline) {
    Impl* impl = impl_.get();
    impl->stopping = true;
    if (impl->running) {
        asio::post(impl->io, [impl] {
            impl->backoffTimer.cancel();
            if (impl->current) {
                impl->current->Close();
            }
        });
        if (impl->runEndedFuture.wait_until(deadline) != std::future_status::ready) {
            // The closing handshake overran: cut the connection.
            asio::post(impl->io, [impl] {
                if (impl->current) {
                    impl->current->Shutdown();
                }
            });
        }
    }
    impl->ready = false;
    return impl->pool.WaitIdle(deadline);
}

bool DiscordGateway::SessionReady() const {
    return impl_->ready;
}

} // namespace velmora::platform
