#include "platform/metrics/process_metrics.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(ProcessMetrics, StatFieldsAfterANameWithSpacesAndParentheses) {
    // 52 fields as Linux writes them; the name is what the process set, ") (" included.
    const std::string line =
        "4242 (velm ) (ora) S 1 4242 4242 0 -1 4194560 512 0 0 0 150 25 0 0 20 0 5 0 987654 "
        "26542080 2890 18446744073709551615 1 1 0 0 0 0 0 4096 16384 0 0 0 17 3 0 0 0 0 0\n";
    auto stat = ParseProcessStat(line);
    ASSERT_TRUE(stat) << stat.error().Text();
    EXPECT_EQ(stat->UserTicks, 150u);
    EXPECT_EQ(stat->SystemTicks, 25u);
    EXPECT_EQ(stat->StartTicks, 987654u);
    EXPECT_EQ(stat->VirtualBytes, 26542080u);
    EXPECT_EQ(stat->ResidentPages, 2890u);

    const std::string bad[] = {"", "4242 velmora S 1", "4242 (velmora) S 1 2 3",
                               "4242 (v) S " + std::string(30, 'x')};
    for (const auto& text : bad) {
        EXPECT_FALSE(ParseProcessStat(text)) << text;
    }
}

TEST(ProcessMetrics, TextOfThisProcess) {
    std::string text = ProcessMetricsText("1.2.3+git4.abc", "abc\"x");
    EXPECT_NE(text.find("velmora_build_info{version=\"1.2.3+git4.abc\",commit=\"abc\\\"x\"} 1\n"),
              std::string::npos)
        << text;
    for (const char* name :
         {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
          "process_start_time_seconds ", "process_max_fds "}) {
        EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
    }
}

} // namespace
} // namespace velmora::platform
