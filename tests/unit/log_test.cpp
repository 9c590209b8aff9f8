// The log tree: inherited destinations, the msg command on subtrees, the
// listing format, the log terminal and the system log path.
#include <gtest/gtest.h>

#include "../../main/internal.h"
#include "command_words.h"
#include "memstream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct SyslogLine {
    int prio;
    std::string text;
};
std::vector<SyslogLine> syslogged;
// Where set, every system-log line is also written here as "<prio>text|".
int syslog_echo_fd = -1;

// Formats the way the real function would, so a message wrongly passed as the format shows up
// altered in the record.
void record_syslog(int prio, const char *fmt, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    syslogged.push_back({prio, buf});
    // Written straight to the descriptor, with no stdio buffer to lose when the process aborts. A
    // forked child needs this, since its `syslogged` is a copy the parent does not see.
    if (syslog_echo_fd >= 0)
        dprintf(syslog_echo_fd, "<%d>%s|", prio, buf);
}

} // namespace

// Stands in for the C library's system log in this executable, so the test
// sees exactly what the log tree hands to it.
extern "C" void syslog(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_syslog(prio, fmt, ap);
    va_end(ap);
}
// With glibc's fortified headers a call to syslog is compiled as a call to this function, so both
// names have to be replaced. The extra flag is ignored.
extern "C" void __syslog_chk(int prio, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_syslog(prio, fmt, ap);
    va_end(ap);
}

namespace {

// Walks parent first, then children. It keeps pointers, so entries must be dropped once their
// handle is deleted.
void collect(struct logh *h, std::vector<std::pair<struct logh *, unsigned>> &v)
{
    v.emplace_back(h, h->flags);
    for (struct logh *c = h->list; c; c = c->next)
        collect(c, v);
}

// Every test starts from the tree as created at start-up plus a small
// "debug dcf77" subtree, and leaves it as it found it.
class LogTree : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_config(evContext{});
        init_log(evContext{});
    }
    void SetUp() override
    {
        dcf = LogNewHandle(Ldebug, "dcf77");
        // Children are listed newest first, so creating filter before msg puts msg ahead of it in
        // the listings expected below.
        filter = LogNewHandle(dcf, "filter");
        msg = LogNewHandle(dcf, "msg");
        ASSERT_TRUE(dcf && filter && msg);
        collect(top, saved);
        syslogged.clear();
    }
    void TearDown() override
    {
        // The flags go back before the delete, because `saved` also holds dcf77 and its children.
        for (auto &[h, fl] : saved)
            h->flags = fl;
        LogDeleteHandle(dcf);
        term_fd = -1;
    }
    // Runs one command line; returns its output.
    std::string run(const std::string &line, int flag = 0)
    {
        harness::MemoryStream out;
        harness::CommandWords words(line);
        int r = ConfigCall(nullptr, evContext{}, out.f, nullptr, words.tok(), flag);
        // A path that names no handle fails the line (a start-up file with
        // it does not start); everything else succeeds.
        EXPECT_EQ(r, out.text() == "Not found\n" ? -1 : 0) << line;
        return out.text();
    }
    struct logh *dcf = nullptr, *filter = nullptr, *msg = nullptr;
    std::vector<std::pair<struct logh *, unsigned>> saved;
};

TEST_F(LogTree, NewHandlesInheritAndDebugIsSilent)
{
    // 0x37 is 0x20 for stdout, 0x10 for syslog and priority 7, debug. The bits for enable (0x08),
    // stderr (0x40) and term (0x80) are clear, and without enable nothing is written.
    EXPECT_EQ(dcf->flags, 0x37u);
    EXPECT_EQ(msg->flags, 0x37u);
    EXPECT_EQ(top->list, Ldebug) << "newest child first";
    testing::internal::CaptureStdout();
    Log(Ldebug, "quiet");
    Log(msg, "quiet");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(syslogged.empty());
}

TEST_F(LogTree, MsgEnableReachesTheSubtreeWithInheritedDestinations)
{
    EXPECT_EQ(run("msg enable debug dcf77"), "");
    EXPECT_FALSE(LogActive(Ldebug));
    EXPECT_TRUE(LogActive(filter));
    testing::internal::CaptureStdout();
    Log(filter, "width %d ms", 200);
    // The newline is added for the stream only; the system log gets the bare text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "width 200 ms\n");
    ASSERT_EQ(syslogged.size(), 1u);
    EXPECT_EQ(syslogged[0].prio, LOG_DEBUG);
    EXPECT_EQ(syslogged[0].text, "width 200 ms");
}

TEST_F(LogTree, PercentSignReachesTheSystemLogUnchanged)
{
    run("msg enable debug dcf77");
    testing::internal::CaptureStdout();
    // The text holds conversions of its own. Used as a format a second time, it would read
    // arguments that were never passed.
    Log(dcf, "%s", "50%d %s %n done");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(syslogged.size(), 1u);
    EXPECT_EQ(syslogged[0].text, "50%d %s %n done");
}

