#pragma once

#include "platform/metrics/metrics_server.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

struct StatusDocument {
    std::string_view ContentType;
    std::string Body;
};

// Whether the path is one of the status page's: "/" (HTML) or "/status.json".
bool IsStatusPath(std::string_view path);

// The status page or its JSON twin for a status path, read now, with the health check's verdict.
// Safe to call from any thread.
StatusDocument RenderStatus(std::string_view path, const Metrics& metrics,
                            const MetricsServer::HealthCheck& health);

} // namespace velmora::platform
