/*
 * Renders one made-up StatusSnapshot as an HTML page and as JSON and looks for what must and must
 * not appear in each. The snapshot from sample() has fixed times and little traffic, so expected
 * dates and bar positions can be worked out by hand. Text from messages must be escaped in the
 * page, whereas the JSON gives it back as it was after parsing.
 */
#include "platform/metrics/status_page.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

StatusSnapshot sample() {
    StatusSnapshot status;
    status.Version = "1.2.3";
    status.Now = std::chrono::system_clock::time_point(std::chrono::minutes(28'000'000));
    status.Uptime = 3725s;
    status.Healthy = true;
    status.TelegramPoll.LastPoll = status.Now - 12s;
    status.TelegramPoll.LastPollAge = 12s;
    status.DiscordGateway.Connected = true;
    status.DiscordGateway.SessionAge = 90s;
    status.DiscordGateway.Reconnects = 2;
    status.Outboxes.push_back({"main_channel", 3, 42.5, 10, 1});
    // The markup, ampersand and quotes are there on purpose: each needs escaping in HTML.
    status.Failures.push_back({status.Now - 5s, "telegram_chat", "lost",
                               "Discord message from <b>eve</b> & \"co\"", "HTTP 403 <Forbidden>"});
    // The last of the 1440 entries is the current minute, so the first one lies 1439 minutes
    // before Now.
    status.PerMinute.FirstMinute = 28'000'000 - 1439;
    for (int d = 0; d < 2; ++d) {
        status.PerMinute.Delivered[d].assign(1440, 0);
        status.PerMinute.Lost[d].assign(1440, 0);
    }
    // 4 is the peak the bars are scaled to, and the 2 at index 100 gives a bar of half its height.
    status.PerMinute.Delivered[0][1439] = 4;
    status.PerMinute.Delivered[0][100] = 2;
    status.PerMinute.Lost[1][1439] = 1;
    return status;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(StatusPage, EscapesWhatComesFromOutside) {
    const std::string page = RenderStatusPage(sample());
    EXPECT_EQ(page.find("<b>eve"), std::string::npos);
    EXPECT_NE(page.find("Discord message from &lt;b&gt;eve&lt;/b&gt; &amp; &quot;co&quot;"),
              std::string::npos);
    EXPECT_NE(page.find("HTTP 403 &lt;Forbidden&gt;"), std::string::npos);
    // The health reason takes its own way into the page and is shown only when unhealthy, so it is
    // checked separately.
    StatusSnapshot unhealthy = sample();
    unhealthy.Healthy = false;
    unhealthy.HealthReason = "no <poll>";
    EXPECT_NE(RenderStatusPage(unhealthy).find("Not healthy: no &lt;poll&gt;"), std::string::npos);
}

TEST(StatusPage, PlotsOneBarPerMinuteWithTraffic) {
    const std::string page = RenderStatusPage(sample());
    // A minute with a count of 0 draws nothing: of 1440 minutes each way, two have deliveries and
    // one has a loss.
    EXPECT_EQ(count(page, "<line class=\"d\""), 2u);
    EXPECT_EQ(count(page, "<line class=\"l\""), 1u);
    // The peak reaches 95 % of the height, a half of it half that.
    EXPECT_NE(page.find("x1=\"1439.5\" y1=\"100\" x2=\"1439.5\" y2=\"5.0\""), std::string::npos);
    // Bars stand on y 100 in the middle of their minute, hence 100.5 for index 100. The height is
    // 95 × 2 / 4 = 47.5, which puts the top at 52.5; the peak's top is at 100 - 95 = 5.0.
    EXPECT_NE(page.find("x1=\"100.5\" y1=\"100\" x2=\"100.5\" y2=\"52.5\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

// A snapshot with nothing set must still give a complete page, with a wording for each missing
// part and no bars.
TEST(StatusPage, ShowsWhatIsNotThereYet) {
    StatusSnapshot empty;
    const std::string page = RenderStatusPage(empty);
    for (const char* text : {"none yet", "No outbox.", "None since the start.", "Version unknown",
                             "<dt>Connected</dt><dd class=\"bad\">no</dd>"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
    EXPECT_EQ(count(page, "<line class=\"d\""), 0u);
}

TEST(StatusJson, CarriesTheSameContent) {
    auto json = boost::json::parse(RenderStatusJson(sample())).as_object();
    EXPECT_EQ(json.at("version").as_string(), "1.2.3");
    EXPECT_EQ(json.at("now").as_string(), "2023-03-28T10:40:00Z");
    EXPECT_EQ(json.at("telegram").at("last_poll").as_string(), "2023-03-28T10:39:48Z");
    // The sample has no open poll, and the key must then be present with null rather than left
    // out.
    EXPECT_TRUE(json.at("telegram").at("open_poll_age_seconds").is_null());
    // to_number converts whichever integer kind the parser chose; a small positive number is
    // parsed as a signed one, so as_uint64 would throw.
    EXPECT_EQ(json.at("discord").at("reconnects").to_number<std::uint64_t>(), 2u);
    auto outbox = json.at("outboxes").as_array().at(0).as_object();
    EXPECT_EQ(outbox.at("destination").as_string(), "main_channel");
    EXPECT_EQ(outbox.at("oldest_age_seconds").as_double(), 42.5);
    EXPECT_EQ(outbox.at("lost_last_hour").to_number<std::uint64_t>(), 1u);
    auto failure = json.at("failures").as_array().at(0).as_object();
    EXPECT_EQ(failure.at("what").as_string(), "Discord message from <b>eve</b> & \"co\"");
    auto minutes = json.at("per_minute").as_object();
    // 1439 minutes are 23 h 59 min, counted back from 10:40 on the 28th.
    EXPECT_EQ(minutes.at("first_minute").as_string(), "2023-03-27T10:41:00Z");
    EXPECT_EQ(minutes.at("telegram_to_discord").at("delivered").as_array().size(), 1440u);
    EXPECT_EQ(minutes.at("discord_to_telegram").at("lost").as_array().at(1439).as_int64(), 1);
}

TEST(StatusPage, ShownAge) {
    struct Case {
        double Seconds;
        const char* Shown;
    };
    // At most the two largest units are shown and the rest is dropped, not rounded: 3725 s is 1 h
    // 2 min 5 s and loses the 5 s. A negative age, as after a clock step, shows as 0 s.
    for (const Case& c : {Case{-3, "0 s"}, Case{0.9, "0 s"}, Case{59, "59 s"},
                          Case{61, "1 min 1 s"}, Case{3725, "1 h 2 min"}, Case{90000, "1 d 1 h"}})
        EXPECT_EQ(ShownAge(StatusSnapshot::Seconds(c.Seconds)), c.Shown) << c.Seconds;
}

} // namespace
} // namespace velmora::platform
