// The command interpreter: keyword tables, dispatch, the built-in commands
// and command sources fed through pipes and socket pairs.
#include <gtest/gtest.h>

#include "../../main/config_source.h"
#include "memstream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One recorded run of "rec": the words after the keyword, and the prefix bits the interpreter
// passed along. "no show rec x" gives {"x"} with CFG_NEGATE | CFG_SHOW.
struct Call {
    std::vector<std::string> tok;
    int flag;
};
// Filled by rec_cmd and shared by the whole suite. SetUp empties it once per test, so a test that
// loops over cases has to clear it again for each case.
std::vector<Call> calls;

// Copies the words into strings, so a record stays valid whatever the interpreter does with its
// line buffer and token vector afterwards. It also leaves a mark in the private slot, which the
// next call would find if the slot were not reset between lines.
int rec_cmd(evContext, FILE *, void *priv, char **tok, int flag)
{
    Call c{{}, flag};
    // The vector ends with a null pointer and starts after the keyword, so a bare "rec" records an
    // empty list.
    for (; *tok; tok++)
        c.tok.emplace_back(*tok);
    calls.push_back(c);
    // Top-level handlers get the source's private slot, cleared before each line.
    EXPECT_NE(priv, nullptr);
    // EXPECT_NE reports a null slot but does not leave the function, so the dereference needs its
    // own guard.
    if (priv) {
        EXPECT_EQ(*static_cast<void **>(priv), nullptr);
        *static_cast<void **>(priv) = &calls;
    }
    return 0;
}

// A positive errno value as the result makes the interpreter print "Error: " and the system's text
// for it; the source carries on.
int enoent_cmd(evContext, FILE *, void *, char **, int) { return ENOENT; }
// The comma operator discards what fputs returns, so the handler reports success.
int first_cmd(evContext, FILE *f, void *, char **, int) { return fputs("first\n", f), 0; }
int second_cmd(evContext, FILE *f, void *, char **, int) { return fputs("second\n", f), 0; }

// A command source reading from a pipe the test writes to.
struct PipeSource {
    // The source reads from p[0], the test writes to p[1]. Minus one in p[1] means the write end
    // is already closed.
    int p[2]{-1, -1};
    struct cfgsrc *src = nullptr;
    PipeSource(FILE *out, int flags)
    {
        // Non-blocking, so a readiness event delivered while the pipe is empty cannot hang the
        // test.
        EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
        src = config_source_attach(evContext{}, out, nullptr, p[0], flags, 0);
    }
    // Closes the write end first: only then does the read in config_source_ready see end of input
    // and let the source finish. A source that has already ended left src null and is not touched
    // again. Declare the output stream before the PipeSource, so that it is still open when this
    // runs.
    ~PipeSource()
    {
        if (p[1] >= 0)
            close(p[1]);
        if (src)
            config_source_ready(src); // end of input ends it
    }
    // Writes the bytes and delivers one readiness event; false once the source ended.
    bool feed(const std::string &bytes)
    {
        // A short write would cut the input unnoticed, so the full count is checked. Larger texts
        // go through feed_all, which keeps each write small.
        EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return step();
    }
    bool step()
    {
        // Zero from config_source_ready means the source is gone, so the pointer is dropped at
        // once and neither a later step nor the destructor uses it.
        if (src && !config_source_ready(src))
            src = nullptr;
        return src != nullptr;
    }
    // Only closes the write end; the source notices at the next step. Resetting p[1] keeps the
    // destructor from closing the same number twice.
    void eof()
    {
        close(p[1]);
        p[1] = -1;
    }
};

class Config : public ::testing::Test {
protected:
    // Runs once for the suite, so no keyword is registered twice. The order of the four calls
    // shows in LISTING, because a listing starts with the newest keyword: "enoent" and "rec" come
    // first, then "msg" from init_log, then the commands from init_config.
    static void SetUpTestSuite()
    {
        init_config(evContext{});
        init_log(evContext{});
        ConfigAdd(nullptr, "rec", rec_cmd, "record the call");
        ConfigAdd(nullptr, "enoent", enoent_cmd, "fail with ENOENT");
    }
    void SetUp() override { calls.clear(); }
};

