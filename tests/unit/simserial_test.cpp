// Simulated serial lines through the serial calls a module makes: characters
// arrive one character time after another at the line's rate, the loop wakes
// at each arrival in simulated time, the host's writes queue behind each
// other on the wire, and the faults of a real line -- other settings, a
// hang-up, nobody listening, a full buffer.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "evsim.h"
#include "fake_platform.h"
#include "horlo.h"
#include "nstime.h"
#include "simserial.h"

namespace {

constexpr struct serial_settings LINE_9600 = {9600, 8, 'N', 1, 0};
constexpr int64_t START_NS = 1000 * NS_PER_SEC;

// A read watch that logs when it woke and what it read.
struct Reader {
    int fd = -1;
    std::vector<std::pair<int64_t, std::string>> reads;  // ns since START_NS
    bool gone = false;
    int gone_errno = -1;
};

void on_readable(evContext, void *uap, int fd, int)
{
    auto *r = static_cast<Reader *>(uap);
    char buf[256];
    ssize_t n = SerialRead(fd, buf, sizeof buf);
    if (n > 0)
        r->reads.push_back({to_ns(evNowTime()) - START_NS, std::string(buf, size_t(n))});
    else if (n < 0 && !r->gone) {
        r->gone = true;
        r->gone_errno = errno;
    }
}

class SimSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::FakePlatform &p = harness::fake_platform();
        p.serial_open = simserial_open;
        p.serial_read = simserial_read;
        p.serial_write = simserial_write;
        p.serial_close = simserial_close;
        evSimEnable(from_ns(START_NS));
        ASSERT_EQ(evCreate(&ctx), 0);
        // Something to keep the loop running when no line is watched.
        ASSERT_EQ(evSetTimer(ctx, [](evContext, void *, struct timespec, struct timespec) {}, nullptr,
                             evConsTime(1000000, 0), evConsTime(0, 0), nullptr),
                  0);
    }
    void TearDown() override
    {
        evDestroy(ctx);
        simserial_reset();
        evSimDisable();
    }

    int open_watched(const char *path, Reader &r, const struct serial_settings &s = LINE_9600)
    {
        const char *failed = nullptr;
        r.fd = SerialOpen(path, &s, &failed);
        EXPECT_GE(r.fd, 0) << (failed ? failed : "");
        evFileID id;
        EXPECT_EQ(evSelectFD(ctx, r.fd, EV_READ | EV_EXCEPT, on_readable, &r, &id), 0);
        return r.fd;
    }
    void run_until_ns(int64_t ns) { ASSERT_EQ(evSimRunUntil(ctx, from_ns(START_NS + ns)), 0); }

    evContext ctx{};
};

TEST_F(SimSerial, EachCharacterWakesTheLoopWhenItArrivesAtTheLineRate)
{
    struct rate_case {
        struct serial_settings s;
        int64_t arrival_ns[3];   // of each character after the send
    };
    const rate_case cases[] = {
        {{9600, 8, 'N', 1, 0}, {1041666, 2083333, 3125000}},    // 10 bits a character
        {{4800, 7, 'E', 2, 0}, {2291666, 4583333, 6875000}},    // 11 bits
        {{115200, 8, 'N', 1, 0}, {86805, 173611, 260416}},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        int line = simserial_add("/dev/ttyS1", &c.s);
        ASSERT_GE(line, 0);
        Reader r;
        open_watched("/dev/ttyS1", r, c.s);
        simserial_send(line, "abc", 3);
        run_until_ns(2 * c.arrival_ns[2]);
        ASSERT_EQ(r.reads.size(), 3u) << c.s.baud;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(r.reads[i].first, c.arrival_ns[i]) << c.s.baud << " character " << i;
            EXPECT_EQ(r.reads[i].second, std::string(1, "abc"[i])) << c.s.baud;
        }
    }
}

