#include "platform/metrics/metrics_server.h"

#include "platform/base/log.h"
#include "platform/metrics/accept_guard.h"
#include "platform/metrics/metrics_connection.h"
#include "platform/metrics/metrics_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

namespace velmora::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct MetricsServer::Impl {
    Impl(std::shared_ptr<Metrics> metricsIn, HealthCheck healthIn)
        : metrics(std::move(metricsIn)), health(std::move(healthIn)), acceptor(io), wake(io) {}

    asio::awaitable<void> accept();
    asio::awaitable<void> pause(std::chrono::steady_clock::duration delay);
    void failed(const std::string& why);

    // Declared before io: the connections, which io owns, use them until io is destroyed.
    std::shared_ptr<Metrics> metrics;
    HealthCheck health;
    asio::io_context io;
    tcp::acceptor acceptor;
    // Woken when a connection ends while the accept loop waits for a free slot.
    asio::steady_timer wake;
    ConnectionSlots slots; // the connections being served; io's thread only
    ThrottledFailureLog failures;
    std::thread thread;
};

namespace {

long openFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1L << 30;
    return static_cast<long>(limit.rlim_cur);
}

} // namespace

asio::awaitable<void> MetricsServer::Impl::pause(std::chrono::steady_clock::duration delay) {
    boost::system::error_code ec;
    wake.expires_after(delay);
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void MetricsServer::Impl::failed(const std::string& why) {
    if (auto line = failures.Note(std::chrono::steady_clock::now(),
                                  "[Metrics] accepting a connection failed: " + why))
        log::Warnf("{}", *line);
}

asio::awaitable<void> MetricsServer::Impl::accept() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors, say: the pending connection would fail again at once, so
            // the listener waits before it tries again.
            failed(ec.message());
            co_await pause(kAcceptRetryDelay);
            continue;
        }
        if (!LeavesRelayReserve(socket.native_handle(), openFilesLimit())) {
            socket.close(ec);
            failed("too few descriptors left for relaying; connection closed");
            co_await pause(kAcceptRetryDelay);
            continue;
        }
        // At the cap the new connection takes the place of the oldest that only waits; while
        // every one is answering, it waits for one to end, and later ones wait in the backlog.
        while (slots.Count() >= kMaxMetricsConnections && !slots.CloseOldestWaiting() &&
               acceptor.is_open())
            co_await pause(std::chrono::hours(1));
        if (!acceptor.is_open())
            co_return;
        auto slot = slots.Open();
        asio::co_spawn(io, ServeMetricsConnection(std::move(socket), slot, *metrics, health),
                       [this, slot](const std::exception_ptr&) {
                           slots.Closed(slot);
                           wake.cancel();
                       });
    }
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
    if (!impl_->thread.joinable())
        return;
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t MetricsServer::Port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const std::string& host,
                                                            std::uint16_t port,
                                                            std::shared_ptr<Metrics> metrics,
                                                            HealthCheck health) {
    auto impl = std::make_unique<Impl>(std::move(metrics), std::move(health));
    if (Error error = ListenOn(impl->acceptor, host, port))
        return error;
    Impl* raw = impl.get();
    asio::co_spawn(raw->io, raw->accept(), asio::detached);
    try {
        raw->thread = std::thread([raw] {
            try {
                raw->io.run();
            } catch (const std::exception& e) {
                log::Errorf("[Metrics] the metrics server stopped: {}", e.what());
            }
        });
    } catch (const std::system_error& e) {
        return Error::Fail(std::string("cannot start the metrics thread: ") + e.what());
    }
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

} // namespace velmora::platform
