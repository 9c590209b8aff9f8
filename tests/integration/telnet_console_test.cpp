// Telnet console of the real horlod: sessions over TCP port 123 in the
// test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../../include/horlo.h"
#include "harness.h"
#include "netpeer.h"

using namespace std::chrono_literals;

namespace {

// One client connection; closed with the object.
struct Session {
    // Owned by the object, -1 when there is no connection. A test that closes it by hand must set
    // it back to -1, or the destructor would close the number a second time.
    int fd;
    explicit Session(const std::string &addr = "127.0.0.1",
                     std::chrono::milliseconds wait = std::chrono::seconds(3))
        : fd(harness::tcp_connect(addr, 123, wait))
    {
    }
    // Takes over a descriptor that is already connected. A failed connect may be passed as -1:
    // open() then reports false and the destructor leaves it alone.
    explicit Session(int connected) : fd(connected) {}
    ~Session()
    {
        if (fd >= 0)
            close(fd);
    }
    bool open() const { return fd >= 0; }
    void send(const std::string &s) { (void)!write(fd, s.data(), s.size()); }
    // The tests compare the result as a whole, so stray text ahead of the needle fails them just
    // as a missing needle does.
    std::string until(const std::string &needle, std::chrono::milliseconds t = 3s)
    {
        return harness::read_until(fd, needle, t);
    }
    // Everything that arrives within a short while.
    std::string pending(std::chrono::milliseconds t = 300ms)
    {
        // With no stopping condition the read goes on until the time is up or the peer closes, so
        // a quiet session costs the full wait.
        std::string all;
        harness::read_into(fd, all, t, harness::never);
        return all;
    }
    // Reads until the peer closes; true if it did within the time.
    bool closed_by_peer(std::string *rest = nullptr, std::chrono::milliseconds t = 3s)
    {
        // Output that comes before the close must still be read to reach the end of the stream; it
        // lands here when the caller does not want it.
        std::string unwanted;
        return harness::read_into(fd, rest ? *rest : unwanted, t, harness::never) ==
               harness::ReadEnd::CLOSED;
    }
};

// The empty string needs its own check: find_first_not_of returns npos for it too, which would
// pass as all digits.
bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The number in a "%d> " prompt, or -1.
int prompt_number(const std::string &s)
{
    // The shortest prompt is one digit and "> ", three characters. The whole string must be the
    // prompt: "12> " gives 12, while "text 12> " gives -1 because "text 12" is not all digits.
    if (s.size() < 3 || s.compare(s.size() - 2, 2, "> ") != 0)
        return -1;
    std::string n = s.substr(0, s.size() - 2);
    return all_digits(n) ? std::stoi(n) : -1;
}

class TelnetConsole : public ::testing::Test {
protected:
    // Has to come before the daemon and the sockets: a socket belongs to the network namespace in
    // force when it is created, and the forked daemon inherits the test's.
    void SetUp() override { harness::enter_namespaces(); }

