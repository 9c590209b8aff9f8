// The real horlod (with -D) against today's GPS set-ups: nmeasim, an NMEA
// receiver model, on a pseudo-terminal with its pulses in a simulation file;
// the same model feeding gpsd (the Debian package, unpacked, in this test's
// private IPC, mount and network namespaces), whose shared-memory segment
// horlod reads; and a segment that other users may write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

// A program in the background, its first line of output read; stopped
// with the object.
class Background {
public:
    explicit Background(const std::vector<std::string> &args, bool first_line = true)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            dup2(out[1], 2);
            harness::exec_argv(args);
        }
        close(out[1]);
        out_ = out[0];
        if (first_line) {
            line_ = harness::read_until(out_, "\n", 10s);
            line_ = line_.substr(0, line_.find('\n'));
        }
    }
    ~Background()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    const std::string &line() const { return line_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string line_;
};

class NmeaReceivers : public ::testing::Test {
protected:
    void SetUp() override { harness::enter_namespaces(); }

    std::unique_ptr<harness::Daemon> start(const std::string &config)
    {
        std::string cfg = harness::write_file("/tmp/receivers.conf", config);
        return std::make_unique<harness::Daemon>(std::vector<std::string>{"-d", "-f", cfg});
    }

    // Where the terminal's answers start: past the first prompt, with
    // whatever the configuration wrote before it.
    size_t answers_from(harness::Daemon &d)
    {
        d.wait_stderr("0> ");
        size_t seen = d.err().find("0> ") + 3;
        harness::terminal_answer(d, seen, "");
        return seen;
    }

    // Waits until `source` shows `want`; the last answer.
    std::string wait_source(harness::Daemon &d, size_t &seen, const std::string &want,
                            std::chrono::seconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        std::string a;
        while (std::chrono::steady_clock::now() < end) {
            a = harness::terminal_answer(d, seen, "source");
            if (a.find(want) != std::string::npos)
                break;
            std::this_thread::sleep_for(500ms);
        }
        return a;
    }
};

TEST_F(NmeaReceivers, NmeaReceiverWithPulsesLocksTheClock)
{
    Background rx({NMEASIM_PATH, "pps=/tmp/nmea.pps", "sentences=RMC+GGA+ZDA", "duration=60"});
    ASSERT_EQ(rx.line().rfind("/dev/pts/", 0), 0u) << rx.line();
    auto d = start("nmea 0 pps simulate /tmp/nmea.pps\n"
                   "nmea 0 serial " + rx.line() + "\n");
    size_t seen = answers_from(*d);
    std::string a = wait_source(*d, seen, "SELECTED", 30s);
    EXPECT_NE(a.find("Source nmea_0: votes "), std::string::npos) << a;
    EXPECT_NE(a.find("SELECTED"), std::string::npos) << a << d->err();
    // The pulse, not the sentence: the daemon's clock is this machine's, so
    // the pulses of the file are within microseconds of it.
    std::this_thread::sleep_for(2s);
    a = harness::terminal_answer(*d, seen, "source");
    EXPECT_NE(a.find("Source nmea_0: votes 9.000000 flags <UTC>"), std::string::npos) << a;
    size_t at = a.find("last_delta ");
    ASSERT_NE(at, std::string::npos) << a;
    EXPECT_LT(std::fabs(std::stod(a.substr(at + 11))), 1e-3) << a;
    std::string show = harness::terminal_answer(*d, seen, "show nmea 0");
    EXPECT_NE(show.find("nmea 0: serial " + rx.line() + " baud 9600"), std::string::npos) << show;
    EXPECT_NE(show.find(" fix, satellites 9"), std::string::npos) << show;
    EXPECT_NE(show.find(" bad checksum 0"), std::string::npos) << show;
}

TEST_F(NmeaReceivers, GpsdSharedMemoryLocksTheClock)
{
    std::string gpsd = harness::peer_program("gpsd", "usr/sbin/gpsd");
    ASSERT_FALSE(gpsd.empty()) << "gpsd is unpacked by scripts/setup-tests.sh";
    Background rx({NMEASIM_PATH, "tcp=10110", "sentences=RMC+GGA+ZDA", "duration=60"});
    ASSERT_EQ(rx.line(), "tcp://127.0.0.1:10110");
    // gpsd's own clients' port is not needed: 2948, on loopback of this
    // namespace only.
    Background g({gpsd, "-N", "-n", "-S", "2948", "tcp://127.0.0.1:10110"}, false);
    // The gpsd box as shipped: gpsd has no pulse input here, so unit 0, the
    // sentence's second, is the source.
    auto d = std::make_unique<harness::Daemon>(
        std::vector<std::string>{"-d", "-f", std::string(HORLO_SOURCE_DIR) + "/examples/gpsd.conf"});
    size_t seen = answers_from(*d);
    std::string a = wait_source(*d, seen, "SELECTED", 40s);
    EXPECT_NE(a.find("Source shm_0: votes 1.000000 flags <UTC>"), std::string::npos) << a;
    EXPECT_NE(a.find("SELECTED"), std::string::npos) << a << d->err();
    std::string show = harness::terminal_answer(*d, seen, "show shm 0");
    EXPECT_NE(show.find("shm 0: key 0x4e545030 attached, mode 1"), std::string::npos) << show;
}

// A segment as a writer makes it, here with a sample of this second.
int make_segment(int key, int mode)
{
    int id = shmget(key, 96, IPC_CREAT | IPC_EXCL | mode);
    if (id < 0)
        return -1;
    auto *p = static_cast<int *>(shmat(id, nullptr, 0));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    p[0] = 1;                                          // mode
    *reinterpret_cast<int64_t *>(p + 2) = now.tv_sec;  // clockTimeStampSec
    *reinterpret_cast<int64_t *>(p + 6) = now.tv_sec;  // receiveTimeStampSec
    p[12] = 1;                                         // valid
    shmdt(p);
    return id;
}

TEST_F(NmeaReceivers, SegmentOthersMayWriteIsUsedOnlyWhenTrusted)
{
    struct Case {
        const char *name;
        int mode;
        uid_t owner;
        const char *why;
    } cases[] = {
        {"world-writable", 0666, 0, "other users may write it (mode 666, uid 0)"},
        {"another user's", 0600, 65534, "it belongs to another user (mode 600, uid 65534)"},
    };
    int key = 0x4E545032;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++key;
        int id = make_segment(key, c.mode);
        ASSERT_GE(id, 0);
        if (c.owner) {
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
            ds.shm_perm.uid = c.owner;
            ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        }
        unsigned unit = static_cast<unsigned>(key - 0x4E545030);
        std::string u = std::to_string(unit);
        auto d = start("shm " + u + "\n");
        std::string err = d->wait_stderr("refused", 5s);
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(key));
        EXPECT_NE(err.find("shm_" + u + ": segment 0x" + hex + " refused: " + c.why +
                           "; \"shm " + u + " trust-any-writer\" accepts it"),
                  std::string::npos)
            << err;
        size_t seen = answers_from(*d);
        EXPECT_NE(harness::terminal_answer(*d, seen, "show shm " + u).find("not attached"),
                  std::string::npos);
        harness::terminal_answer(*d, seen, "shm " + u + " trust-any-writer");
        err = d->wait_stderr("they can steer the clock", 5s);
        EXPECT_NE(err.find("may be written by other users"), std::string::npos) << err;
        EXPECT_NE(harness::terminal_answer(*d, seen, "show shm " + u).find(" attached"),
                  std::string::npos);
        d.reset();
        shmctl(id, IPC_RMID, nullptr);
    }
}

} // namespace
