// Malformed command lines of every kind -- each top-level command and each
// sub-command with missing, unknown or unusable arguments -- read from the
// terminal, from a file and from a telnet session: every line is answered
// with its complaint, and the daemon goes on serving.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"
#include "session.h"

using namespace std::chrono_literals;

namespace {

// One case of the tables below: the test sends `line` and looks for `answer` anywhere in the
// reply, so prompts or other text around the complaint do not matter.
struct BadLine {
    const char *line;
    const char *answer; // a fragment of the complaint
};

// Lines that must be answered the same way wherever they are read.  Unit
// 0 of each module is made by the first line that names it.
const std::vector<BadLine> BAD_LINES = {
    {"bogus", "Failed to find a match for \"bogus\""},
    {"show bogus", "Failed to find a match for \"bogus\""},
    {"list bogus", "Failed to find a match for \"bogus\""},
    {"help bogus", "Failed to find a match for \"bogus\""},
    {"no", "need more to make complete command"},
    {"show", "need more to make complete command"},
    {"no no no no no no no no no no no no no no no no no msg", "more than 16 prefix words"},
    {"file", "file $filename"},
    {"file /nonexistent/x.conf", "open(/nonexistent/x.conf): No such file or directory"},
    {"file /dev/null", "open(/dev/null): not a regular file"},
    {"file /tmp", "open(/tmp): Is a directory"},
    {"msg no.such.tree", "Not found"},
    {"load", "load $filename"},
    {"load a b", "load $filename"},
    {"load /nonexistent/horlo.x", "load failed, dlopen(/nonexistent/horlo.x)"},
    {"load /etc/passwd", "load failed, dlopen(/etc/passwd)"},
    {"load /tmp", "load failed, /tmp: Is a directory"},
    {"no load x", "Error: Invalid argument"},
    {"pllmath", "pllmath <var> <value>"},
    {"pllmath be", "pllmath <var> <value>"},
    {"pllmath nosuchvar 1", "pllmath <var> <value>"},
    {"pllmath st 1", "pllmath <var> <value>"},
    {"rrrd port", "need more arguments"},
    {"rrrd bogus 1", "unknown argument"},
    {"record", "need dst-host argument"},
    {"telnet 1.2.3", "telnet server already enabled"},
    {"m12", "Specify M12 unit number"},
    {"m12 x", "M12 unit number not numeric"},
    {"m12 -1", "M12 unit number not numeric"},
    {"m12 99999999999999999999999", "M12 unit number not numeric"},
    {"m12 0 bogus", "Failed to find a match for \"bogus\""},
    {"m12 0", "need more to make complete command"},
    {"m12 0 serial", "m12 $instance serial $filename"},
    {"m12 0 serial /nonexistent/tty", "open(/nonexistent/tty): No such file or directory"},
    {"m12 0 serial /etc/passwd", "tcgetattr(/etc/passwd): Inappropriate ioctl for device"},
    {"m12 0 pps bogus", "unrecognized: \"bogus\""},
    {"m12 0 pps simulate", "missing simulate argument to pps"},
    {"m12 0 almanac", "m12 $instance almanac $filename"},
    {"dcf77", "Specify DCF77 unit number"},
    {"dcf77 x", "DCF77 unit number not numeric"},
    {"dcf77 0 bogus", "Failed to find a match for \"bogus\""},
    {"dcf77 0 tweak bogus 1", "Unknown parameter"},
    {"dcf77 0 tweak max_jitter x", "Invalid numerical argument"},
    {"dcf77 0 pps", "dcf77 $instance pps {pps_params}"},
    {"dcf77 0 pps simulate", "missing simulate argument to pps"},
    {"dcf77 0 pps bogus", "unrecognized: \"bogus\""},
    {"ntpv4 x", "NTPv4 unit number is not numeric"},
    {"ntpv4 0 bogus", "Failed to find a match for \"bogus\""},
    {"ntpv4 0 server", "ntpv4 server: name or address of the server missing"},
    {"ntpv4 0 server 127.0.0.1 poll", "missing poll interval"},
    {"ntpv4 0 server 127.0.0.1 poll x", "non-numeric or illegal poll argument"},
    {"ntpv4 0 server 127.0.0.1 poll -5", "non-numeric or illegal poll argument"},
    {"ntpv4 0 server 127.0.0.1 votes x", "non-numeric or illegal votes argument"},
    {"ntpv4 0 server 127.0.0.1 bogus 1", "Illegal parameter \"bogus\""},
};

// What the telnet command says of bad addresses once the console is off.
const std::vector<BadLine> BAD_TELNET_LINES = {
    {"telnet 1.2.3", "telnet: \"1.2.3\" is not an IPv4 address"},
    {"telnet localhost", "telnet: \"localhost\" is not an IPv4 address"},
    {"telnet 127.0.0.1 127.0.0.2", "telnet: expected at most one IPv4 address"},
};

// Reply to "show telnet" while the server is enabled. It serves as the sign that startup has
// finished, as the sign of life in still_serving(), and as the end marker of the file test.
constexpr const char *MARK = "Telnet server on port 123 is enabled";

// Each test gets a daemon of its own, started with telnet enabled. BAD_LINES relies on that state:
// "telnet 1.2.3" is answered with "already enabled" only while the server is on.
class FaultConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first so that the configuration file and the daemon started below both belong to
        // the test's own namespaces.
        harness::enter_namespaces();
        std::string cfg = harness::write_file("/tmp/fault_config.conf", "telnet\n");
        console_ = std::make_unique<harness::Console>(std::vector<std::string>{"-f", cfg});
        // The configuration file has run once the console listens.
        for (int i = 0; i < 100 && console_->cmd("show telnet", 1s).find(MARK) == std::string::npos &&
                        console_->running();
             i++)
            ;
    }

    // Still answering on the terminal and on a new telnet session, and
    // still running.
    void still_serving()
    {
        // The terminal is asked first, then a fresh session. A session that does not open ends
        // this helper at once but not the calling test, so callers use it as their last step.
        EXPECT_NE(console_->cmd("show telnet").find(MARK), std::string::npos);
        harness::Session s;
        ASSERT_TRUE(s.open());
        EXPECT_NE(s.cmd("show telnet").find(MARK), std::string::npos);
        EXPECT_TRUE(console_->running()) << console_->daemon().err();
    }

    // Made in SetUp() rather than at construction, because the daemon may start only after the
    // namespaces are entered and its configuration file is written.
    std::unique_ptr<harness::Console> console_;
};