    // The configuration goes through a file at a fixed path, and the daemon comes back in a
    // pointer so that a test can end it before its own scope does.
    std::unique_ptr<harness::Daemon> start(const std::string &config)
    {
        std::string cfg = harness::write_file("/tmp/telnet_test.conf", config);
        return std::make_unique<harness::Daemon>(std::vector<std::string>{"-d", "-f", cfg});
    }
};

TEST_F(TelnetConsole, SessionGetsPromptAndRunsCommandsWithCrLfLines)
{
    auto d = start("telnet\n");
    Session s;
    ASSERT_TRUE(s.open());
    std::string greeting = s.until("> ");
    int n = prompt_number(greeting);
    ASSERT_GE(n, 0) << greeting;
    // The number differs from session to session, so later reads wait for this exact prompt and
    // not for a bare "> ", which could also turn up inside an answer.
    const std::string prompt = std::to_string(n) + "> ";

    s.send("show telnet\r\n");
    EXPECT_EQ(s.until(prompt), "Telnet server on port 123 is enabled\n" + prompt);
    s.send("help telnet\r\n");
    EXPECT_EQ(s.until(prompt), "telnet [$address]\n" + prompt);
    s.send("telnet\r\n");
    // The configuration line has already enabled the server, so the bare command changes nothing
    // and says so.
    EXPECT_EQ(s.until(prompt), "telnet server already enabled\n" + prompt);
}

TEST_F(TelnetConsole, SessionsSeeOnlyTheirOwnOutput)
{
    auto d = start("telnet\n");
    Session a, b;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    std::string pa = a.until("> "), pb = b.until("> ");
    // Both sessions are open at the same time, so the daemon cannot have given them the same
    // descriptor number, and the prompts must differ.
    ASSERT_NE(pa, pb) << "each session has its own descriptor";

    a.send("help record\n");
    EXPECT_EQ(a.until(pa), "record <host> [<port>]\n" + pa);
    b.send("show telnet\n");
    EXPECT_EQ(b.until(pb), "Telnet server on port 123 is enabled\n" + pb);
    // Session b has had its full answer by now, so a copy sent to session a as well would turn up
    // in this wait.
    EXPECT_EQ(a.pending(), "");
    EXPECT_EQ(d->err().find("record <host>"), std::string::npos);
}

TEST_F(TelnetConsole, CloseEndsTheSessionAndPeerCloseToo)
{
    auto d = start("telnet\n");
    {
        Session a;
        ASSERT_TRUE(a.open());
        std::string pa = a.until("> ");
        a.send("close\n");
        EXPECT_TRUE(a.closed_by_peer());
        // Dropping the last two characters turns the prompt into the descriptor: "7> " gives
        // "Closing fd 7".
        d->wait_stderr("Closing fd " + pa.substr(0, pa.size() - 2));
    }
    {
        Session b;
        ASSERT_TRUE(b.open());
        std::string pb = b.until("> ");
        // Hangs up without the close command. The member is reset at once so that the destructor
        // does not close a number that may have been reused by then.
        close(b.fd);
        b.fd = -1;
        d->wait_stderr("Closing fd " + pb.substr(0, pb.size() - 2) + "\n");
        EXPECT_NE(d->err().find("Closing fd " + pb.substr(0, pb.size() - 2) + "\n"),
                  std::string::npos);
    }
    // A further session shows that neither way of ending one has stopped the listener.
    Session c;
    ASSERT_TRUE(c.open());
    EXPECT_GE(prompt_number(c.until("> ")), 0);
}

TEST_F(TelnetConsole, SessionBecomesLogTerminalUntilItCloses)
{
    auto d = start("telnet\n");
    // Held by pointer so that this session can be ended in the middle of the test while session b
    // stays open.
    auto a = std::make_unique<Session>();
    ASSERT_TRUE(a->open());
    std::string pa = a->until("> ");
    a->send("msg term info\n");
    EXPECT_EQ(a->until(pa), pa);

    // Every accepted session is logged on "info": the terminal sees it.
    Session b;
    ASSERT_TRUE(b.open());
    std::string pb = b.until("> ");
    std::string fdb = pb.substr(0, pb.size() - 2);
    std::string logged = a->until("\n");
    const std::string head = "telnet session " + fdb + " from 127.0.0.1:";
    ASSERT_EQ(logged.compare(0, head.size(), head), 0) << logged;
    // Besides checking the line's end, this keeps the subtraction below from wrapping: the head
    // ends in a colon, so a line that matches it and ends in a newline is at least one character
    // longer.
    ASSERT_EQ(logged.back(), '\n') << logged;
    EXPECT_TRUE(all_digits(logged.substr(head.size(), logged.size() - head.size() - 1))) << logged;
    EXPECT_EQ(b.pending(100ms), "") << "log lines go only to the terminal";

    a.reset();
    // The listing is asked for after the daemon has reported the close; asked earlier, it could
    // still name the terminal.
    d->wait_stderr("Closing fd " + pa.substr(0, pa.size() - 2) + "\n");
    b.send("show msg info\n");
    std::string listing = b.until(pb);
    EXPECT_NE(listing.find("info"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" term"), std::string::npos) << listing;

    // The daemon goes on logging sessions without a terminal.
    Session c;
    ASSERT_TRUE(c.open());
    EXPECT_GE(prompt_number(c.until("> ")), 0);
    EXPECT_EQ(b.pending(100ms), "");
}

TEST_F(TelnetConsole, ListensOnLoopbackOnlyUnlessToldOtherwise)
{
    auto d = start("telnet\n");
    Session local;
    ASSERT_TRUE(local.open());
    Session other("127.0.0.2", 200ms);
    EXPECT_FALSE(other.open()) << "the console must not answer on 127.0.0.2 by default";

    // An enabled server does not move when given a new address. It has to be turned off first,
    // which the next input does.
    d->send("telnet 127.0.0.2\n");
    std::string err = d->wait_stderr("telnet server already enabled\n");
    ASSERT_NE(err.find("telnet server already enabled\n"), std::string::npos) << err;
    d->send("no telnet\ntelnet 127.0.0.2\n");
    err = d->wait_stderr("Resolved(127.0.0.2, 123, 2, 1, 3): Error 0\n");
    ASSERT_NE(err.find("Resolved(127.0.0.2, 123, 2, 1, 3): Error 0\n"), std::string::npos) << err;
    // The lookup's dump comes before the bind, so the listener may not be there yet; the default
    // wait covers the gap.
    Session moved("127.0.0.2");
    ASSERT_TRUE(moved.open());
    EXPECT_GE(prompt_number(moved.until("> ")), 0);
    Session old("127.0.0.1", 200ms);
    EXPECT_FALSE(old.open());
}

TEST_F(TelnetConsole, FailedBindIsAWarningOnStandardErrorOnly)
{
    auto d = start("telnet\n");
    Session a;
    ASSERT_TRUE(a.open());
    std::string pa = a.until("> ");

    // Someone else listens on the address the session asks for.
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 123 can be taken here while the daemon listens on it, because the two sockets are bound
    // to different addresses.
    ASSERT_GE(busy, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(123);
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &sin.sin_addr), 1);
    ASSERT_EQ(bind(busy, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    a.send("no telnet\ntelnet 127.0.0.2\n");
    // Waiting for two prompts side by side shows that both commands returned without output. The
    // lookup runs on after the second prompt, and its result arrives later.
    std::string session = a.until(pa + pa);
    // Built from strerror and not written out, so that the text matches the C library's wording.
    const std::string warning = "horlod: bind failed: " + std::string(strerror(EADDRINUSE)) + "\n";
    std::string err = d->wait_stderr(warning);
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    session += a.pending();
    // With -d the session sees the lookup's dump, and the warning not at all.
    EXPECT_EQ(session, pa + pa +
                           "Resolved(127.0.0.2, 123, 2, 1, 3): Error 0\n"
                           "Canononical \"127.0.0.2\"\n"
                           "flag 3 fam 2 sock 1 proto 6 ");
    // The old listener went with "no telnet" and the new one failed, so the server counts as
    // disabled, yet the session that asked is still served.
    a.send("show telnet\n");
    EXPECT_EQ(a.until(pa), "Telnet server on port 123 is disabled\n" + pa);
    close(busy);
}

TEST_F(TelnetConsole, RefusesWhatIsNotAnIpv4Address)
{
    auto d = start("");
    d->send("telnet localhost\ntelnet 127.0.0.1 extra\nshow telnet\n");
    // The commands run in order, so once the answer to the last one is there, the complaints about
    // the first two have been printed as well.
    std::string err = d->wait_stderr("Telnet server on port 123 is");
    EXPECT_NE(err.find("telnet: \"localhost\" is not an IPv4 address\n"), std::string::npos) << err;
    EXPECT_NE(err.find("telnet: expected at most one IPv4 address\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Telnet server on port 123 is disabled\n"), std::string::npos) << err;
}

TEST_F(TelnetConsole, NoTelnetKeepsOpenSessionsAndRefusesNewOnes)
{
    auto d = start("telnet\n");
    Session a;
    ASSERT_TRUE(a.open());
    std::string pa = a.until("> ");
    // Takes away the listener and leaves accepted connections alone, which is why this session can
    // go on asking below.
    a.send("no telnet\n");
    EXPECT_EQ(a.until(pa), pa);
    a.send("show telnet\n");
    EXPECT_EQ(a.until(pa), "Telnet server on port 123 is disabled\n" + pa);
    Session late("127.0.0.1", 200ms);
    EXPECT_FALSE(late.open());
    a.send("no telnet\n");
    EXPECT_EQ(a.until(pa), pa) << "disabling twice changes nothing";
}

TEST_F(TelnetConsole, LookupAnswerOfAClosedSessionGoesNowhere)
{
    auto d = start("telnet\n");
    Session a;
    ASSERT_TRUE(a.open());
    a.until("> ");
    // The session ends before the lookup started by its command completes.
    a.send("record 127.0.0.1 no-such-service\nclose\n");
    std::string rest;
    EXPECT_TRUE(a.closed_by_peer(&rest));
    // The service name does not exist, so the lookup ends in an error. Its text belongs to a
    // session that is gone and must not slip out before the close.
    EXPECT_EQ(rest.find("failed to resolve"), std::string::npos) << rest;
    Session b;
    ASSERT_TRUE(b.open()) << "the daemon must survive";
    std::string pb = b.until("> ");
    b.send("show telnet\n");
    EXPECT_EQ(b.until(pb), "Telnet server on port 123 is enabled\n" + pb);
}

// A name server on 127.0.0.1 that takes the queries and never answers, for
// this namespace only: a lookup of a name then takes the resolver's timeout.
class SilentNameServer {
public:
    // Public because the test derives both its limits from it: the hang-up must come within 4
    // seconds, and the late answer is over after 6.
    static constexpr int TIMEOUT_S = 5;
    SilentNameServer()
    {
        // A single attempt keeps the lookup's length at one timeout; with more, the test could not
        // tell when the late answer is due.
        harness::write_file("/tmp/resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                                    std::to_string(TIMEOUT_S) + " attempts:1\n");
        mounted_ = mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bound socket matters though nothing reads it: without it the kernel would answer the
        // query with "port unreachable", and the lookup would fail at once instead of hanging.
        bound_ = bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0;
    }
    ~SilentNameServer()
    {
        close(fd_);
        // Unmounting without a mount of our own could take away one that was there before.
        if (mounted_)
            umount("/etc/resolv.conf");
    }
    bool ready() const { return mounted_ && bound_; }
    // True once a query arrived.
    bool asked(std::chrono::milliseconds t)
    {
        // The query is left unread, so it stays in the socket and a later call returns true as
        // well.
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(t.count())) == 1;
    }

private:
    int fd_ = -1;
    bool mounted_ = false;
    bool bound_ = false;
};

TEST_F(TelnetConsole, CloseHangsUpAtOnceWhileALookupIsPending)
{
    // Set up before the daemon starts, so that its resolver finds the replaced resolv.conf from
    // the first lookup on.
    SilentNameServer dns;
    ASSERT_TRUE(dns.ready()) << strerror(errno);
    auto d = start("telnet\n");
    Session a;
    ASSERT_TRUE(a.open());
    a.until("> ");
    // Taken before the command is sent, so that the sleep below, counted from here, is not
    // stretched by the time spent on the checks in between.
    auto sent = std::chrono::steady_clock::now();
    a.send("record slow.example.org\nclose\n");
    ASSERT_TRUE(dns.asked(3s)) << "the lookup must be under way";
    // The lookup holds on for the resolver's whole timeout; the peer must
    // see the end of the session long before.
    EXPECT_TRUE(a.closed_by_peer(nullptr, std::chrono::seconds(SilentNameServer::TIMEOUT_S - 1)));
    // One second past the resolver's timeout: by then the lookup has given up and its result has
    // met a session that no longer exists.
    std::this_thread::sleep_until(sent + std::chrono::seconds(SilentNameServer::TIMEOUT_S + 1));
    Session b;
    ASSERT_TRUE(b.open()) << "the daemon must survive the late answer";
    std::string pb = b.until("> ");
    b.send("show telnet\n");
    EXPECT_EQ(b.until(pb), "Telnet server on port 123 is enabled\n" + pb);
}

// Connects as another user from a child process and returns all it read.
std::string connect_as(uid_t uid)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return "pipe failed";
    // A child does the work because giving up root cannot be undone, and the test process still
    // needs it.
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // The order is fixed: once setuid has given up root, setgroups and setgid would fail. The
        // socket is created after that, so that it belongs to the new user.
        if (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0)
            _exit(2);
        int fd = harness::tcp_connect("127.0.0.1", 123);
        if (fd < 0)
            _exit(3);
        std::string got;
        char buf[512];
        struct pollfd pf = {fd, POLLIN, 0};
        // Ends at the daemon's close, at a prompt, or after 5 seconds of silence, so both a
        // refusal and an unexpected console session are reported back.
        while (poll(&pf, 1, 5000) == 1) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            if (got.find("> ") != std::string::npos)
                break;
        }
        (void)!write(p[1], got.data(), got.size());
        // Leaves without the exit handlers and buffered output that the child inherited from the
        // test program.
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the pipe.
    close(p[1]);
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A failure comes back as text that cannot equal an expected answer. The number is the raw
    // wait status: exit code 3, no connection, shows as 768.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "child failed " + std::to_string(st);
    return all;
}

