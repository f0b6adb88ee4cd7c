#pragma once

#include "platform/metrics/metrics_server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::platform {

// Serves GET /metrics, GET /healthz and the status page (/, /status.json) on one accepted
// connection, pipelined requests in order, until the client closes it, a request ends it
// (Connection: close, HTTP/1.0, an announced body, a malformed or oversized head) or the client has
// been silent through a read or a write for the idle limit. Errors end the connection; none is
// reported. metrics and health must outlive the coroutine, which runs on the socket's executor and
// expects it to be a single thread.
boost::asio::awaitable<void> ServeMetricsConnection(boost::asio::ip::tcp::socket socket,
                                                    const Metrics& metrics,
                                                    const MetricsServer::HealthCheck& health);

} // namespace velmora::platform
