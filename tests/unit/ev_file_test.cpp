// Descriptor watches, listening sockets and the end of the main loop, on the
// real backend.
#include <gtest/gtest.h>

#include "eventlib.h"
#include "fake_platform.h"
#include "harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Gives each test a context on the machine's clock and a one-shot guard timer of 3 seconds.
// evMainLoop returns once no watch or timer is left, so a test ends by removing its own watches
// and then the guard.
class EvFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loop's time base is the real-time clock unless "monotime" is set.
        harness::fake_platform().clock_gettime_real = harness::machine_clock;
        ASSERT_EQ(evCreate(&ctx), 0);
        // A guard so a broken loop ends the test instead of hanging it.
        ASSERT_EQ(evSetTimer(ctx, give_up, this, evAddTime(evNowTime(), evConsTime(3, 0)), evConsTime(0, 0), &guard), 0);
    }
    void TearDown() override { evDestroy(ctx); }

    // Fires when a test has not finished in time. It removes the watches listed in to_drop, and
    // since the guard itself is spent, the loop then has nothing left and returns. Two tests
    // shorten the guard and use this as their normal ending.
    static void give_up(evContext c, void *uap, timespec, timespec)
    {
        auto *self = static_cast<EvFile *>(uap);
        self->timed_out = true;
        for (evFileID id : self->to_drop)
            evDeselectFD(c, id);
        // The ids are dead once deselected and must not be used again.
        self->to_drop.clear();
    }
    // Runs the loop until everything is gone; the guard is cleared once the
    // test's own watches are gone.
    void run()
    {
        // Cleared first, so that the ENOENT checked below must have been set by the loop.
        errno = 0;
        EXPECT_EQ(evMainLoop(ctx), -1);
        EXPECT_EQ(errno, ENOENT);
        // The loop also ends in an orderly way after the guard has fired, so a hang shows up here
        // and not in the return value.
        EXPECT_FALSE(timed_out);
    }

public:
    // Public, like the fields, because the callback structs call it from outside the fixture. A
    // guard left in place would keep the loop going for the full 3 seconds and then set timed_out.
    void drop_guard() { evClearTimer(ctx, guard); }

    evContext ctx{};
    evTimerID guard{};
    bool timed_out = false;
    // Watches the guard has to remove to let the loop end. A callback that deselects its own watch
    // must empty this list too, or the id could be deselected twice.
    std::vector<evFileID> to_drop;
};

// Collects what a descriptor delivers until it ends. With "abc" in the pipe the first call appends
// 3 bytes and stays selected; the next reads 0, sets eof and takes away both the watch and the
// guard, which ends the loop.
struct PipeReader {
    EvFile *f = nullptr;
    evFileID id{};
    // The mask of every call, kept so that a test can check that none of them carried another
    // event.
    std::vector<int> masks;
    std::string data;
    bool eof = false;

    static void cb(evContext c, void *uap, int fd, int mask)
    {
        auto *r = static_cast<PipeReader *>(uap);
        r->masks.push_back(mask);
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            r->data.append(buf, static_cast<size_t>(n));
            return;
        }
        // Both end of file and a read error stop the watch, but only a read of 0 sets eof, so a
        // test can tell them apart.
        r->eof = n == 0;
        EXPECT_EQ(evDeselectFD(c, r->id), 0);
        r->f->to_drop.clear();
        r->f->drop_guard();
    }
};

TEST_F(EvFile, PipeReadinessThenEofAsRead)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    ASSERT_EQ(close(p[1]), 0); // the writer is gone: data, then EOF
    PipeReader r;
    r.f = this;
    // EV_EXCEPT is asked for as well, to show that the closed writer is reported as EV_READ alone.
    ASSERT_EQ(evSelectFD(ctx, p[0], EV_READ | EV_EXCEPT, PipeReader::cb, &r, &r.id), 0);
    to_drop.push_back(r.id);
    // The library reads on behalf of nobody: it makes the descriptor
    // non-blocking while watched and restores it afterwards.
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    run();
    EXPECT_EQ(r.data, "abc");
    EXPECT_TRUE(r.eof);
    // Without this an empty list would pass the loop below unchecked.
    ASSERT_FALSE(r.masks.empty());
    for (int m : r.masks)
        EXPECT_EQ(m, EV_READ);
    // The callback has deselected the watch by now, so the descriptor must be back in blocking
    // mode.
    EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
}