struct BitCase {
    const char *line;
    unsigned debug, dcf, info;
};

TEST_F(LogTree, MsgSetsAndClearsBitsOnSubtrees)
{
    // Without option words only the enable bit changes: "no msg info" takes 0x3e to 0x36. With
    // them, just the named bits change: "no msg stdout syslog info" takes 0x20 and 0x10 from 0x3e
    // and leaves 0x0e, still enabled. In the same way "msg stderr" sets 0x40 but does not enable.
    const BitCase cases[] = {
        {"msg enable debug", 0x3f, 0x3f, 0x3e},
        {"msg stderr debug dcf77", 0x37, 0x77, 0x3e},
        {"no msg info", 0x37, 0x37, 0x36},
        {"no msg stdout debug", 0x17, 0x17, 0x3e},
        {"no msg stdout syslog info", 0x37, 0x37, 0x0e},
        {"msg enable", 0x3f, 0x3f, 0x3e},
        {"msg enable stdout stderr syslog debug", 0x7f, 0x7f, 0x3e},
        {"msg term debug dcf77", 0x37, 0xb7, 0x3e},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each row starts from the start-up flags, so the rows do not build on one another.
        for (auto &[h, fl] : saved)
            h->flags = fl;
        std::string line = c.line;
        // The word "no" is not part of the line ConfigCall gets; it travels as the CFG_NEGATE
        // flag.
        bool negate = line.rfind("no ", 0) == 0;
        EXPECT_EQ(run(negate ? line.substr(3) : line, negate ? CFG_NEGATE : 0), "");
        EXPECT_EQ(Ldebug->flags, c.debug);
        EXPECT_EQ(dcf->flags, c.dcf);
        EXPECT_EQ(msg->flags, c.dcf);
        EXPECT_EQ(Linfo->flags, c.info);
    }
}

TEST_F(LogTree, MsgEnableWithoutPathEnablesTheRoot)
{
    run("msg enable");
    EXPECT_TRUE(top->flags & LOG_F_ENABLE);
    EXPECT_TRUE(LogActive(Ldebug));
}

TEST_F(LogTree, ShowMsgListsTheSubtree)
{
    harness::MemoryStream out;
    char show[] = "show", m[] = "msg", d[] = "debug";
    char *tok[] = {show, m, d, nullptr};
    ConfigCall(nullptr, evContext{}, out.f, nullptr, tok, 0);
    EXPECT_EQ(out.text(), "debug                          stdout syslog(7)\n"
                          "debug dcf77                    stdout syslog(7)\n"
                          "debug dcf77 msg                stdout syslog(7)\n"
                          "debug dcf77 filter             stdout syslog(7)\n");

    run("msg enable stderr term debug dcf77 msg");
    // Paths begin at the handle that was asked for, not at the root, so "debug" is gone from these
    // lines.
    EXPECT_EQ(run("show msg debug dcf77"),
              "dcf77                          stdout syslog(7)\n"
              "dcf77 msg                      enable stderr stdout syslog(7) term\n"
              "dcf77 filter                   stdout syslog(7)\n");
    EXPECT_EQ(run("show msg error"), "error                          enable stderr syslog(3)\n");
}

TEST_F(LogTree, LongPathsAreCutTo30Columns)
{
    struct logh *l = LogNewHandle(filter, "a-rather-long-handle-name");
    EXPECT_EQ(run("show msg debug dcf77 filter a-rather-long-handle-name"),
              "a-rather-long-handle-name      stdout syslog(7)\n");
    // The first line takes 31 characters for the padded name and a space, and 17 for "stdout
    // syslog(7)" with its newline, so the second starts at 48. Its path has 32 characters and
    // loses the last two.
    EXPECT_EQ(run("show msg debug dcf77 filter").substr(31 + 17, 30),
              "filter a-rather-long-handle-na");
    LogDeleteHandle(l);
}

TEST_F(LogTree, MsgAnswers)
{
    const char syntax[] = "msg [enable] [term] [stdout] [stderr] [syslog] $msg_tree\n";
    EXPECT_EQ(run("msg"), syntax);
    EXPECT_EQ(run("show msg"), syntax);
    EXPECT_EQ(run("help msg debug"), syntax);
    EXPECT_EQ(run("show msg nosuch"), "Not found\n");
    EXPECT_EQ(run("show msg debug nosuch"), "Not found\n");
    // Listing takes a path only: option words are handle names there.
    EXPECT_EQ(run("show msg enable debug"), "Not found\n");
    EXPECT_EQ(run("show msg term"), "Not found\n");
    // The refused listing must not have chosen a terminal on the way.
    EXPECT_EQ(term_fd, -1);
    EXPECT_EQ(run("msg enable nosuch"), "Not found\n");
    EXPECT_EQ(Ldebug->flags, 0x37u);
}