// The full top-level table, newest keyword first. Registering another command in SetUpTestSuite
// changes this text.
const char LISTING[] =
    "enoent               fail with ENOENT\n"
    "rec                  record the call\n"
    "msg                  message control functions\n"
    "close                close interactive session\n"
    "file                 read config from file\n"
    "help                 display help information\n"
    "no                   negate command\n"
    "list                 display information\n"
    "show                 display information\n";

// A line without its newline, the exact output expected, and the "rec" calls it should cause.
struct LineCase {
    const char *line;
    const char *output;
    std::vector<Call> calls;
};

TEST_F(Config, LinesDispatchAsTheInterpreterDefines)
{
    // Prefix words each add their bit and are removed, and a "?" as the last word turns into
    // CFG_HELP; elsewhere it is an ordinary word. Keywords must match in full and in case, so "re"
    // and "Rec" fail. Control characters are stripped at the ends of a line but kept inside it.
    // The literal "\x02" "b" is split because the hex escape would otherwise take in the b.
    const LineCase cases[] = {
        {"?", LISTING, {}},
        {"help", LISTING, {}},
        {"show ?", LISTING, {}},
        {"no", "need more to make complete command\n", {}},
        {"show", "need more to make complete command\n", {}},
        {"", "", {}},
        {" \t ", "", {}},
        {"   # rec a comment", "", {}},
        {"rec a#b", "", {{{"a#b"}, 0}}},
        {"rec\t a \t\tb ", "", {{{"a", "b"}, 0}}},
        {"rec a\r", "", {{{"a"}, 0}}},
        {"\x01rec a\x02" "b\x03", "", {{{"a\x02" "b"}, 0}}},
        {"bogus x", "Failed to find a match for \"bogus\"\n", {}},
        {"Rec", "Failed to find a match for \"Rec\"\n", {}},
        {"re", "Failed to find a match for \"re\"\n", {}},
        {"rec x ?", "", {{{"x"}, CFG_HELP}}},
        {"rec ? x", "", {{{"?", "x"}, 0}}},
        {"help rec", "", {{{}, CFG_HELP}}},
        {"show rec", "", {{{}, CFG_SHOW}}},
        {"list rec 1", "", {{{"1"}, CFG_SHOW}}},
        {"no rec", "", {{{}, CFG_NEGATE}}},
        {"no show rec x", "", {{{"x"}, CFG_NEGATE | CFG_SHOW}}},
        {"help no rec ?", "", {{{}, CFG_HELP | CFG_NEGATE}}},
        {"enoent", "Error: No such file or directory\n", {}},
        {"no enoent", "Error: No such file or directory\n", {}},
        {"file", "file $filename\n", {}},
        {"file x ?", "file $filename\n", {}},
        {"no file /nonexistent/x", "", {}},
        {"file /nonexistent/x", "open(/nonexistent/x): No such file or directory\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        harness::MemoryStream out;
        PipeSource s(out.f, 0);
        calls.clear();
        // A failing command must not end the source, so this holds for the error cases too.
        ASSERT_TRUE(s.feed(std::string(c.line) + "\n"));
        EXPECT_EQ(out.text(), c.output);
        // Fatal on a mismatch, since the loop below indexes both vectors with the same i.
        ASSERT_EQ(calls.size(), c.calls.size());
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i].tok, c.calls[i].tok);
            EXPECT_EQ(calls[i].flag, c.calls[i].flag);
        }
    }
}