// epoll refuses regular files and /dev/null; they count as always readable.
class EvFileAlwaysReady : public EvFile, public ::testing::WithParamInterface<const char *> {};

TEST_P(EvFileAlwaysReady, ReadableUntilDeselected)
{
    harness::enter_namespaces();
    std::string path = GetParam();
    // "file" is a marker and not a path: it is replaced by the path of a file written here, while
    // "/dev/null" is opened as it stands.
    if (path == "file")
        path = harness::write_file("/tmp/ev_always_ready.conf", "line one\nline two\n");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    PipeReader r;
    r.f = this;
    ASSERT_EQ(evSelectFD(ctx, fd, EV_READ | EV_EXCEPT, PipeReader::cb, &r, &r.id), 0);
    to_drop.push_back(r.id);
    run();
    EXPECT_TRUE(r.eof);
    // The 18 bytes fit in one read of 64, so the second call sees end of file. /dev/null gives end
    // of file at the first call.
    EXPECT_EQ(r.data, path == "/dev/null" ? "" : "line one\nline two\n");
    for (int m : r.masks)
        EXPECT_EQ(m, EV_READ);
    close(fd);
}

// The test expects the two text lines from any path other than "/dev/null", so a further value
// here needs its own expected data.
INSTANTIATE_TEST_SUITE_P(Kinds, EvFileAlwaysReady, ::testing::Values("file", "/dev/null"));