TEST_F(FaultConfig, EachBadLineOnTheTerminalIsAnswered)
{
    // EXPECT rather than ASSERT, so one wrong answer is reported with its line and the remaining
    // lines are still tried.
    for (const auto &b : BAD_LINES)
        EXPECT_NE(console_->cmd(b.line).find(b.answer), std::string::npos) << b.line;
    // Kept out of BAD_LINES, whose answers must be the same wherever the line is read; this
    // refusal is checked for the terminal alone.
    EXPECT_NE(console_->cmd("close").find("Error: Operation not permitted"), std::string::npos);
    // The address is examined only while the server is off: "telnet 1.2.3" gave "already enabled"
    // in the loop above and must now give "not an IPv4 address".
    console_->cmd("no telnet");
    for (const auto &b : BAD_TELNET_LINES)
        EXPECT_NE(console_->cmd(b.line).find(b.answer), std::string::npos) << b.line;
    // None of the bad addresses may have switched the server on.
    EXPECT_NE(console_->cmd("show telnet").find("is disabled"), std::string::npos);
    console_->cmd("telnet");
    // Enabling may not be complete when the command returns, and still_serving() opens a session
    // straight away, so wait for the mark, for at most 100 tries.
    for (int i = 0; i < 100 && console_->cmd("show telnet").find(MARK) == std::string::npos; i++)
        ;
    still_serving();
}

TEST_F(FaultConfig, EachBadLineInATelnetSessionIsAnsweredThere)
{
    harness::Session s;
    ASSERT_TRUE(s.open());
    for (const auto &b : BAD_LINES)
        EXPECT_NE(s.cmd(b.line).find(b.answer), std::string::npos) << b.line;
    // `s` is still open here, so the new session is served alongside it.
    still_serving();
}

TEST_F(FaultConfig, EachBadLineInAFileIsAnsweredInOrder)
{
    std::string text;
    for (const auto &b : BAD_LINES)
        text += std::string(b.line) + "\n";
    // Last in the file, so its reply appears only after every bad line has been read.
    text += "show telnet\n";
    std::string file = harness::write_file("/tmp/bad_lines.conf", text);
    auto &d = console_->daemon();
    // Searches begin at this offset; otherwise the replies to SetUp()'s own "show telnet" could
    // pass for the end marker.
    size_t from = d.err().size();
    console_->cmd("file " + file);
    // The file's answers go to the issuing terminal, without prompts.
    std::string out;
    // `out` starts empty and a search from beyond its end finds nothing, so at least one drain
    // takes place when `from` is past zero; 100 drains of 100 ms give about ten seconds.
    for (int i = 0; i < 100 && out.find(MARK, from) == std::string::npos; i++) {
        d.drain(100ms);
        out = d.err();
    }
    for (const auto &b : BAD_LINES) {
        size_t at = out.find(b.answer, from);
        EXPECT_NE(at, std::string::npos) << b.line;
        // Moving the start to each hit enforces the order. It stays on the hit, not behind it, so
        // neighbours with equal answers, such as "show bogus" and "list bogus", can match the same
        // text. After a miss the start stays put, and later lines are still checked.
        if (at != std::string::npos)
            from = at;
    }
    still_serving();
}

} // namespace