// ConfigCall is used directly, without a source. With no words left it lists the table under
// CFG_HELP and returns 0; without that flag it complains and returns -1, as it does for an unknown
// word.
TEST_F(Config, ConfigCallOnOwnTable)
{
    struct configlist *t = ConfigCreate();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ConfigAdd(t, "a", first_cmd, "the first"), 0);
    harness::MemoryStream out;
    char *none[] = {nullptr};
    EXPECT_EQ(ConfigCall(t, evContext{}, out.f, nullptr, none, CFG_HELP), 0);
    EXPECT_EQ(out.text(), "a                    the first\n");
    out.clear();
    EXPECT_EQ(ConfigCall(t, evContext{}, out.f, nullptr, none, 0), -1);
    EXPECT_EQ(out.text(), "need more to make complete command\n");
    out.clear();
    // Tokens are passed as char *, so they need writable arrays rather than string literals.
    char b[] = "b";
    char *tok[] = {b, nullptr};
    EXPECT_EQ(ConfigCall(t, evContext{}, out.f, nullptr, tok, 0), -1);
    EXPECT_EQ(out.text(), "Failed to find a match for \"b\"\n");
    ConfigDestroy(t);
}

TEST_F(Config, NewerKeywordShadowsOlderUntilDeleted)
{
    struct configlist *t = ConfigCreate();
    ASSERT_NE(t, nullptr);
    ConfigAdd(t, "k", first_cmd, "one");
    ConfigAdd(t, "k", second_cmd, "two");
    char k[] = "k";
    char *tok[] = {k, nullptr};
    harness::MemoryStream out;
    ConfigCall(t, evContext{}, out.f, nullptr, tok, 0);
    // Removes only the newest "k", so the following call reaches first_cmd again.
    ConfigDel(t, "k");
    ConfigCall(t, evContext{}, out.f, nullptr, tok, 0);
    EXPECT_EQ(out.text(), "second\nfirst\n");

    ConfigDel(t, "k");
    testing::internal::CaptureStderr();
    // Both entries are gone by now, so this third deletion must report that it found nothing.
    ConfigDel(t, "k");
    char expect[128];
    snprintf(expect, sizeof expect, "%s: ConfigDel(%p, k) found nothing\n", progname,
             static_cast<void *>(t));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expect);
    ConfigDestroy(t);
}

TEST_F(Config, NulEndsTheChunkAndCarriesTheTextBeforeIt)
{
    harness::MemoryStream out;
    PipeSource s(out.f, 0);
    // The explicit length of 26 takes in the NUL, where the plain constructor would stop. "rec a"
    // runs; "rec b" is kept as an unfinished line; "dropped" and "rec z" are lost with the rest of
    // the chunk. The next chunk "x\n" then completes the kept text to "rec bx".
    ASSERT_TRUE(s.feed(std::string("rec a\nrec b\0dropped\nrec z\n", 26)));
    ASSERT_TRUE(s.feed("x\n"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tok, std::vector<std::string>{"a"});
    EXPECT_EQ(calls[1].tok, std::vector<std::string>{"bx"});
}

TEST_F(Config, LongLineRunsOnceWhenItsNewlineArrives)
{
    harness::MemoryStream out;
    PipeSource s(out.f, 0);
    std::string word(3000, 'z');
    std::string line = "rec " + word + "\n";
    // Written directly, because feed would also deliver a readiness event and the test counts
    // those itself: 1024 + 1024 + 957 bytes, with the newline in the last read.
    ASSERT_EQ(write(s.p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // 3005 bytes take three reads of at most 1024 bytes.
    ASSERT_TRUE(s.step());
    ASSERT_TRUE(s.step());
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(s.step());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tok, std::vector<std::string>{word});
}

// Feeds text through the source chunk by chunk, as the loop would.
void feed_all(PipeSource &s, const std::string &text)
{
    // Each piece is as large as one read, so every step takes out what was just written and the
    // pipe does not fill up. ASSERT_TRUE leaves only this helper; the calling test goes on.
    for (size_t at = 0; at < text.size(); at += 1024)
        ASSERT_TRUE(s.feed(text.substr(at, 1024)));
}

TEST_F(Config, OverLongLineIsDroppedUpToItsNewlineWithOneMessage)
{
    // The limit counts the whole line without its newline, "rec " included. A word of 65532
    // characters therefore still runs, and one of 65533 is refused.
    constexpr size_t MAX = 64 * 1024;
    const std::string refused = "Error: line longer than 65536 bytes, ignored up to its end\n";
    struct Case {
        size_t length; // of the line without its newline
        bool runs;
    };
    // The last case is 1 MiB, sixteen times the limit, and must still produce a single message.
    const Case cases[] = {{MAX, true}, {MAX + 1, false}, {16 * MAX, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        calls.clear();
        harness::MemoryStream out;
        PipeSource s(out.f, 1);
        std::string line = "rec " + std::string(c.length - 4, 'x');
        feed_all(s, line + "\nrec after\n");
        // The prompt is the number of the descriptor being read, followed by "> ".
        std::string prompt = std::to_string(s.p[0]) + "> ";
        if (c.runs) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].tok[0].size(), c.length - 4);
            // One prompt on attaching and one after each of the two lines. A refused line gets its
            // prompt as well, after the message.
            EXPECT_EQ(out.text(), prompt + prompt + prompt);
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(out.text(), prompt + refused + prompt + prompt);
        }
        EXPECT_EQ(calls.back().tok, std::vector<std::string>{"after"});
    }
}