TEST_F(TelnetConsole, LoopbackSessionsOnlyForRootOrTheDaemonsUser)
{
    auto d = start("telnet\n");
    EXPECT_EQ(connect_as(65534), "telnet: session refused: only root may use the console\n");
    std::string err = d->wait_stderr("owned by uid 65534");
    EXPECT_NE(err.find("telnet: refused session from 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(" owned by uid 65534\n"), std::string::npos) << err;
    Session root;
    ASSERT_TRUE(root.open());
    EXPECT_GE(prompt_number(root.until("> ")), 0) << "root still gets the console";
}

// Another user connecting in a loop gets refused each time, but the log
// holds a burst of refusals, not one line per connection.
TEST_F(TelnetConsole, RefusalsOfAConnectingLoopDoNotFloodTheLog)
{
    constexpr int TRIES = 150;
    auto d = start("telnet\n");
    Session up;
    ASSERT_TRUE(up.open());
    up.until("> ");
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(2);
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (int i = 0; i < TRIES && std::chrono::steady_clock::now() < end; i++) {
            int fd = harness::tcp_connect("127.0.0.1", 123);
            if (fd < 0)
                _exit(3);
            std::string line;
            harness::read_into(fd, line, 2s, harness::never);
            close(fd);
            if (line != "telnet: session refused: only root may use the console\n")
                _exit(4);
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "every connection refused: " << st;
    Session root;
    ASSERT_TRUE(root.open());
    EXPECT_GE(prompt_number(root.until("> ")), 0) << "root still gets the console";
    d->drain(300ms);
    const std::string err = d->err();
    EXPECT_GE(harness::count(err, "telnet: refused session from"), 1u) << err;
    // Bursts are counted per second of the clock: a loop that starts late
    // in one second may get a burst there and another in the next, where
    // the fourth connection within a second quiets the cause.
    EXPECT_LE(harness::count(err, "telnet: refused session from"), size_t(2 * LOGRATE_BURST)) << err;
}

// As another user: connects to addr, writes `commands` and closes at once,
// before the daemon (stopped meanwhile) has looked at the connection.  The
// client's end is then a closed remnant that the kernel reports as uid 0.
bool write_and_close_as(uid_t uid, const std::string &addr, const std::string &commands)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0)
            _exit(2);
        // Succeeds though the daemon is stopped: the kernel completes the handshake for a
        // listening socket and queues the connection until it is accepted.
        int fd = harness::tcp_connect(addr, 123);
        if (fd < 0)
            _exit(3);
        harness::write_all(fd, commands);
        close(fd);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Whatever the listener's address and whichever address of this machine the
// client came to: a session whose socket was closed before the check is
// refused, and what it queued never runs (here "no telnet", which would shut
// the console for everyone).
TEST_F(TelnetConsole, ClosedClientSocketIsNotTakenForRoot)
{
    struct Case {
        const char *listen, *connect;
    } cases[] = {{"telnet\n", "127.0.0.1"},
                 {"telnet 0.0.0.0\n", "127.0.0.1"},
                 {"telnet 0.0.0.0\n", harness::OWN_ADDR}};
    harness::PeerNet net;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.listen) + c.connect);
        auto d = start(c.listen);
        {
            // Must come before the stop, since a stopped daemon that is not yet listening could
            // not start to.
            Session up(c.connect);
            ASSERT_TRUE(up.open());
            up.until("> ");
        }
        ASSERT_EQ(kill(d->pid(), SIGSTOP), 0);
        // The result is checked after SIGCONT, so that a failed assertion does not leave the test
        // with the daemon still stopped.
        bool sent = write_and_close_as(65534, c.connect, "no telnet\n");
        std::this_thread::sleep_for(100ms);
        kill(d->pid(), SIGCONT);
        ASSERT_TRUE(sent);
        std::string err = d->wait_stderr("owner unknown");
        EXPECT_NE(err.find("telnet: refused session from " + std::string(c.connect) + ":"),
                  std::string::npos)
            << err;
        Session root(c.connect);
        ASSERT_TRUE(root.open()) << "the console must still listen";
        std::string p = root.until("> ");
        root.send("show telnet\n");
        // "enabled" is the proof that the queued "no telnet" did not run; it would have closed the
        // listener before this session connected.
        EXPECT_EQ(root.until(p), "Telnet server on port 123 is enabled\n" + p);
        d.reset();
    }
}

