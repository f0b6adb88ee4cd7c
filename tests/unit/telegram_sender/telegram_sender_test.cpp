/*
 * Drives a TelegramSender against a loopback HTTP server and checks both what went over the wire
 * and what the caller got back. A test first queues answers with Script or sets a fallback, then
 * calls the sender, then reads the recorded requests, so the queueing has to come before the call
 * it serves. Waits are spent on a fake clock handed to the sender, which lets the tests check
 * back-off and flood control to the second. Later tests follow how a long text is cut into pieces
 * and how a PieceProgress carries the delivered count from one delivery to the next.
 */
#include "src/telegram_sender/telegram_sender.h"
#include "tests/unit/support/unit_temp_folder.h"

#include "platform/base/temp_file.h"

#include "tests/unit/support/fake_clock.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

// Every such answer carries message_id 1, so it suits only tests that do not look at the ids.
ScriptedResponse ok() {
    return {200, "OK", {}, R"({"ok":true,"result":{"message_id":1}})"};
}
// The code serves as both the HTTP status and error_code. The description goes into the JSON
// unescaped, so it must hold no double quote or backslash. The extra text lands just before the
// closing brace and therefore has to start with a comma, as in ,"parameters":{"retry_after":5}.
ScriptedResponse refused(int code, const std::string& description, const std::string& extra = "") {
    return {code,
            "Error",
            {},
            R"({"ok":false,"error_code":)" + std::to_string(code) + R"(,"description":")" +
                description + "\"" + extra + "}"};
}

class TelegramSenderTest : public ::testing::Test {
protected:
    // Each call gives a new sender on the fixture's shared server and clock. The limit bounds the
    // time that may go into repeats; 0 s means the first failure is final.
    TelegramSender makeSender(std::chrono::seconds limit) {
        auto http = platform::HttpClient::Create();
        // EXPECT rather than ASSERT, because the ASSERT macros return from the function without a
        // value and so compile only in void functions.
        EXPECT_TRUE(http);
        auto client = std::make_shared<platform::TelegramClient>(*http, server.BaseUrl(), "T");
        return TelegramSender(client,
                              {limit, clock.Repeat(), std::make_shared<platform::Metrics>()});
    }

    // GoogleTest builds a new fixture for each TEST_F, so elapsed time and recorded requests start
    // afresh in every test, though not between the cases of one loop.
    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
};

TEST_F(TelegramSenderTest, RepeatsAsThePolicySaysOnTheInjectedClock) {
    struct Case {
        std::string name;
        std::vector<ScriptedResponse> answers;
        std::chrono::seconds limit;
        std::size_t requests;        // how many sendMessage calls went out
        std::chrono::seconds waited; // on the clock
        std::string error;           // empty: delivered
    };
    // A wait is begun only if it fits the limit: 5 s fits in 300 s, 30 s does not fit in 10 s, so
    // that case ends with one request and an unmoved clock. The 502s add up to 1 + 2 = 3 s over
    // three requests. Each case scripts exactly as many answers as it expects requests, so none is
    // left queued for the next one.
    const Case cases[] = {
        {"flood control: the named wait, then the send",
         {refused(429, "Too Many Requests: retry after 5", R"(,"parameters":{"retry_after":5})"),
          ok()},
         300s,
         2,
         5s,
         ""},
        {"a proxy's 502 twice: back-off of 1 then 2 s",
         {refused(502, "Bad Gateway"), refused(502, "Bad Gateway"), ok()},
         300s,
         3,
         3s,
         ""},
        {"500 may have been carried out: not repeated",
         {refused(500, "Internal Server Error")},
         300s,
         1,
         0s,
         "Internal Server Error"},
        {"a refusal is final",
         {refused(400, "Bad Request: chat not found")},
         300s,
         1,
         0s,
         "Bad Request: chat not found"},
        {"flood wait past the limit: not started",
         {refused(429, "Too Many Requests: retry after 30", R"(,"parameters":{"retry_after":30})")},
         10s,
         1,
         0s,
         "Too Many Requests: retry after 30"},
        {"no repeats at all",
         {refused(503, "Service Unavailable")},
         0s,
         1,
         0s,
         "Service Unavailable"},
    };
    std::int64_t chat = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelegramSender sender = makeSender(c.limit);
        // The server and clock are shared by all cases and only ever add up, so each case is
        // measured as a difference from its start.
        const std::size_t before = server.Requests().size();
        const auto started = clock.Now();
        server.Script(c.answers);
        Error error = sender.SendToTelegram(++chat, "hello"); // a fresh chat: no hold left over
        EXPECT_EQ(error.Text(), c.error);
        EXPECT_EQ(server.Requests().size() - before, c.requests);
        EXPECT_EQ(clock.Now() - started, c.waited);
    }
}

