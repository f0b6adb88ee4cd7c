#pragma once

#include "platform/metrics/connection_slots.h"
#include "platform/metrics/metrics_server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::platform {

// Serves GET /metrics, GET /healthz and the status page (/, /status.json) on one accepted
// connection, pipelined requests in order, until the client closes it, a request ends it
// (Connection: close, HTTP/1.0, an announced body, a malformed or oversized head, the last of the
// requests one connection may make), a head takes longer than the head limit, the client has been
// silent through a read or a write for the idle limit, or the listener closes it through `slot`
// (which says when it only waits). Errors end the connection; none is reported. metrics and
// health must outlive the coroutine, which runs on the socket's executor and expects it to be a
// single thread.
boost::asio::awaitable<void> ServeMetricsConnection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<ConnectionSlot> slot,
                                                    const Metrics& metrics,
                                                    const MetricsServer::HealthCheck& health);

} // namespace velmora::platform