TEST_F(EvFile, ExceptOnlyWatchOnRegularFileIsNeverReady)
{
    harness::enter_namespaces();
    int fd = open(harness::write_file("/tmp/ev_except.conf", "x").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int calls = 0;
    evFileID id;
    ASSERT_EQ(evSelectFD(ctx, fd, EV_EXCEPT, [](evContext, void *u, int, int) { ++*static_cast<int *>(u); }, &calls, &id), 0);
    to_drop.push_back(id);
    // Shorten the guard: the loop must sleep until it, not spin on the file.
    ASSERT_EQ(evResetTimer(ctx, guard, give_up, this, evAddTime(evNowTime(), evConsTime(0, 50000000)), evConsTime(0, 0)), 0);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(calls, 0);
    close(fd);
}

// Two watches are ready in the same batch; whichever runs first removes
// both and closes the other's descriptor, then reuses that descriptor number
// for a fresh, empty pipe.  No callback may run for a removed watch, and the
// stale event must not reach the new watch.
struct Pair {
    EvFile *f = nullptr;
    int fds[2] = {-1, -1};
    int wfds[2] = {-1, -1};
    evFileID ids[2] = {};
    // Calls per original watch. Their sum must be 1, whichever of the two is dispatched first.
    int calls[2] = {0, 0};
    int fresh_calls = 0;
    // Both ends of the fresh pipe. The write end stays open because closing it would make the
    // fresh read end ready with end of file, and fresh_calls would then rise for a good reason.
    int keep[2] = {-1, -1};
    evFileID fresh{};

    static void cb(evContext c, void *uap, int fd, int)
    {
        auto *p = static_cast<Pair *>(uap);
        // The order within a batch is not fixed, so the callback works out from the descriptor
        // which watch it is.
        const int me = fd == p->fds[0] ? 0 : 1, other = 1 - me;
        ++p->calls[me];
        EXPECT_EQ(evDeselectFD(c, p->ids[other]), 0);
        EXPECT_EQ(evDeselectFD(c, p->ids[me]), 0);
        close(p->fds[other]);
        // The kernel hands out the lowest free number, which need not be the one just closed. dup2
        // then puts the read end on the wanted number, and the extra descriptor is closed.
        int q[2];
        ASSERT_EQ(pipe(q), 0);
        if (q[0] != p->fds[other]) { // make the number come back
            ASSERT_GE(dup2(q[0], p->fds[other]), 0);
            close(q[0]);
        }
        p->keep[0] = p->fds[other];
        p->keep[1] = q[1];
        ASSERT_EQ(evSelectFD(c, p->keep[0], EV_READ, [](evContext, void *u, int, int) { ++static_cast<Pair *>(u)->fresh_calls; },
                             p, &p->fresh), 0);
        // The callback leaves the guard running: it is what later removes the fresh watch and lets
        // the loop end.
        p->f->to_drop = {p->fresh};
    }
};

TEST_F(EvFile, DeselectInsideCallbackOfPendingWatch)
{
    Pair p;
    p.f = this;
    for (int i = 0; i < 2; ++i) {
        int q[2];
        ASSERT_EQ(pipe(q), 0);
        p.fds[i] = q[0];
        p.wfds[i] = q[1];
        // One byte in each pipe before the loop starts makes both watches ready at once. The
        // callback never reads it, so a removed watch still has data waiting.
        ASSERT_EQ(write(q[1], "x", 1), 1);
        ASSERT_EQ(evSelectFD(ctx, q[0], EV_READ, Pair::cb, &p, &p.ids[i]), 0);
    }
    // The guard deselects the fresh watch after a short while.
    ASSERT_EQ(evResetTimer(ctx, guard, give_up, this, evAddTime(evNowTime(), evConsTime(0, 100000000)), evConsTime(0, 0)), 0);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(p.calls[0] + p.calls[1], 1);
    EXPECT_EQ(p.fresh_calls, 0);
    for (int i = 0; i < 2; ++i)
        close(p.wfds[i]);
    close(p.keep[0]);
    close(p.keep[1]);
    // The callback closed the other descriptor and keep[0] took over its number, so what remains
    // open is the one whose callback ran.
    close(p.calls[0] ? p.fds[0] : p.fds[1]);
}

TEST_F(EvFile, SelectValidatesArguments)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto nop = [](evContext, void *, int, int) {};
    evFileID a, b;
    errno = 0;
    // Descriptor 1000 is taken not to be open in the test process, hence EBADF.
    EXPECT_EQ(evSelectFD(ctx, 1000, EV_READ, nop, nullptr, &a), -1);
    EXPECT_EQ(errno, EBADF);
    // A mask must name at least one known event: 0 names none, and 0x40 holds a bit outside the
    // known ones.
    EXPECT_EQ(evSelectFD(ctx, p[0], 0, nop, nullptr, &a), -1);
    EXPECT_EQ(evSelectFD(ctx, p[0], 0x40, nop, nullptr, &a), -1);
    EXPECT_EQ(evSelectFD(ctx, p[0], EV_READ, nullptr, nullptr, &a), -1);
    ASSERT_EQ(evSelectFD(ctx, p[0], EV_READ, nop, nullptr, &a), 0);
    errno = 0;
    // EV_READ on this descriptor already belongs to a, so the whole request is refused although
    // EV_EXCEPT is still free. Asking for EV_EXCEPT alone then succeeds, so one descriptor can
    // carry two watches with separate events.
    EXPECT_EQ(evSelectFD(ctx, p[0], EV_READ | EV_EXCEPT, nop, nullptr, &b), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(evSelectFD(ctx, p[0], EV_EXCEPT, nop, nullptr, &b), 0);
    EXPECT_EQ(evDeselectFD(ctx, a), 0);
    // An id is good for one deselect. A second try, like a null id, returns -1.
    EXPECT_EQ(evDeselectFD(ctx, a), -1);
    EXPECT_EQ(evDeselectFD(ctx, evFileID{nullptr}), -1);
    EXPECT_EQ(evDeselectFD(ctx, b), 0);
    close(p[0]);
    close(p[1]);
}

// Records one accepted connection. The callback then cancels the listener and clears the guard, so
// the loop has nothing left and returns.
struct Accepted {
    EvFile *f = nullptr;
    evConnID id{};
    int fd = -1;
    sockaddr_in local{}, remote{};
    int lalen = 0, ralen = 0;

    static void cb(evContext c, void *uap, int fd, const void *la, int lalen, const void *ra, int ralen)
    {
        auto *a = static_cast<Accepted *>(uap);
        a->fd = fd;
        a->lalen = lalen;
        a->ralen = ralen;
        // The length is checked first, because copying a full sockaddr_in from a shorter address
        // would read past its end. A short one leaves the zeroed field, and the test's port
        // comparison fails.
        if (lalen >= static_cast<int>(sizeof a->local))
            memcpy(&a->local, la, sizeof a->local);
        if (ralen >= static_cast<int>(sizeof a->remote))
            memcpy(&a->remote, ra, sizeof a->remote);
        EXPECT_EQ(evCancelConn(c, a->id), 0);
        a->f->drop_guard();
    }
};

TEST_F(EvFile, ListenerAcceptsLoopbackConnection)
{
    harness::enter_namespaces();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // The bind used port 0, so the kernel chose the port; this reads it back for connect and for
    // the later comparison.
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    Accepted a;
    a.f = this;
    ASSERT_EQ(evListen(ctx, ls, 10, Accepted::cb, &a, &a.id), 0);

    int cl = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(cl, 0);
    // The kernel completes the handshake from the listen backlog, so connect returns in this
    // single thread before the loop has accepted anything.
    ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    sockaddr_in mine{};
    len = sizeof mine;
    // The client's own address must be what the callback sees as the remote one.
    ASSERT_EQ(getsockname(cl, reinterpret_cast<sockaddr *>(&mine), &len), 0);

    run();
    ASSERT_GE(a.fd, 0);
    EXPECT_EQ(a.remote.sin_family, AF_INET);
    EXPECT_EQ(a.remote.sin_port, mine.sin_port);
    EXPECT_EQ(a.local.sin_port, sa.sin_port);
    EXPECT_EQ(a.local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The connection works and the listener is still open for the caller.
    ASSERT_EQ(write(cl, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(read(a.fd, buf, 2), 2);
    EXPECT_GE(fcntl(ls, F_GETFD), 0);
    // The callback has already cancelled this id, so a second cancel fails.
    EXPECT_EQ(evCancelConn(ctx, a.id), -1);
    close(cl);
    close(a.fd);
    close(ls);
}

// Out of descriptors, accept fails while the listener stays readable: the
// listener must pause instead of spinning, and accept once descriptors are
// available again.
TEST_F(EvFile, ListenerPausesWhileOutOfDescriptors)
{
    harness::enter_namespaces();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    int cl = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(cl, 0);
    Accepted a;
    a.f = this;
    ASSERT_EQ(evListen(ctx, ls, 10, Accepted::cb, &a, &a.id), 0);
    ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

    char *buf = nullptr;
    size_t size = 0;
    FILE *dbg = open_memstream(&buf, &size);
    ASSERT_NE(dbg, nullptr);
    ASSERT_EQ(evSetDebug(ctx, 1, dbg), 0);

    // Static because the timer's lambda below captures nothing and still has to reach the saved
    // limit.
    static rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // If it returns 9, a limit of 9 permits 0 to 8, all in use, so accept cannot get a descriptor.
    // Whatever else needs one must be open before this point.
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The limit is lifted after 200 ms, well inside the guard's 3 seconds, so the paused listener
    // has time to try again.
    ASSERT_EQ(evSetTimer(ctx, [](evContext, void *, timespec, timespec) { setrlimit(RLIMIT_NOFILE, &saved); }, nullptr,
                         evAddTime(evNowTime(), evConsTime(0, 200000000)), evConsTime(0, 0), nullptr), 0);
    run();
    // Repeated here in case the loop ended before the timer could restore the limit.
    setrlimit(RLIMIT_NOFILE, &saved);
    // Debug output is turned off before the stream is closed, as the context lives on until
    // TearDown. buf and size are final only after fclose.
    evSetDebug(ctx, 0, nullptr);
    fclose(dbg);
    const std::string text(buf, size);
    free(buf);

    EXPECT_GE(a.fd, 0);
    EXPECT_NE(text.find("paused"), std::string::npos) << text;
    const std::string woke = "evlib: fd " + std::to_string(ls) + " read";
    // A listener that spun for 200 ms would log this line far more than 10 times.
    EXPECT_LT(harness::count(text, woke), 10u) << text.substr(0, 2000);
    close(cl);
    if (a.fd >= 0)
        close(a.fd);
    close(ls);
}

TEST_F(EvFile, ListenFailsOnNonSocket)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    evConnID id;
    // A pipe cannot listen, so the call has to report failure and not hand out a watch.
    EXPECT_EQ(evListen(ctx, p[0], 10, [](evContext, void *, int, const void *, int, const void *, int) {}, nullptr, &id), -1);
    close(p[0]);
    close(p[1]);
}

// Urgent data raises EPOLLPRI, which a watch sees as EV_EXCEPT.
TEST_F(EvFile, UrgentDataIsException)
{
    harness::enter_namespaces();
    int sv[2];
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    sv[0] = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(sv[0], reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    sv[1] = accept(ls, nullptr, nullptr);
    ASSERT_GE(sv[1], 0);
    // Out-of-band data belongs to TCP, which is why a real loopback connection is built by hand
    // above.
    ASSERT_EQ(send(sv[0], "!", 1, MSG_OOB), 1);

    struct Seen {
        EvFile *f = nullptr;
        evFileID id{};
        int mask = 0;
    } seen;
    seen.f = this;
    ASSERT_EQ(evSelectFD(ctx, sv[1], EV_EXCEPT,
                         [](evContext c, void *u, int, int mask) {
                             auto *s = static_cast<Seen *>(u);
                             s->mask = mask;
                             // The urgent byte is never read, so the watch is removed at its first
                             // event.
                             evDeselectFD(c, s->id);
                             s->f->to_drop.clear();
                             s->f->drop_guard();
                         },
                         &seen, &seen.id), 0);
    to_drop.push_back(seen.id);
    run();
    EXPECT_EQ(seen.mask, EV_EXCEPT);
    close(sv[0]);
    close(sv[1]);
    close(ls);
}

// No fixture here: its guard timer would keep the context from being empty.
TEST(EvFileLoop, EndsWithEnoentWhenNothingIsLeft)
{
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);

    // A real timer on the monotonic clock: runs no earlier than due, then
    // the loop ends.
    ASSERT_EQ(evSetOption(nullptr, "monotime", 1), 0);
    struct Run {
        timespec due{}, now{};
    } r;
    const timespec due = evAddTime(evNowTime(), evConsTime(0, 20000000));
    ASSERT_EQ(evSetTimer(ctx,
                         [](evContext, void *u, timespec d, timespec) {
                             static_cast<Run *>(u)->due = d;
                             static_cast<Run *>(u)->now = evNowTime();
                         },
                         &r, due, evConsTime(0, 0), nullptr), 0);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(evCmpTime(r.due, due), 0);
    EXPECT_GE(evCmpTime(r.now, due), 0);
    // The upper bound is loose, a full second for a 20 ms timer, so that a busy machine does not
    // fail the test.
    EXPECT_LT(evCmpTime(r.now, evAddTime(due, evConsTime(1, 0))), 0);
    evSetOption(nullptr, "monotime", 0);
    evDestroy(ctx);
}

TEST(EvFileLoop, DebugLinesNameTheDispatchedEvents)
{
    harness::fake_platform().clock_gettime_real = harness::machine_clock;
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    ASSERT_EQ(evSetDebug(ctx, 1, out), 0);
    // A due time of zero has already passed, so the timer runs at once.
    ASSERT_EQ(evSetTimer(ctx, [](evContext, void *, timespec, timespec) {}, nullptr, evConsTime(0, 0), evConsTime(0, 0), nullptr), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the writer gone the read end is ready at once, and the callback's deselect is what lets
    // this loop end, as there is no guard.
    close(p[1]);
    evFileID id;
    // id serves both as the place for the new id and as the callback's argument. It is filled in
    // before the loop can call back.
    ASSERT_EQ(evSelectFD(ctx, p[0], EV_READ,
                         [](evContext c, void *u, int, int) { evDeselectFD(c, *static_cast<evFileID *>(u)); }, &id, &id), 0);
    EXPECT_EQ(evMainLoop(ctx), -1);
    // The context writes to the stream, so it is destroyed before the stream is closed.
    evDestroy(ctx);
    fclose(out);
    const std::string text(buf, size);
    free(buf);
    EXPECT_NE(text.find("evlib: timer "), std::string::npos) << text;
    EXPECT_NE(text.find("evlib: fd " + std::to_string(p[0]) + " read"), std::string::npos) << text;
    close(p[0]);
}

} // namespace