TEST_F(TelegramSenderTest, FloodControlHoldsTheWholeChat) {
    TelegramSender sender = makeSender(300s);
    // The first send uses up two answers, the 429 and the ok after it; the other two sends take
    // one each, which makes the four requests counted at the end.
    server.Script(
        {refused(429, "Too Many Requests: retry after 7", R"(,"parameters":{"retry_after":7})"),
         ok(), ok(), ok()});
    // An Error tests true when it holds a failure, so ASSERT_FALSE means delivered. The 7 s wait
    // happens inside this call.
    ASSERT_FALSE(sender.SendToTelegram(5, "first"));
    EXPECT_EQ(clock.Elapsed(), 7s);
    // Another chat is not held; the same chat is free again after the deadline.
    ASSERT_FALSE(sender.SendToTelegram(6, "elsewhere"));
    ASSERT_FALSE(sender.SendToTelegram(5, "second"));
    // Still 7 s: neither later send added a wait of its own.
    EXPECT_EQ(clock.Elapsed(), 7s);
    EXPECT_EQ(server.Requests().size(), 4u);
}

// The reason a file's link could not be had is shown to users: no token, no request URL, no path.
TEST_F(TelegramSenderTest, FileLinkOrTheReasonAlone) {
    // The result is spliced in as raw JSON, so it must be a complete JSON value.
    auto answer = [](const std::string& result) -> ScriptedResponse {
        return {200, "OK", {}, R"({"ok":true,"result":)" + result + "}"};
    };
    // Just one of link and reason is filled in; an empty reason selects the success branch in the
    // loop below.
    struct Case {
        std::string name;
        std::vector<ScriptedResponse> answers;
        std::string link; // or
        std::string reason;
    };
    // A good link is the base URL, then /file/bot, the token T, a slash and the file_path. When
    // the answer is not JSON, as with the HTML page, the reason is made of the HTTP status and its
    // phrase, and nothing of the body gets in.
    const Case cases[] = {
        {"the link",
         {answer(R"({"file_id":"f","file_path":"photos/a.jpg"})")},
         server.BaseUrl() + "/file/botT/photos/a.jpg",
         ""},
        {"repeated after a 502",
         {refused(502, "Bad Gateway"), answer(R"({"file_id":"f","file_path":"photos/a.jpg"})")},
         server.BaseUrl() + "/file/botT/photos/a.jpg",
         ""},
        {"refused",
         {refused(400, "Bad Request: invalid file_id")},
         "",
         "getFile: Bad Request: invalid file_id"},
        {"a path that could lead elsewhere",
         {answer(R"({"file_id":"f","file_path":"../botT/getMe"})")},
         "",
         "getFile: unusable file_path"},
        {"an error page",
         {{500, "Internal Server Error", {}, "<html>oops</html>"}},
         "",
         "getFile: HTTP 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelegramSender sender = makeSender(300s);
        server.Script(c.answers);
        auto link = sender.FileLink("f", 9);
        if (c.reason.empty()) {
            ASSERT_TRUE(link) << link.error().Text();
            EXPECT_EQ(*link, c.link);
        } else {
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error().Text(), c.reason);
        }
    }
    // A transport failure: the reason without the request's URL, which holds the token.
    std::string closedBase;
    {
        // The inner block ends this server's life before the request is made, so only its former
        // address is left to connect to.
        LoopbackHttpServer gone;
        closedBase = gone.BaseUrl();
    }
    auto http = platform::HttpClient::Create();
    ASSERT_TRUE(http);
    // A token as distinctive as T0K can be searched for in the error text, where a bare T could
    // turn up in ordinary words. The 0 s limit keeps the failed connection from being repeated.
    TelegramSender unreachable(std::make_shared<platform::TelegramClient>(*http, closedBase, "T0K"),
                               {0s, clock.Repeat(), std::make_shared<platform::Metrics>()});
    auto link = unreachable.FileLink("f", 9);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().Text().starts_with("getFile: ")) << link.error().Text();
    EXPECT_EQ(link.error().Text().find("T0K"), std::string::npos) << link.error().Text();
    // The search is case-sensitive, so it catches a URL scheme but would let an upper-case HTTP in
    // the wording pass.
    EXPECT_EQ(link.error().Text().find("http"), std::string::npos) << link.error().Text();
}

