/*
 * Checks the exact bytes of log entries: the time, the marks on further lines, the journal's
 * priorities, the cutting of long lines and the redaction of secrets. FormatEntry is tested as a
 * plain function of its arguments. The other tests go through state shared by the whole process,
 * namely the output descriptor, the framing and the list of secrets, so they send output into a
 * pipe and set the descriptor and secrets back afterwards.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace velmora::log {
namespace {

// Years count from 1900 and months from 0, so these fields print as 2026/01/05 07:08:09.
struct tm fixedTime() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
}

TEST(LogFormat, PrefixLineFeedAndMarkedContinuations) {
    struct Case {
        Level level;
        Framing framing;
        std::string message;
        std::string entry;
    };
    // One line feed at the end of a message is taken as the entry's own and not doubled. Strings
    // holding a NUL need an explicit length, or they would end at it. The last one has 24 bytes:
    // 20 for the time and its blank, 3 for the message and 1 for the line feed. Plain framing
    // keeps the NUL, while the journal's starts a new line there.
    const Case cases[] = {
        {Level::Info, Framing::Plain, "hello", "2026/01/05 07:08:09 hello\n"},
        {Level::Info, Framing::Plain, "ends in feed\n", "2026/01/05 07:08:09 ends in feed\n"},
        {Level::Error, Framing::Plain, "two\nlines", "2026/01/05 07:08:09 two\n\tlines\n"},
        {Level::Info, Framing::Plain, "", "2026/01/05 07:08:09 \n"},
        // A relayed text that imitates an entry of ours stays visibly a continuation.
        {Level::Info, Framing::Plain, "a\n2026/01/01 00:00:00 Velmora stopped\n\nb",
         "2026/01/05 07:08:09 a\n\t2026/01/01 00:00:00 Velmora stopped\n\t\n\tb\n"},
        {Level::Info, Framing::Journal, "hello", "<6>2026/01/05 07:08:09 hello\n"},
        {Level::Warning, Framing::Journal, "w\n", "<4>2026/01/05 07:08:09 w\n"},
        // Every line carries the entry's own priority; a "<0>" of the text is never first.
        {Level::Error, Framing::Journal, "a\n<0>b", "<3>2026/01/05 07:08:09 a\n<3>\t<0>b\n"},
        // journald breaks lines at NUL too.
        {Level::Info, Framing::Journal, std::string("a\0<0>b", 6),
         "<6>2026/01/05 07:08:09 a\n<6>\t<0>b\n"},
        {Level::Info, Framing::Plain, std::string("a\0b", 3),
         std::string("2026/01/05 07:08:09 a\0b\n", 24)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatEntry(c.level, c.message, fixedTime(), c.framing), c.entry) << c.message;
    }
}

// journald would cut a longer line itself and read what follows the cut as a line of its own,
// so a "<0>" placed there would set that line's priority.
TEST(LogJournal, LongLinesAreCutIntoLinesThatEachCarryThePriority) {
    const std::string head = "<6>2026/01/05 07:08:09 ";
    struct Case {
        const char* what;
        std::string message;
    };
    // The run of a's fills the first line exactly, with 1 byte left for the line feed, so the
    // forged priority begins right where the cut falls.
    const std::string forged = std::string(kJournalLineLimit - 1 - head.size(), 'a') + "<0>FORGED";
    const Case cases[] = {
        {"fits exactly", std::string(kJournalLineLimit - 1 - head.size(), 'a')},
        {"one byte over, a forged priority at the cut", forged},
        {"a further line of the message over", "first\n" + forged},
        {"several limits long", std::string(3 * kJournalLineLimit + 7, 'b')},
        // Two-byte characters across the cut: none is split.
        {"characters across the cut", "x" +
                                          [] {
                                              std::string text;
                                              for (std::size_t i = 0; i < kJournalLineLimit; ++i)
                                                  text += "\xD0\x96";
                                              return text;
                                          }()},
    };
    for (const auto& c : cases) {
        const std::string entry =
            FormatEntry(Level::Info, c.message, fixedTime(), Framing::Journal);
        std::string joined;
        std::size_t lines = 0;
        for (std::size_t start = 0; start < entry.size(); ++lines) {
            const std::size_t end = entry.find('\n', start);
            ASSERT_NE(end, std::string::npos) << c.what;
            const std::string line = entry.substr(start, end - start);
            // The limit includes the line feed, which the extracted line no longer has.
            EXPECT_LE(line.size() + 1, kJournalLineLimit) << c.what << ", line " << lines;
            // Only the first line carries the time; each later one has the priority and a tab,
            // whether it comes from the message or from a cut.
            const std::string_view lead = lines == 0 ? std::string_view(head) : "<6>\t";
            ASSERT_TRUE(line.starts_with(lead)) << c.what << ", line " << lines;
            const std::string piece = line.substr(lead.size());
            if (!piece.empty()) {
                // In UTF-8 a byte of the form 10xxxxxx continues a character. 0x96 masked with
                // 0xC0 gives 0x80, so a line starting with it would mean a split character; 0xD0
                // gives 0xC0 and may start one.
                EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80)
                    << c.what << ", line " << lines;
            }
            joined += piece;
            start = end + 1;
        }
        // The message's own line feeds are removed before comparing, because the joined pieces no
        // longer tell them from cuts. What is left proves that cutting neither loses nor repeats a
        // byte.
        std::string unbroken = c.message;
        std::erase(unbroken, '\n');
        EXPECT_EQ(joined, unbroken) << c.what;
        // Holds in both directions: a message that fits with its head and line feed is not cut,
        // and one that doesn't fit is.
        EXPECT_EQ(lines == 1, c.message.size() + head.size() + 1 <= kJournalLineLimit) << c.what;
    }
    // Without the journal nothing is cut.
    const std::string plain = FormatEntry(Level::Info, forged, fixedTime(), Framing::Plain);
    // The first line feed is also the last byte, so the entry is a single line.
    EXPECT_EQ(plain.find('\n'), plain.size() - 1);
}

TEST(LogJournal, OnlyWhenTheStreamNamesTheOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The output has to be the pipe before DetectJournal is asked, as the answer depends on which
    // stream the log writes to.
    SetOutputFd(fds[1]);
    struct stat st {};
    ASSERT_EQ(fstat(fds[1], &st), 0);
    // The stream is named by its device and inode numbers, joined by a colon.
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EXPECT_EQ(DetectJournal(own), Framing::Journal);
    // Written right after the match, before other names are tried, so that the entry shows the
    // journal's framing in use.
    Errorf("x{}", 1);
    // Near misses must count as no match: the next inode, one character too many, and a missing
    // device. LogWrite below expects lines without priorities, so the framing must not stay on
    // Journal.
    for (std::string other : {std::string(""), std::string("garbage"),
                              std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1),
                              own + "x", ":" + std::to_string(st.st_ino)}) {
        EXPECT_EQ(DetectJournal(other), Framing::Plain) << other;
    }
    // The output goes back to stderr before the pipe is closed, so nothing can be logged to a
    // closed descriptor.
    SetOutputFd(STDERR_FILENO);
    close(fds[1]);
    char buffer[128];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    ASSERT_GT(n, 3);
    EXPECT_EQ(std::string(buffer, 3), "<3>");
}

TEST(LogRedaction, EveryOccurrenceOfEitherToken) {
    // The list replaces the one before and applies to the whole process, hence the clearing at the
    // end of the test.
    SetSecrets({"123:tg-token", "ds.token", ""});
    EXPECT_EQ(Redact("url /bot123:tg-token/getMe and 123:tg-token again, Bot ds.token"),
              "url /bot[REDACTED]/getMe and [REDACTED] again, Bot [REDACTED]");
    EXPECT_EQ(Redact("nothing secret"), "nothing secret");
    SetSecrets({});
}

TEST(LogWrite, OneRedactedEntryPerCall) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SetSecrets({"s3cret"});
    SetOutputFd(fds[1]);
    // Nobody reads yet, so both entries must fit in the pipe's buffer; a much larger message would
    // block here.
    Write("token s3cret here");
    Logf("{} and {}", "multi\nline", 42);
    SetOutputFd(STDERR_FILENO);
    SetSecrets({});
    // The loop below ends only when read reports the end of the stream, which needs the write end
    // closed first.
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    close(fds[0]);
    // Two entries: the second spans two lines, only its first carries the time.
    ASSERT_EQ(out.size() > 40, true) << out;
    EXPECT_NE(out.find(" token [REDACTED] here\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" multi\n\tline and 42\n"), std::string::npos) << out;
    // Searching the whole output shows that the secret appears nowhere, not just that a redacted
    // copy exists.
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

} // namespace
} // namespace velmora::log
