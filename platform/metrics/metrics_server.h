#pragma once

#include "platform/base/result.h"
#include "platform/metrics/metrics.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

struct HealthReport {
    bool Healthy = false;
    std::string Reason; // one line, for a 503
};

// A small HTTP/1.1 server on its own thread: GET /metrics (the metrics' text format),
// GET /healthz (200 "ok", or 503 with the reason) and the status page, GET / and its JSON twin
// GET /status.json. It serves nothing else and reads no secrets.
class MetricsServer {
public:
    using HealthCheck = std::function<HealthReport()>;

    // Binds host:port (a name is resolved; the first address that binds is used) and starts
    // serving. Errors: resolution, bind or listen failures, naming the address.
    static Result<std::unique_ptr<MetricsServer>> Start(const std::string& host, std::uint16_t port,
                                                        std::shared_ptr<Metrics> metrics,
                                                        HealthCheck health);
    // Stops accepting, drops open connections and joins the thread.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port actually bound (useful with port 0).
    std::uint16_t Port() const;

    struct Impl;

private:
    explicit MetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::platform