TEST_F(TelegramSenderTest, AThreadAnswersWithItsFirstMessageAndEditsTakeTheRightMethod) {
    TelegramSender sender = makeSender(300s);
    // Distinct ids make it possible to tell which piece became which message.
    auto made = [](int id) {
        return ScriptedResponse{
            200, "OK", {}, R"({"ok":true,"result":{"message_id":)" + std::to_string(id) + "}}"};
    };
    // Answers in the order of the calls: two text pieces, the caption edit, the text edit, the
    // delete.
    server.Script({made(31), made(32), ok(),
                   refused(400, "Bad Request: message is not modified: specified new message "
                                "content and reply markup are exactly the same"),
                   refused(400, "Bad Request: message can't be deleted")});
    // The first field is the message to reply to, the second the list of posts, empty until the
    // send fills it.
    TelegramConversation thread{9, {}};
    // 5000 characters without a space exceed Telegram's limit of 4096 per message, so they go as
    // two pieces of 4096 and 904.
    ASSERT_FALSE(sender.SendToTelegram(5, std::string(5000, 'x'), 0, &thread));
    EXPECT_EQ(thread.Made,
              (std::vector<TelegramPost>{{31, TelegramPart::Text}, {32, TelegramPart::Text}}));
    // The reply target is used up by the first piece and cleared, which is why the second request
    // below has no reply_parameters.
    EXPECT_EQ(thread.ReplyTo, 0);
    // The part stored with the id picks the method: Caption goes to editMessageCaption, Text to
    // editMessageText.
    ASSERT_FALSE(sender.EditTelegramMessage(5, {31, TelegramPart::Caption}, "new"));
    // The copy reads so already: done.
    ASSERT_FALSE(sender.EditTelegramMessage(5, {32, TelegramPart::Text}, "same"));
    // Unlike the "not modified" answer to an edit, which counts as success, this 400 comes back to
    // the caller with its description.
    Error refusedDelete = sender.DeleteTelegramMessage(5, 31);
    EXPECT_EQ(refusedDelete.Text(), "Bad Request: message can't be deleted");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u); // a 400 is not repeated
    EXPECT_NE(requests[0].Body.find("reply_parameters"), std::string::npos);
    EXPECT_EQ(requests[1].Body.find("reply_parameters"), std::string::npos);
    EXPECT_NE(requests[2].Target.find("/editMessageCaption"), std::string::npos);
    EXPECT_NE(requests[2].Body.find("caption=new"), std::string::npos);
    EXPECT_NE(requests[3].Target.find("/editMessageText"), std::string::npos);
    EXPECT_NE(requests[4].Target.find("/deleteMessage"), std::string::npos);
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// The form field's value, %-decoded; empty when absent.
std::string formField(const std::string& body, const std::string& name) {
    // Walks the pairs between ampersands. After the last pair, at becomes size + 1 and ends the
    // loop; an empty body gets one pass over an empty pair.
    for (std::size_t at = 0; at <= body.size();) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos)
            end = body.size();
        const std::string pair = body.substr(at, end - at);
        // The equals sign is part of the match, so a longer field name that merely begins with
        // this one is not taken. The first match wins.
        if (pair.starts_with(name + "=")) {
            std::string value;
            for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
                // An escape needs two more characters inside the pair; a cut-off one at the end is
                // copied as it stands.
                if (pair[i] == '%' && i + 2 < pair.size()) {
                    value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += pair[i] == '+' ? ' ' : pair[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    // The caller cannot tell an absent field from one sent empty.
    return "";
}

TEST_F(TelegramSenderTest, EntitiesGoWithThePiecesTheyFallIn) {
    server.SetFallback(ok());
    TelegramSender sender = makeSender(300s);
    // 4000 + 1 + 200 = 4201 characters, over the limit, so the text is cut at the space, which
    // goes into neither piece.
    const std::string text = std::string(4000, 'a') + " " + std::string(200, 'b');
    // Bold covers 3990 to 4201 and so straddles the cut: 10 characters fall in the first piece, 1
    // is the dropped space, and 200 fall in the second, where the offset restarts at 0. Code lies
    // wholly in the first piece.
    const std::vector<platform::telegramMessageEntity> entities{{"bold", 3990, 211, "", ""},
                                                                {"code", 0, 2, "", ""}};
    ASSERT_FALSE(sender.SendToTelegram(7, text, 0, nullptr, &entities));
    ASSERT_FALSE(sender.SendToTelegram(7, "plain", 0, nullptr, nullptr));
    const std::vector<platform::telegramMessageEntity> none;
    ASSERT_FALSE(sender.SendToTelegram(7, "none", 0, nullptr, &none));
    const auto requests = server.Requests();
    // Two pieces of the long text, then one request each for the null and the empty entity list.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(formField(requests[0].Body, "text"), std::string(4000, 'a'));
    EXPECT_EQ(
        formField(requests[0].Body, "entities"),
        R"([{"type":"bold","offset":3990,"length":10},{"type":"code","offset":0,"length":2}])");
    EXPECT_EQ(formField(requests[1].Body, "entities"),
              R"([{"type":"bold","offset":0,"length":200}])");
    // Without entities, or with none, the request is as it always was.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(requests[i].Body.find("entities"), std::string::npos) << requests[i].Body;
        EXPECT_EQ(requests[i].Body.find("parse_mode"), std::string::npos);
    }
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// A relay's pieces across a restart: those delivered before are skipped, the count is recorded
// before each further piece goes (never after the last), and only the first sent answers.
TEST_F(TelegramSenderTest, PiecesDeliveredBeforeAreSkippedAndEachFurtherOneRecorded) {
    struct Case {
        std::string name;
        std::size_t delivered; // before this delivery
        std::vector<ScriptedResponse> answers;
        std::vector<char> sent;            // the pieces that went out, by their letter
        std::vector<std::size_t> recorded; // what the relay was told to keep
        std::size_t deliveredAfter;
        bool replies; // the first request carries the reply
    };
    // From the start, 1 is recorded before b goes and 2 before c; the final 3 shows only in
    // Delivered(). A refused piece still appears in sent, because its request reached the server,
    // but it does not raise the count. A resumed delivery carries no reply even though the
    // conversation names one.
    const Case cases[] = {
        {"from the start", 0, {}, {'a', 'b', 'c'}, {1, 2}, 3, true},
        {"after the first piece", 1, {}, {'b', 'c'}, {2}, 3, false},
        {"after the last: nothing again", 3, {}, {}, {}, 3, false},
        {"the second refused: the first recorded, the rest left for later",
         0,
         {ok(), refused(400, "Bad Request: chat not found")},
         {'a', 'b'},
         {1},
         1,
         true},
    };
    // With no spaces, the cuts fall exactly at 4096, so every piece consists of a single letter
    // and its first character identifies it.
    const std::string text =
        std::string(4096, 'a') + std::string(4096, 'b') + std::string(100, 'c');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own for each case, so that request 0 is the first of this delivery.
        LoopbackHttpServer pieces;
        pieces.SetFallback(ok());
        // Scripted answers are used up first and the fallback serves the rest; an empty script
        // leaves everything to the fallback.
        pieces.Script(c.answers);
        auto http = platform::HttpClient::Create();
        ASSERT_TRUE(http);
        TelegramSender sender(
            std::make_shared<platform::TelegramClient>(*http, pieces.BaseUrl(), "T"),
            {300s, clock.Repeat(), std::make_shared<platform::Metrics>()});
        std::vector<std::size_t> recorded;
        // The callback writes to recorded by reference and the conversation keeps a pointer to
        // progress, so both must outlive the send.
        PieceProgress progress(c.delivered, [&](std::size_t n) { recorded.push_back(n); });
        TelegramConversation conversation{9, {}, &progress};
        (void)sender.SendToTelegram(5, text, 0, &conversation);
        std::vector<char> sent;
        for (const auto& request : pieces.Requests())
            sent.push_back(formField(request.Body, "text").front());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(recorded, c.recorded);
        EXPECT_EQ(progress.Delivered(), c.deliveredAfter);
        // When everything was delivered before, there is no request 0 to look at.
        if (!c.sent.empty()) {
            EXPECT_EQ(pieces.Requests()[0].Body.find("reply_parameters") != std::string::npos,
                      c.replies);
        }
    }
}

// The files of a relay count as its pieces too, after the text that went first.
TEST_F(TelegramSenderTest, FilesDeliveredBeforeAreNotUploadedAgain) {
    server.SetFallback(ok());
    TelegramSender sender = makeSender(300s);
    std::vector<DownloadedFile> files;
    for (const char* name : {"f0.png", "f1.png"}) {
        auto temp =
            platform::TempFile::Create(testsupport::UnitTempFolder(), "velmora-test-", ".png");
        ASSERT_TRUE(temp) << temp.error().Text();
        // Braced initialisers are evaluated left to right, so the path is read before the temp
        // file is moved into the entry. From then on files owns it, and must live until the upload
        // is done.
        files.push_back({name, temp->Path(), "image/png", std::move(*temp)});
    }
    // The text went first, then f0; a restart goes on with f1.
    PieceProgress progress(2);
    TelegramConversation conversation{0, {}, &progress};
    // Nothing is sent here, yet the call is needed: it passes over the text's place in the shared
    // progress, so that the files are counted from the second place on.
    ASSERT_FALSE(sender.SendToTelegram(5, "a long text", 0, &conversation));
    std::size_t sent = 0;
    ASSERT_FALSE(sender.SendFilesToTelegram(5, files, "", &sent, &conversation, nullptr));
    EXPECT_EQ(sent, 2u); // f0 counts as sent
    const auto requests = server.Requests();
    // The single request is the upload of f1; neither the text nor f0 went out again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].Body.find("f1.png"), std::string::npos);
    EXPECT_EQ(progress.Delivered(), 3u);
}

} // namespace
} // namespace velmora