TEST_F(TelnetConsole, NonLoopbackListenerWarnsThatOwnersAreUnknown)
{
    auto d = start("telnet 0.0.0.0\n");
    const std::string warning = "telnet: listening on a non-loopback address: the owner of a "
                                "client on another machine cannot be known, every such client "
                                "gets the console\n";
    std::string err = d->wait_stderr(warning);
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    // A client on this machine has an owner the kernel knows, whatever
    // address the listener has: only root or the daemon's user gets in.
    EXPECT_EQ(connect_as(65534), "telnet: session refused: only root may use the console\n");
    Session root;
    ASSERT_TRUE(root.open());
    EXPECT_GE(prompt_number(root.until("> ")), 0);
}

TEST_F(TelnetConsole, ClientOnAnotherMachineGetsTheConsoleOfANonLoopbackListener)
{
    auto d = start("telnet 0.0.0.0\n");
    d->wait_stderr("every such client gets the console");
    harness::PeerNet net;
    // The /dev/tcp path is a feature of bash, not a file, hence the explicit shell. The console
    // would keep the connection open, so timeout ends cat after 2 seconds.
    harness::ProgramResult r = net.run(
        {"/bin/bash", "-c",
         std::string("exec 3<>/dev/tcp/") + harness::OWN_ADDR + "/123; timeout 2 cat <&3"});
    // The output must be the bare prompt: a refusal line would give -1.
    EXPECT_GE(prompt_number(r.out), 0) << r.out << r.err;
}

