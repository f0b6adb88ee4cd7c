#include "platform/metrics/process_metrics.h"

#include "platform/base/descriptors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <iterator>
#include <optional>
#include <vector>

namespace velmora::platform {
namespace {

// Plain POSIX reads: C++ streams would pull their locale machinery into the binary.
std::string readFile(const char* path) {
    std::string text;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

void gauge(std::string& out, const char* name, const char* type, const char* help, double value) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name,
                   type, name, value);
}

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

Result<ProcessStat> ParseProcessStat(std::string_view text) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return Error::Fail("no command name in the process status");
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Fields are numbered from 1 in proc(5); the first after the name is the 3rd (state).
    auto field = [&fields](std::size_t number, std::uint64_t& out) {
        if (number < 3 || number - 3 >= fields.size())
            return false;
        auto value = fields[number - 3];
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
        return ec == std::errc() && end == value.data() + value.size();
    };
    ProcessStat stat;
    if (!field(14, stat.UserTicks) || !field(15, stat.SystemTicks) || !field(22, stat.StartTicks) ||
        !field(23, stat.VirtualBytes) || !field(24, stat.ResidentPages))
        return Error::Fail("unexpected process status");
    return stat;
}

std::string ProcessMetricsText(std::string_view version, std::string_view commit) {
    std::string out;
    fmt::format_to(std::back_inserter(out),
                   "# HELP velmora_build_info The running build: version and git commit.\n"
                   "# TYPE velmora_build_info gauge\n"
                   "velmora_build_info{{version=\"{}\",commit=\"{}\"}} 1\n",
                   labelValue(version), labelValue(commit));
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (auto stat = ParseProcessStat(readFile("/proc/self/stat")); stat && ticksPerSecond > 0) {
        const double hz = static_cast<double>(ticksPerSecond);
        gauge(out, "process_cpu_seconds_total", "counter", "User and system CPU time in seconds.",
              static_cast<double>(stat->UserTicks + stat->SystemTicks) / hz);
        gauge(out, "process_resident_memory_bytes", "gauge", "Resident memory in bytes.",
              static_cast<double>(stat->ResidentPages) * static_cast<double>(pageSize));
        gauge(out, "process_virtual_memory_bytes", "gauge", "Virtual memory in bytes.",
              static_cast<double>(stat->VirtualBytes));
        // The start is counted from boot; /proc/stat's boot time may be hidden (ProcSubset=pid),
        // so the boot is placed from the two clocks instead.
        timespec boot{};
        timespec real{};
        if (::clock_gettime(CLOCK_BOOTTIME, &boot) == 0 &&
            ::clock_gettime(CLOCK_REALTIME, &real) == 0) {
            const double sinceBoot =
                static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
            const double now =
                static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9;
            const double started = now - sinceBoot + static_cast<double>(stat->StartTicks) / hz;
            gauge(out, "process_start_time_seconds", "gauge",
                  "Start time of the process since the Unix epoch in seconds.",
                  static_cast<double>(static_cast<long long>(started)));
        }
    }
    if (auto open = OpenDescriptors())
        gauge(out, "process_open_fds", "gauge", "Open file descriptors.",
              static_cast<double>(*open));
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        gauge(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
              static_cast<double>(files.rlim_cur));
    return out;
}

} // namespace velmora::platform
