// Asynchronous resolver: lookups on worker threads, callbacks on the loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "../../main/internal.h"
#include "../../main/outq.h"

namespace {

struct Answer {
    int calls = 0;
    int error = 0;
    bool have_res = false;
    std::string addr;
    int port = -1;
    bool on_loop_thread = false;
    FILE *f = nullptr;
    std::string note; // written to f by the callback
};

pthread_t loop_thread;
evTimerID guard;
int outstanding = 0;

void guard_fired(evContext, void *, struct timespec, struct timespec)
{
    fprintf(stderr, "lookups did not complete in time\n");
    abort();
}

void collect(evContext ctx, void *priv, int error, struct addrinfo *res, FILE *f)
{
    auto *a = static_cast<Answer *>(priv);
    a->calls++;
    a->error = error;
    a->f = f;
    a->on_loop_thread = pthread_equal(pthread_self(), loop_thread);
    if (!error && res) {
        a->have_res = true;
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr);
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        a->addr = buf;
        a->port = ntohs(sin->sin_port);
    }
    if (!a->note.empty() && f)
        fputs(a->note.c_str(), f);
    if (--outstanding == 0)
        evClearTimer(ctx, guard);
}

// Lookups are resolved only inside the test's namespaces and from the
// hosts file, so a name that does not exist fails locally and at once.
void hosts_from_files_only()
{
    harness::enter_namespaces();
    static bool done = false;
    if (done)
        return;
    harness::write_file("/tmp/nsswitch.conf", "hosts: files\nservices: files\n");
    ASSERT_EQ(mount("/tmp/nsswitch.conf", "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    done = true;
}

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        hosts_from_files_only();
        ASSERT_EQ(evSetOption(nullptr, "monotime", 1), 0);
        ASSERT_EQ(evCreate(&ctx), 0);
        loop_thread = pthread_self();
        dopt = 0;
        init_resolver(ctx, pthread_create);
        mem = open_memstream(&membuf, &memlen);
    }
    void TearDown() override
    {
        if (!mem)
            return; // SetUp failed (without root there are no namespaces)
        fini_resolver(ctx);
        fclose(mem);
        free(membuf);
        evDestroy(ctx);
        dopt = 0;
    }

    int start(const char *host, const char *port, int socktype, int flags, Answer *a,
              FILE *f = nullptr)
    {
        int r = resolver(ctx, host, port, PF_INET, socktype, flags, collect, a, f ? f : mem);
        if (r == 1)
            outstanding++;
        return r;
    }

    // Runs the loop until every lookup has called back: the loop ends by
    // itself once no watch and no timer is left.
    void run()
    {
        ASSERT_EQ(evSetTimer(ctx, guard_fired, nullptr,
                             evAddTime(evNowTime(), evConsTime(10, 0)), evConsTime(0, 0), &guard),
                  0);
        errno = 0;
        EXPECT_EQ(evMainLoop(ctx), -1);
        EXPECT_EQ(errno, ENOENT);
    }

    std::string text()
    {
        fflush(mem);
        return std::string(membuf, memlen);
    }

    evContext ctx;
    FILE *mem = nullptr;
    char *membuf = nullptr;
    size_t memlen = 0;
};

TEST_F(Resolver, NumericLookupCallsBackOnceOnTheLoopThread)
{
    Answer a;
    ASSERT_EQ(start("127.0.0.1", "6778", SOCK_DGRAM, AI_CANONNAME, &a), 1);
    EXPECT_EQ(a.calls, 0) << "the callback runs later, from the loop";
    run();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.error, 0);
    EXPECT_TRUE(a.have_res);
    EXPECT_EQ(a.addr, "127.0.0.1");
    EXPECT_EQ(a.port, 6778);
    EXPECT_TRUE(a.on_loop_thread);
    EXPECT_EQ(a.f, mem);
}

TEST_F(Resolver, NameThatDoesNotExistReachesTheCallbackWithTheError)
{
    Answer a;
    ASSERT_EQ(start("no-such-host.invalid", "6778", SOCK_DGRAM, AI_CANONNAME, &a), 1);
    run();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.error, EAI_NONAME);
    EXPECT_FALSE(a.have_res);
}

TEST_F(Resolver, BackToBackLookupsEachGetTheirOwnPriv)
{
    Answer first, second;
    ASSERT_EQ(start("127.0.0.1", "1111", SOCK_DGRAM, 0, &first), 1);
    ASSERT_EQ(start("127.0.0.2", "2222", SOCK_DGRAM, 0, &second), 1);
    run();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.addr, "127.0.0.1");
    EXPECT_EQ(first.port, 1111);
    EXPECT_EQ(second.addr, "127.0.0.2");
    EXPECT_EQ(second.port, 2222);
}

TEST_F(Resolver, NoHostGivesWildcardWhenPassiveElseLoopback)
{
    // AI_CANONNAME with no host is refused by glibc; the lookup still works.
    Answer passive, active;
    ASSERT_EQ(start(nullptr, "123", SOCK_STREAM, AI_PASSIVE | AI_CANONNAME, &passive), 1);
    ASSERT_EQ(start(nullptr, "123", SOCK_STREAM, AI_CANONNAME, &active), 1);
    run();
    EXPECT_EQ(passive.error, 0);
    EXPECT_EQ(passive.addr, "0.0.0.0");
    EXPECT_EQ(passive.port, 123);
    EXPECT_EQ(active.error, 0);
    EXPECT_EQ(active.addr, "127.0.0.1");
}

