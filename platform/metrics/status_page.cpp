#include "platform/metrics/status_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>

namespace velmora::platform {

namespace {

constexpr std::array<const char*, 2> kDirectionNames{"Telegram → Discord", "Discord → Telegram"};

// The plot's drawing box: one unit per minute across, 100 units up.
constexpr int kPlotHeight = 100;

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string utc(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    if (!::gmtime_r(&seconds, &parts))
        return "?";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return "?";
    return text;
}

std::string minuteUtc(std::int64_t unixMinute) {
    const std::time_t seconds = static_cast<std::time_t>(unixMinute * 60);
    std::tm parts{};
    char text[32];
    if (!::gmtime_r(&seconds, &parts) || std::strftime(text, sizeof text, "%H:%M", &parts) == 0)
        return "?";
    return text;
}

constexpr const char* kStyle = R"(
:root{color-scheme:light;font-family:system-ui,sans-serif;line-height:1.4;color:#1a202c;background:#f7fafc}
body{margin:0 auto;max-width:64rem;padding:0.75rem}
h1{font-size:1.5rem;margin:0.25rem 0}h2{font-size:1.15rem;margin:1.25rem 0 0.5rem}h3{font-size:1rem;margin:0 0 0.5rem}
p{margin:0.25rem 0}
.health{font-weight:600;padding:0.4rem 0.6rem;border-radius:0.3rem;display:inline-block}
.ok{color:#22543d}.bad{color:#822727}
.health.ok{background:#c6f6d5}.health.bad{background:#fed7d7}
.cards{display:flex;flex-wrap:wrap;gap:0.75rem}
.card{flex:1 1 16rem;background:#fff;border:1px solid #e2e8f0;border-radius:0.4rem;padding:0.75rem;min-width:0}
dl{display:grid;grid-template-columns:auto 1fr;gap:0.2rem 0.75rem;margin:0}dt{color:#4a5568}dd{margin:0;overflow-wrap:anywhere}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;width:100%;background:#fff;font-size:0.9rem}
th,td{border:1px solid #e2e8f0;padding:0.3rem 0.45rem;text-align:left;vertical-align:top;overflow-wrap:break-word}
th{background:#edf2f7}td.n{text-align:right;font-variant-numeric:tabular-nums}
@media (max-width:40rem){
table,tbody,tr,td{display:block;width:auto}
thead{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}
tr{border:1px solid #e2e8f0;border-radius:0.4rem;margin-bottom:0.5rem;background:#fff}
td,td.n{border:0;border-bottom:1px solid #edf2f7;text-align:left;display:flex;gap:0.5rem}
td:last-child{border-bottom:0}
td::before{content:attr(data-label);flex:0 0 8.5rem;color:#4a5568}
}
figure{margin:0 0 1rem;background:#fff;border:1px solid #e2e8f0;border-radius:0.4rem;padding:0.5rem}
figcaption{font-size:0.9rem;margin-bottom:0.3rem}
svg.plot{display:block;width:100%;height:7.5rem;background:#fcfdfe}
svg.plot line{vector-effect:non-scaling-stroke;stroke-width:2px}
svg.plot line.d{stroke:#2b6cb0}svg.plot line.l{stroke:#c53030}svg.plot line.g{stroke:#e2e8f0;stroke-width:1px}
.axis{display:flex;justify-content:space-between;font-size:0.8rem;color:#4a5568}
.key-d{color:#2b6cb0}.key-l{color:#c53030}
)";

void services(std::string& out, const StatusSnapshot& status) {
    const auto& telegram = status.TelegramPoll;
    const auto& discord = status.DiscordGateway;
    out += "<section id=\"services\"><h2>Services</h2><div class=\"cards\">";
    out += "<div class=\"card\" id=\"telegram\"><h3>Telegram polling</h3><dl>";
    if (telegram.OpenPollAge) {
        fmt::format_to(std::back_inserter(out),
                       "<dt>State</dt><dd class=\"ok\">long poll open for {}</dd>",
                       ShownAge(*telegram.OpenPollAge));
    } else {
        out += "<dt>State</dt><dd>no poll open now</dd>";
    }
    if (telegram.LastPoll && telegram.LastPollAge) {
        fmt::format_to(std::back_inserter(out), "<dt>Last poll</dt><dd>{} ago ({})</dd>",
                       ShownAge(*telegram.LastPollAge), utc(*telegram.LastPoll));
    } else {
        out += "<dt>Last poll</dt><dd>none yet</dd>";
    }
    fmt::format_to(std::back_inserter(out),
                   "<dt>Errors in a row</dt><dd class=\"{}\">{}</dd>"
                   "<dt>Errors since the start</dt><dd>{}</dd></dl></div>",
                   telegram.ErrorsInRow == 0 ? "ok" : "bad", telegram.ErrorsInRow, telegram.Errors);
    out += "<div class=\"card\" id=\"discord\"><h3>Discord gateway</h3><dl>";
    fmt::format_to(std::back_inserter(out), "<dt>Connected</dt><dd class=\"{}\">{}</dd>",
                   discord.Connected ? "ok" : "bad", discord.Connected ? "yes" : "no");
    fmt::format_to(std::back_inserter(out),
                   "<dt>Session age</dt><dd>{}</dd><dt>Reconnects</dt><dd>{}</dd>"
                   "<dt>Resumes</dt><dd>{}</dd></dl></div></div></section>",
                   discord.SessionAge ? ShownAge(*discord.SessionAge) : std::string("none"),
                   discord.Reconnects, discord.Resumes);
}

void outboxes(std::string& out, const StatusSnapshot& status) {
    out += "<section id=\"outboxes\"><h2>Outboxes</h2>";
    if (status.Outboxes.empty()) {
        out += "<p>No outbox.</p></section>";
        return;
    }
    out += "<div class=\"scroll\"><table><thead><tr><th>Destination</th><th>Waiting</th>"
           "<th>Oldest waiting</th><th>Delivered, last hour</th><th>Lost, last hour</th>"
           "</tr></thead><tbody>";
    for (const auto& outbox : status.Outboxes) {
        fmt::format_to(
            std::back_inserter(out),
            "<tr><td data-label=\"Destination\">{}</td><td class=\"n\" "
            "data-label=\"Waiting\">{}</td>"
            "<td class=\"n\" data-label=\"Oldest waiting\">{}</td>"
            "<td class=\"n\" data-label=\"Delivered, last hour\">{}</td>"
            "<td class=\"n{}\" data-label=\"Lost, last hour\">{}</td></tr>",
            escape(outbox.Destination), outbox.Waiting,
            outbox.Waiting == 0 ? std::string("–")
                                : ShownAge(StatusSnapshot::Seconds(outbox.OldestAgeSeconds)),
            outbox.DeliveredLastHour, outbox.LostLastHour == 0 ? "" : " bad", outbox.LostLastHour);
    }
    out += "</tbody></table></div></section>";
}

void plot(std::string& out, const StatusSnapshot& status, std::size_t direction) {
    const auto& delivered = status.PerMinute.Delivered[direction];
    const auto& lost = status.PerMinute.Lost[direction];
    std::uint64_t deliveredSum = 0, lostSum = 0;
    std::uint32_t peak = 0;
    for (std::size_t i = 0; i < delivered.size() && i < lost.size(); ++i) {
        deliveredSum += delivered[i];
        lostSum += lost[i];
        peak = std::max({peak, delivered[i], lost[i]});
    }
    const std::size_t width = std::max<std::size_t>(delivered.size(), 1);
    fmt::format_to(
        std::back_inserter(out),
        "<figure id=\"plot-{}\"><figcaption><strong>{}</strong>: "
        "<span class=\"key-d\">■ {} delivered</span>, "
        "<span class=\"key-l\">■ {} lost</span>; at most {} a minute (times UTC)</figcaption>",
        kDirectionLabels[direction], kDirectionNames[direction], deliveredSum, lostSum, peak);
    fmt::format_to(std::back_inserter(out),
                   "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" "
                   "preserveAspectRatio=\"none\" role=\"img\" aria-label=\"{}: {} delivered, {} "
                   "lost in the last 24 hours\">",
                   width, kPlotHeight, kDirectionNames[direction], deliveredSum, lostSum);
    // A line every six hours.
    for (std::size_t x = width / 4; x < width; x += std::max<std::size_t>(width / 4, 1))
        fmt::format_to(std::back_inserter(out),
                       "<line class=\"g\" x1=\"{}\" y1=\"0\" x2=\"{}\" y2=\"{}\"/>", x, x,
                       kPlotHeight);
    // One bar per minute with traffic, the losses over the deliveries; the peak reaches 95 %.
    auto bars = [&](const std::vector<std::uint32_t>& counts, const char* kind) {
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] == 0 || peak == 0)
                continue;
            const double top =
                kPlotHeight - static_cast<double>(counts[i]) * 0.95 * kPlotHeight / peak;
            fmt::format_to(std::back_inserter(out),
                           "<line class=\"{}\" x1=\"{}.5\" y1=\"{}\" x2=\"{}.5\" y2=\"{:.1f}\"/>",
                           kind, i, kPlotHeight, i, top);
        }
    };
    bars(delivered, "d");
    bars(lost, "l");
    const std::int64_t first = status.PerMinute.FirstMinute;
    const auto span = static_cast<std::int64_t>(width);
    out += "</svg><div class=\"axis\">";
    for (int quarter = 0; quarter <= 4; ++quarter) {
        const std::int64_t minute = quarter == 4 ? first + span - 1 : first + quarter * span / 4;
        fmt::format_to(std::back_inserter(out), "<span>{}</span>", minuteUtc(minute));
    }
    out += "</div></figure>";
}

void failures(std::string& out, const StatusSnapshot& status) {
    out += "<section id=\"failures\"><h2>Last failures and fallbacks</h2>";
    if (status.Failures.empty()) {
        out += "<p>None since the start.</p></section>";
        return;
    }
    out += "<div class=\"scroll\"><table><thead><tr><th>Time</th><th>Destination</th>"
           "<th>Outcome</th><th>Relay</th><th>Reason</th></tr></thead><tbody>";
    for (const auto& failure : status.Failures) {
        fmt::format_to(std::back_inserter(out),
                       "<tr><td data-label=\"Time\">{}</td><td data-label=\"Destination\">{}</td>"
                       "<td class=\"{}\" data-label=\"Outcome\">{}</td>"
                       "<td data-label=\"Relay\">{}</td><td data-label=\"Reason\">{}</td></tr>",
                       utc(failure.Time), escape(failure.Destination),
                       failure.Kind == "lost" ? "bad" : "", escape(failure.Kind),
                       escape(failure.What), escape(failure.Reason));
    }
    out += "</tbody></table></div></section>";
}

} // namespace

std::string ShownAge(StatusSnapshot::Seconds age) {
    const auto total = static_cast<long long>(std::max(age.count(), 0.0));
    const long long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60,
                    seconds = total % 60;
    if (days > 0)
        return fmt::format("{} d {} h", days, hours);
    if (hours > 0)
        return fmt::format("{} h {} min", hours, minutes);
    if (minutes > 0)
        return fmt::format("{} min {} s", minutes, seconds);
    return fmt::format("{} s", seconds);
}

std::string RenderStatusPage(const StatusSnapshot& status) {
    std::string out;
    out.reserve(std::size_t{32} * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           // Nothing is loaded from anywhere: no script, no outside style, font or image.
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'; img-src data:\">"
           // Refreshed without a script; the figures are read at each load.
           "<meta http-equiv=\"refresh\" content=\"30\">"
           "<title>Velmora status</title><style>";
    out += kStyle;
    out += "</style></head><body><header><h1>Velmora status</h1>";
    if (status.Healthy)
        out += "<p class=\"health ok\" id=\"health\">Healthy</p>";
    else
        fmt::format_to(std::back_inserter(out),
                       "<p class=\"health bad\" id=\"health\">Not healthy: {}</p>",
                       escape(status.HealthReason));
    fmt::format_to(std::back_inserter(out),
                   "<p>Version {} · up {} · as of {} · refreshed every 30 s</p></header>",
                   escape(status.Version.empty() ? "unknown" : status.Version),
                   ShownAge(status.Uptime), utc(status.Now));
    services(out, status);
    outboxes(out, status);
    out += "<section id=\"traffic\"><h2>Relays per minute, last 24 hours</h2>";
    plot(out, status, 0);
    plot(out, status, 1);
    out += "</section>";
    failures(out, status);
    out += "</body></html>\n";
    return out;
}

} // namespace velmora::platform