TEST_F(SimSerial, AReadReturnsWhatHasArrivedAndSendsQueueBehindEachOther)
{
    int line = simserial_add("gps", &LINE_9600);
    const char *failed = nullptr;
    int fd = SerialOpen("gps", &LINE_9600, &failed);
    ASSERT_GE(fd, 0);
    simserial_send(line, "@@Cf", 4);
    simserial_send(line, "%\r\n", 3);   // leaves after the first four
    char buf[16];
    run_until_ns(2 * 1041667 + 1);
    EXPECT_EQ(SerialRead(fd, buf, sizeof buf), 2);
    EXPECT_EQ(SerialRead(fd, buf, sizeof buf), 0);  // nothing more yet
    run_until_ns(7 * 1041667);
    ASSERT_EQ(SerialRead(fd, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "Cf%\r\n");

    // The host's writes reach the far end the same way.
    std::string far;
    EXPECT_EQ(SerialWrite(fd, "@@Cj", 4), 4);
    EXPECT_EQ(SerialWrite(fd, ")\r\n", 3), 3);
    const int64_t sent = 7 * 1041667;
    run_until_ns(sent + 3 * 1041667);
    simserial_receive(line, far);
    EXPECT_EQ(far, "@@C");
    run_until_ns(sent + 8 * 1041667);
    simserial_receive(line, far);
    EXPECT_EQ(far, "@@Cj)\r\n");
    EXPECT_EQ(SerialClose(fd), 0);
}

TEST_F(SimSerial, OpeningFailsAsOnTheMachineAndOtherSettingsReadAsFramingErrors)
{
    int line = simserial_add("/dev/gps0", &LINE_9600);
    ASSERT_EQ(simserial_add("/dev/gps0", &LINE_9600), -1);
    struct open_case {
        const char *path;
        struct serial_settings s;
        const char *step;
        int error;
    };
    const open_case cases[] = {
        {"/dev/ttyS0", LINE_9600, "open", ENOENT},
        {"/dev/gps0", {12345, 8, 'N', 1, 0}, "cfsetspeed", EINVAL},
        {"/dev/gps0", {9600, 9, 'N', 1, 0}, "tcsetattr", EINVAL},
    };
    for (const auto &c : cases) {
        const char *failed = nullptr;
        errno = 0;
        EXPECT_EQ(SerialOpen(c.path, &c.s, &failed), -1) << c.step;
        EXPECT_STREQ(failed, c.step);
        EXPECT_EQ(errno, c.error) << c.step;
    }
    // 4800 baud on a 9600 line: every character a framing error, read as NUL.
    Reader r;
    const struct serial_settings slow = {4800, 8, 'N', 1, 0};
    open_watched("/dev/gps0", r, slow);
    simserial_send(line, "@@", 2);
    EXPECT_EQ(SerialWrite(r.fd, "@@", 2), 2);
    run_until_ns(10 * 1041667);
    std::string got;
    for (const auto &[at, bytes] : r.reads)
        got += bytes;
    EXPECT_EQ(got, std::string(2, '\0'));
    std::string far;
    simserial_receive(line, far);
    EXPECT_EQ(far, std::string(2, '\0'));
}

TEST_F(SimSerial, AHungUpLineIsReadToTheEndThenReportedGone)
{
    int line = simserial_add("/dev/gps0", &LINE_9600);
    Reader r;
    open_watched("/dev/gps0", r);
    simserial_send(line, "@@Ha", 4);
    simserial_hang_up(line);
    run_until_ns(100 * 1041667);
    std::string got;
    for (const auto &[at, bytes] : r.reads)
        got += bytes;
    EXPECT_EQ(got, "@@Ha");
    EXPECT_TRUE(r.gone);
    EXPECT_EQ(r.gone_errno, 0);   // end of file
    // The loop went on in simulated time: the line stays readable, but
    // reading it again and again stops no clock.
    errno = 0;
    EXPECT_EQ(SerialWrite(r.fd, "@@Cf%\r\n", 7), -1);
    EXPECT_EQ(errno, EIO);
    const char *failed = nullptr;
    EXPECT_EQ(SerialOpen("/dev/gps0", &LINE_9600, &failed), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(SimSerial, CharactersWithNobodyListeningOrBeyondAFullBufferAreLost)
{
    int line = simserial_add("/dev/gps0", &LINE_9600);
    simserial_send(line, "@@Cf%\r\n", 7);
    EXPECT_EQ(simserial_lost(line), 7u);
    const char *failed = nullptr;
    int fd = SerialOpen("/dev/gps0", &LINE_9600, &failed);
    ASSERT_GE(fd, 0);
    std::string big(5000, 'x');
    simserial_send(line, big.data(), big.size());
    EXPECT_EQ(simserial_lost(line), 7u + 5000 - 4096);
    run_until_ns(5000 * 1041667LL);
    size_t total = 0;
    char buf[1024];
    for (ssize_t n; (n = SerialRead(fd, buf, sizeof buf)) > 0;)
        total += size_t(n);
    EXPECT_EQ(total, 4096u);
}

} // namespace