TEST_F(Config, PrefixWordsNestAtMostSixteenDeep)
{
    // Alternates the two words: prefixes(3) is "no show no ".
    auto prefixes = [](int n) {
        std::string p;
        for (int i = 0; i < n; i++)
            p += i % 2 ? "show " : "no ";
        return p;
    };
    harness::MemoryStream out;
    PipeSource s(out.f, 0);
    ASSERT_TRUE(s.feed(prefixes(16) + "rec x\n"));
    ASSERT_EQ(calls.size(), 1u);
    // Eight of each word still leave both bits set: a repeated prefix does not toggle its bit.
    EXPECT_EQ(calls[0].flag, CFG_NEGATE | CFG_SHOW);
    EXPECT_EQ(out.text(), "");
    calls.clear();
    ASSERT_TRUE(s.feed(prefixes(17) + "rec x\n"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(out.text(), "more than 16 prefix words\n");
    // A line of nothing but prefixes, as long as a line may be.
    out.clear();
    std::string many;
    // Ends at 20000 words, 60000 bytes. With "rec x" the line stays below 65536 bytes, so the
    // prefix limit refuses it and not the length limit.
    while (many.size() < 60000)
        many += "no ";
    feed_all(s, many + "rec x\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(out.text(), "more than 16 prefix words\n");
}

// At the end of a file its last line runs, newline or not; a session that
// hangs up in mid-line has not finished typing it.
TEST_F(Config, LastLineWithoutNewlineRunsAtTheEndOfAFileOnly)
{
    struct Case {
        const char *what;
        int flags;
        std::string input;
        std::vector<std::vector<std::string>> runs;
    } cases[] = {
        {"file", 0, "rec a\nrec b", {{"a"}, {"b"}}},
        {"file ending in blanks", 0, "rec a\n  \t", {{"a"}}},
        {"session", 1, "rec a\nrec b", {{"a"}}},
        {"file whose last line is too long", 0,
         "rec a\nrec " + std::string(64 * 1024, 'x'), {{"a"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        harness::MemoryStream out;
        PipeSource s(out.f, c.flags);
        calls.clear();
        // The unfinished last line is only held back here; whether it runs is decided when the
        // step after eof meets the end of input.
        feed_all(s, c.input);
        int fd = s.p[0];
        s.eof();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(s.step());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Closing fd " + std::to_string(fd) + "\n");
        ASSERT_EQ(calls.size(), c.runs.size());
        for (size_t i = 0; i < calls.size(); i++)
            EXPECT_EQ(calls[i].tok, c.runs[i]);
        // F_GETFD fails on a number that is not open, which shows that the source closed its read
        // end itself.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor must be closed";
    }
}

TEST_F(Config, ClosingMessageOnlyUpToDebugLevelOne)
{
    harness::MemoryStream out;
    PipeSource s(out.f, 0);
    s.eof();
    // dopt is global, so it is put back before the test ends. The check in between is an EXPECT,
    // which does not return early and skip that.
    int saved = dopt;
    dopt = 2;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.step());
    dopt = saved;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Config, ManyTokensGrowTheVector)
{
    harness::MemoryStream out;
    PipeSource s(out.f, 0);
    std::string line = "rec";
    std::vector<std::string> want;
    // The lines of 6 and 7 words after the one of 70 would show leftover tokens if the end of the
    // reused vector were not marked afresh.
    for (int i = 0; i < 70; i++) {
        want.push_back("t" + std::to_string(i));
        line += " " + want.back();
    }
    // A short line afterwards reuses the grown vector.
    ASSERT_TRUE(s.feed(line + "\nrec 1 2 3 4 5 6\nrec 1 2 3 4 5 6 7\n"));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tok, want);
    EXPECT_EQ(calls[1].tok.size(), 6u);
    EXPECT_EQ(calls[2].tok.size(), 7u);
}

TEST_F(Config, InteractiveSourcePromptsAfterEveryLine)
{
    harness::MemoryStream out;
    PipeSource s(out.f, 1);
    std::string p = std::to_string(s.p[0]) + "> ";
    EXPECT_EQ(out.text(), p);
    ASSERT_TRUE(s.feed("rec\n\nno\n"));
    // The prompts belong to attaching, "rec", the empty line and "no"; the complaint about "no"
    // comes before its prompt.
    EXPECT_EQ(out.text(), p + p + p + "need more to make complete command\n" + p);
}

TEST_F(Config, CloseOnStandardErrorIsRefused)
{
    PipeSource s(stderr, 0);
    // The capture redirects the descriptor beneath stderr, so it also catches what the source
    // writes to the stream it was given earlier.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(s.feed("close\n"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Operation not permitted\n");
}

TEST_F(Config, CloseEndsTheSourceAfterItsChunkUnlessHelpIsAsked)
{
    struct Case {
        const char *line;
        bool closes;
    } cases[] = {{"close", true},       {"show close", true}, {"no close", true},
                 {"help close", false}, {"close ?", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        harness::MemoryStream out;
        PipeSource s(out.f, 0);
        calls.clear();
        testing::internal::CaptureStderr();
        // Both lines arrive in one chunk. The "no" and "show" prefixes do not keep "close" from
        // closing; only a request for help does, and that prints the usage line instead.
        EXPECT_EQ(s.feed(std::string(c.line) + "\nrec after\n"), !c.closes);
        testing::internal::GetCapturedStderr();
        // Lines after "close" in the same chunk still run.
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_EQ(out.text(), c.closes ? "" : "close\n");
    }
}

TEST_F(Config, CloseMarksTheNewestSourceWithThatOutput)
{
    harness::MemoryStream out;
    PipeSource session(out.f, 0);
    PipeSource file(out.f, 0);
    testing::internal::CaptureStderr();
    // Issued by the older source, it still ends the newer one (as "close"
    // read from a file started by a session ends the file, not the session).
    EXPECT_TRUE(session.feed("close\n"));
    // The mark takes effect at the file's next event: "rec x" still runs, then the source ends.
    // Together with "rec y" from the surviving session this makes the two calls.
    EXPECT_FALSE(file.feed("rec x\n"));
    EXPECT_TRUE(session.feed("rec y\n"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Config, SessionOnItsOwnDescriptor)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    // Without an output stream the source answers on the descriptor itself, so the other end of
    // the socket pair reads prompts and messages.
    struct cfgsrc *src = config_source_attach(evContext{}, nullptr, nullptr, sv[0], 1, 0);
    ASSERT_NE(src, nullptr);
    std::string p = std::to_string(sv[0]) + "> ";
    char buf[256];
    // The first prompt must already be there: the socket is non-blocking, and an unflushed prompt
    // would make this read fail.
    ASSERT_EQ(read(sv[1], buf, sizeof buf), static_cast<ssize_t>(p.size()));
    std::string in = "rec a\r\nno\r\n";
    ASSERT_EQ(write(sv[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ASSERT_EQ(config_source_ready(src), 1);
    ssize_t n = read(sv[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              p + "need more to make complete command\n" + p);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tok, std::vector<std::string>{"a"});

    // "close" on a session: the interpreter closes the stream and with it the socket.
    ASSERT_EQ(write(sv[1], "close\n", 6), 6);
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_source_ready(src), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Closing fd " + std::to_string(sv[0]) + "\n");
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
    close(sv[1]);
}

TEST_F(Config, MsgTermFollowsTheSessionAndStopsWhenItEnds)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    struct cfgsrc *src = config_source_attach(evContext{}, nullptr, nullptr, sv[0], 0, 0);
    ASSERT_NE(src, nullptr);
    struct logh *h = LogNewHandle(Ldebug, "cfgtest");
    // Leaves the terminal as the place for the message, so the log call does not also write to
    // syslog or standard output.
    h->flags &= ~(LOG_F_SYSLOG | LOG_F_STDOUT);
    ASSERT_EQ(write(sv[1], "msg enable term debug cfgtest\n", 30), 30);
    ASSERT_EQ(config_source_ready(src), 1);
    EXPECT_EQ(term_fd, sv[0]);
    Log(h, "to the session");
    char buf[256];
    ssize_t n = read(sv[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "to the session\n");

    // Shuts down only the sending half: the source sees end of input while this end stays open.
    shutdown(sv[1], SHUT_WR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_source_ready(src), 0);
    testing::internal::GetCapturedStderr();
    // Both the descriptor and the handle's flag must be reset, or later messages would go to a
    // closed number that another file may since have been given.
    EXPECT_EQ(term_fd, -1);
    EXPECT_EQ(h->flags & LOG_F_TERM, 0u);
    LogDeleteHandle(h);
    close(sv[1]);
}

TEST_F(Config, FileFromASessionEndsWhenTheSessionEnds)
{
    evContext ctx;
    // The "file" command attaches a source that waits for the event loop, so this test needs a
    // real context instead of an empty one.
    ASSERT_EQ(evCreate(&ctx), 0);
    std::string path = testing::TempDir() + "/cfgtest.conf";
    FILE *w = fopen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    fputs("rec from-file\n", w);
    fclose(w);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    struct cfgsrc *src = config_source_attach(ctx, nullptr, nullptr, sv[0], 0, 0);
    ASSERT_NE(src, nullptr);
    std::string cmd = "file " + path + "\n";
    ASSERT_EQ(write(sv[1], cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    ASSERT_EQ(config_source_ready(src), 1);
    // The file's lines have not run: the event loop reads them later.
    EXPECT_TRUE(calls.empty());

    shutdown(sv[1], SHUT_WR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_source_ready(src), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The file source ended too: it had nowhere left to write.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("Closing fd " + std::to_string(sv[0]) + "\n"), std::string::npos);
    close(sv[1]);
    evDestroy(ctx);
    unlink(path.c_str());
}

TEST(ConfigDeathTest, NothingUsableToReadEndsTheProcess)
{
    struct Case {
        FILE *fo;
        int fd;
        const char *message;
    };
    // 1000 is no open descriptor of the test.
    const Case cases[] = {
        {stderr, -1, ": must specify something to ConfigSource: "},
        {nullptr, -1, ": must specify something to ConfigSource: "},
        {nullptr, 1000, ": ConfigSource\\(\\) giving up: "},
        {stderr, 1000, ": ConfigSource\\(\\) giving up: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fd);
        // The call runs in a child process, so its exit does not end the test program.
        EXPECT_EXIT(config_source_attach(evContext{}, c.fo, nullptr, c.fd, 0, 0),
                    testing::ExitedWithCode(1), c.message);
    }
}

TEST(ConfigMainLoop, EndsWithStatusZeroWhenNothingIsLeft)
{
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    // With no event source the loop exits at once with status 0. The anchors demand that nothing
    // else is printed.
    EXPECT_EXIT(horlod_loop(ctx), testing::ExitedWithCode(0), "^We're done\\.\\.\\.\n$");
    // The child process inherits this value, and at level 2 the farewell is left out. It is reset
    // below for the tests that follow.
    dopt = 2;
    EXPECT_EXIT(horlod_loop(ctx), testing::ExitedWithCode(0), "^$");
    dopt = 0;
    evDestroy(ctx);
}

} // namespace