TEST_F(Resolver, DebugDumpPrecedesTheCallbacksOutput)
{
    dopt = 1;
    Answer a;
    a.note = "callback\n";
    ASSERT_EQ(start("127.0.0.1", "6778", SOCK_DGRAM, AI_CANONNAME, &a), 1);
    run();
    EXPECT_EQ(text(), "Resolved(127.0.0.1, 6778, 2, 2, 2): Error 0\n"
                      "Canononical \"127.0.0.1\"\n"
                      "flag 2 fam 2 sock 2 proto 17 callback\n");
}

TEST_F(Resolver, DebugDumpOfFailedPassiveLookupPrintsNullHost)
{
    dopt = 1;
    Answer a;
    ASSERT_EQ(start(nullptr, "no-such-service", SOCK_DGRAM, AI_PASSIVE, &a), 1);
    run();
    EXPECT_NE(a.error, 0);
    char expect[128];
    snprintf(expect, sizeof expect, "Resolved((null), no-such-service, 2, 2, 1): Error %d\n",
             a.error);
    EXPECT_EQ(text(), expect);
}

TEST_F(Resolver, DebugDumpOfPassiveLookupShowsTheFlagsAskedFor)
{
    // The telnet console's request: no host, passive and canonical name.
    // The canonical name is dropped for glibc's sake, but the dump reports
    // the request as it was made.
    dopt = 1;
    Answer a;
    ASSERT_EQ(start(nullptr, "123", SOCK_STREAM, AI_PASSIVE | AI_CANONNAME, &a), 1);
    run();
    ASSERT_EQ(a.error, 0);
    EXPECT_EQ(text(), "Resolved((null), 123, 2, 1, 3): Error 0\n"
                      "flag 1 fam 2 sock 1 proto 6 ");
}

int refuse_threads(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

TEST_F(Resolver, FailedThreadCreationLeaksNothingAndNeverCallsBack)
{
    init_resolver(ctx, refuse_threads);
    int before = open_descriptors();
    Answer a;
    EXPECT_EQ(start("127.0.0.1", "6778", SOCK_DGRAM, 0, &a), -1);
    EXPECT_EQ(text(), std::string("pthread_create failed: ") + strerror(EAGAIN) + "\n");
    EXPECT_EQ(open_descriptors(), before);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1) << "nothing may be left to wait for";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(a.calls, 0);
}

TEST_F(Resolver, CallbackOutputSurvivesTheRequestersStreamClosing)
{
    // A telnet session may end between its command and the lookup's end.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    FILE *session = fdopen(p[1], "w");
    ASSERT_NE(session, nullptr);
    Answer a;
    a.note = "late answer\n";
    ASSERT_EQ(start("127.0.0.1", "6778", SOCK_DGRAM, 0, &a, session), 1);
    fclose(session);
    run();
    EXPECT_EQ(a.calls, 1);
    char buf[64] = {};
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "late answer\n");
    close(p[0]);
}

// Leaves exactly `spare` descriptors free under a lowered limit; restores
// everything when it goes.
class DescriptorsNearTheLimit {
public:
    explicit DescriptorsNearTheLimit(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 16);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            filler_.push_back(fd);
        }
        for (int i = 0; i < spare && !filler_.empty(); i++) {
            close(filler_.back());
            filler_.pop_back();
        }
    }
    ~DescriptorsNearTheLimit()
    {
        for (int fd : filler_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    struct rlimit saved_{};
    std::vector<int> filler_;
};

TEST_F(Resolver, WithoutADuplicateTheLookupDoesNotStart)
{
    // The requester's stream may be freed before the answer comes; when no
    // stream of the lookup's own can be had, it must not borrow that one.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    FILE *session = fdopen(p[1], "w");
    ASSERT_NE(session, nullptr);
    Answer a;
    a.note = "late answer\n";
    int r;
    {
        DescriptorsNearTheLimit limit(2); // room for the pipe, none for the duplicate
        r = start("127.0.0.1", "6778", SOCK_DGRAM, 0, &a, session);
    }
    fclose(session);
    if (r == 1)
        run(); // today's fault: the answer goes to the freed stream
    EXPECT_EQ(r, -1);
    EXPECT_EQ(a.calls, 0);
    char buf[128] = {};
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              std::string("no stream for the lookup's answer: ") + strerror(EMFILE) + "\n");
    close(p[0]);
}

TEST_F(Resolver, AnswerForAClosedSessionGoesNowhere)
{
    // A session's stream owns its connection: closing it hangs up at once,
    // whatever lookup is pending, and the late answer is dropped.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FILE *session = outq_session(ctx, sv[0]);
    ASSERT_NE(session, nullptr);
    Answer a;
    a.note = "late answer\n";
    ASSERT_EQ(start("127.0.0.1", "6778", SOCK_DGRAM, 0, &a, session), 1);
    fclose(session);
    char buf[64];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 0) << "the peer sees end of file before the answer";
    run();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 0);
    close(sv[1]);
}

} // namespace