// A client with a small receive window, so that little of the output can
// wait in the kernel: the rest waits in the daemon or is lost.
int small_window_connect()
{
    // Retries because the daemon may not be listening yet. Each attempt gets a fresh socket, since
    // one whose connect failed is not to be relied on.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        // Set before connect, because the window is agreed on during the handshake.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(123);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// A client that reads nothing for a while: everything asked for arrives
// later, complete and in order.
TEST_F(TelnetConsole, SlowReaderGetsAllOutputInOrder)
{
    auto d = start("telnet\n");
    Session probe;
    ASSERT_TRUE(probe.open());
    std::string pp = probe.until("> ");
    probe.send("help\n");
    // Ends with the probe's own prompt, which is why its length is taken off wherever the bare
    // listing is needed.
    const std::string listing = probe.until(pp);

    Session slow(small_window_connect());
    ASSERT_TRUE(slow.open());
    std::string ps = slow.until("> ");
    // About 3.9 MB, whatever the help listing's length: more than the kernel
    // holds, less than the queue.
    const int N = static_cast<int>(3900000 / (listing.size() - pp.size() + ps.size()));
    // For example, a listing of 1300 bytes with prompts of equal length gives 3000 commands: 15000
    // bytes sent, 3.9 million bytes to come back.
    std::string many;
    for (int i = 0; i < N; i++)
        many += "help\n";
    slow.send(many);
    // The daemon works through the commands while nobody reads, so the output has to pile up in
    // its queue.
    std::this_thread::sleep_for(2s);
    std::string expect;
    for (int i = 0; i < N; i++)
        expect += listing.substr(0, listing.size() - pp.size()) + ps;
    std::string got = slow.until(expect, 30s);
    // Sizes are compared apart from the contents, so that a failure prints two numbers and not
    // megabytes of text.
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect) << "output lost or out of order";
}

