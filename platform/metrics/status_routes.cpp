#include "platform/metrics/status_routes.h"

#include "platform/metrics/status_page.h"

namespace velmora::platform {

namespace {

constexpr std::string_view kJsonPath = "/status.json";

} // namespace

bool IsStatusPath(std::string_view path) {
    return path == "/" || path == kJsonPath;
}

StatusDocument RenderStatus(std::string_view path, const Metrics& metrics,
                            const MetricsServer::HealthCheck& health) {
    StatusSnapshot status = metrics.Status();
    HealthReport report = health ? health() : HealthReport{true, ""};
    status.Healthy = report.Healthy;
    status.HealthReason = std::move(report.Reason);
    if (path == kJsonPath)
        return {"application/json", RenderStatusJson(status)};
    return {"text/html; charset=utf-8", RenderStatusPage(status)};
}

} // namespace velmora::platform