TEST_F(LogTree, TermReceivesLinesUntilItsSessionCloses)
{
    int p[2];
    // Non-blocking, so that reading an empty pipe returns -1 at once instead of hanging the test.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    FILE *session = fdopen(p[1], "w");
    ASSERT_NE(session, nullptr);
    char m[] = "msg", t[] = "term", d[] = "debug", x[] = "dcf77";
    char *tok[] = {m, t, d, x, nullptr};
    // Called directly because the terminal is the descriptor behind the output stream, and run()
    // gives a memory stream. Later run() calls carry no "term" word and leave the choice alone.
    ConfigCall(nullptr, evContext{}, session, nullptr, tok, 0);
    EXPECT_EQ(term_fd, p[1]);

    char buf[256];
    Log(dcf, "without enable");
    EXPECT_EQ(read(p[0], buf, sizeof buf), -1) << "term alone writes nothing";

    run("msg enable debug dcf77");
    testing::internal::CaptureStdout();
    Log(dcf, "one");
    Log(filter, "two %d", 2);
    testing::internal::GetCapturedStdout();
    // Both lines are in the pipe although the test never flushes `session`.
    ssize_t n = read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "one\ntwo 2\n");

    // Closing some other descriptor changes nothing. Closing the terminal's own resets term_fd and
    // clears the term bit on all saved handles.
    log_close(p[1] + 100);
    EXPECT_EQ(term_fd, p[1]);
    log_close(p[1]);
    EXPECT_EQ(term_fd, -1);
    for (auto &[h, fl] : saved)
        EXPECT_EQ(h->flags & LOG_F_TERM, 0u);
    testing::internal::CaptureStdout();
    Log(dcf, "after");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(p[0], buf, sizeof buf), -1);
    // This also closes p[1], which the stream owns since fdopen.
    fclose(session);
    close(p[0]);
}

TEST_F(LogTree, NoMsgTermStillChoosesTheTerminal)
{
    char m[] = "msg", t[] = "term";
    char *tok[] = {m, t, nullptr};
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *session = fdopen(p[1], "w");
    // Negation applies to the flag bits, not to the choice of terminal.
    ConfigCall(nullptr, evContext{}, session, nullptr, tok, CFG_NEGATE);
    EXPECT_EQ(term_fd, p[1]);
    fclose(session);
    close(p[0]);
}

TEST_F(LogTree, LogErrAppendsTheErrorTextCapturedAtEntry)
{
    run("msg enable stderr debug dcf77");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Set after the captures have started, since their own system calls could overwrite it.
    errno = ENOENT;
    LogErr(dcf, "open(%s)", "/dev/pps0");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "open(/dev/pps0): No such file or directory\n");
    EXPECT_EQ(out, "open(/dev/pps0): No such file or directory\n");
    ASSERT_EQ(syslogged.size(), 1u);
    EXPECT_EQ(syslogged[0].text, "open(/dev/pps0): No such file or directory");
}

TEST_F(LogTree, DeletedSubtreeIsGone)
{
    struct logh *extra = LogNewHandle(msg, "x");
    ASSERT_NE(extra, nullptr);
    LogDeleteHandle(msg);
    EXPECT_EQ(run("show msg debug dcf77 msg"), "Not found\n");
    // msg was the newest child and so the head of the list; its sibling has to take that place.
    EXPECT_EQ(dcf->list, filter);
    saved.clear(); // msg and x are freed
    collect(top, saved);
    Log(nullptr, "no handle, no crash");
}

TEST(LogDeathTest, ReportsFileLineFunctionAndErrno)
{
    // These tests have no fixture and may run alone, so they set up the log tree themselves.
    init_config(evContext{});
    init_log(evContext{});
    // The statement runs in a child process, so errno is set inside it. The pattern is matched
    // against the child's standard error.
    EXPECT_DEATH(
        {
            errno = EBADF;
            LOGASSERT("evSelectFD(%d)", 7);
        },
        "^Assertion failed\n.*log_test\\.cpp:[0-9]+ TestBody\\(\\): evSelectFD\\(7\\)\n"
        "errno = 9 \\(Bad file descriptor\\)$");
}

// The one assertion text goes to the system log at emergency priority, then
// to standard error, then to standard output, exactly as built; then abort.
TEST(LogDeathTest, SystemLogThenStandardErrorThenStandardOutput)
{
    init_config(evContext{});
    init_log(evContext{});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The abort is expected, so it should leave no core file.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        close(p[0]);
        // Standard output, standard error and the echo share one pipe, so the order of the bytes
        // in it is the order of the writes.
        dup2(p[1], 1);
        dup2(p[1], 2);
        syslog_echo_fd = p[1];
        errno = ENOENT;
        LogAssert("file.cpp", "fn", 42, "bad %s", "state");
    }
    // While the parent holds a write end open, the read loop below never sees the end of the data.
    close(p[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGABRT);
    const std::string text =
        "Assertion failed\nfile.cpp:42 fn(): bad state\nerrno = 2 (No such file or directory)";
    // 0 is LOG_EMERG and the bar ends the system-log copy. The two stream copies follow with
    // nothing between them, as the text has no final newline.
    EXPECT_EQ(got, "<0>" + text + "|" + text + text);
}

} // namespace