TEST_F(TelnetConsole, SessionThatNeverReadsIsClosedNotLeftWithHoles)
{
    auto d = start("telnet\n");
    Session s(small_window_connect());
    ASSERT_TRUE(s.open());
    std::string ps = s.until("> ");
    s.send("help\n");
    // One listing with its prompt. The answers to the commands below are exact repeats of it, so
    // it serves as the pattern for checking what arrives.
    std::string one = s.until(ps);
    std::string many;
    // 20000 answers of 210 bytes already exceed the bound of 4194304; longer listings also cover
    // what the kernel takes in.
    for (int i = 0; i < 20000; i++)
        many += "help\n";
    s.send(many);
    std::string err = d->wait_stderr("bytes of output unread, closing", 30s);
    EXPECT_NE(err.find("telnet session " + ps.substr(0, ps.size() - 2) + ": more than 4194304 "
                       "bytes of output unread, closing"),
              std::string::npos)
        << err;
    std::string got;
    // The peer reads again just now, after the daemon has given up, and gets what had been passed
    // on before the close.
    EXPECT_TRUE(s.closed_by_peer(&got, 30s));
    // What arrived is whole listings, in order, up to the end.
    ASSERT_FALSE(got.empty());
    // Steps through in whole listings, with the last one cut to what is left: for 3000 bytes and a
    // listing of 1300, it compares 1300, 1300 and 400 bytes.
    for (size_t at = 0; at < got.size(); at += one.size())
        ASSERT_EQ(got.compare(at, one.size(), one, 0, std::min(one.size(), got.size() - at)), 0)
            << "hole at byte " << at;
}

} // namespace
