// Data recording: record datagrams, remote RRD updates, the "record" and
// "rrrd" commands and the resource-usage report, received by a UDP
// collector on the loopback address of the test's own namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "command_words.h"
#include "memstream.h"
#include "udpcollector.h"
#include "../../main/internal.h"
#include "fake_platform.h"

namespace {

// Drives the recording code through typed commands and direct calls, then checks the bytes that
// reach a UDP socket. The tests share this one event context and one recorder, set up once for the
// suite, so the destination, the rrrd settings and the sequence number carry over from test to
// test. A typical test issues a command, runs the loop until the lookup has finished, then sends
// and compares a datagram. The first test expects the built-in rrrd settings, so it has to run
// before a test that changes them.
evContext ctx;

// Runs one command; `out` is kept open while lookups it starts may still
// write to it.
int command(harness::MemoryStream &out, const std::string &line)
{
    harness::CommandWords words(line);
    void *slot = nullptr;
    return ConfigCall(nullptr, ctx, out.f, &slot, words.tok(), 0);
}

// Lets pending lookups finish: the loop ends when nothing is left.
void settle()
{
    // Clearing errno first makes sure the ENOENT below comes from the loop and not from an earlier
    // call. A timer or descriptor watch that is still registered keeps the loop from returning.
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The cast through unsigned char stops sign extension: 0xb2 held in a signed char would widen to
// 0xffffffb2 and spoil the higher bytes. Bytes 65 a1 b2 c3 give 0x65a1b2c3. Indexing is unchecked,
// so the caller makes sure four bytes follow `off`.
uint32_t be32(const std::string &s, size_t off)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

unsigned be16(const std::string &s, size_t off)
{
    return static_cast<unsigned>(static_cast<unsigned char>(s[off])) << 8 |
           static_cast<unsigned char>(s[off + 1]);
}

// Empty fields are kept, so n separators give n + 1 parts: "a::b" gives "a", "" and "b", and an
// empty string gives one empty part. The report test relies on this when it counts values.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// The empty string needs its own test, because find_first_not_of returns npos for it too. A sign
// or a decimal point makes the result false.
bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string hostname_prefix()
{
    char name[256] = {};
    // One zeroed byte is held back, so the name ends in NUL even if gethostname fills the rest.
    gethostname(name, sizeof name - 1);
    return std::string(name) + "/";
}

// The four bytes differ from each other, so a wrong byte order in the datagram cannot go
// unnoticed.
const time_t fake_now = 0x65a1b2c3;
int fake_gettime(struct timespec *ts)
{
    ts->tv_sec = fake_now;
    ts->tv_nsec = 0;
    return 0;
}

class Record : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A socket belongs to the network namespace it was created in, so this comes before
        // anything that may open one.
        harness::enter_namespaces();
        ASSERT_EQ(evCreate(&ctx), 0);
        ASSERT_EQ(evSetOption(nullptr, "monotime", 1), 0);
        init_config(ctx);
        init_log(ctx);
        init_record(ctx, daemon_settings{}.resource_interval);
    }

    // Points recording at the collector.
    void record_to(harness::UdpCollector &c)
    {
        // Both the destination and a lookup error arrive through the loop, so settle() has to run
        // before the text is read and before `out` is destroyed. A failed ASSERT leaves only this
        // helper, not the calling test.
        harness::MemoryStream out;
        ASSERT_EQ(command(out, "record 127.0.0.1 " + std::to_string(c.port())), 0);
        settle();
        ASSERT_EQ(out.text(), "");
    }

    // Sends one record with the clock seam fixed at fake_now.
    void send_record(const char *id, int unit, const void *p, int len)
    {
        harness::fake_platform().clock_gettime_real = fake_gettime;
        record(id, unit, p, len);
        harness::fake_platform_reset();
    }
};

TEST_F(Record, RrrdDefaultsAndShow)
{
    harness::MemoryStream out;
    // The extra word matters: "show rrrd" alone prints the syntax line instead of the settings.
    EXPECT_EQ(command(out, "show rrrd x"), 0);
    EXPECT_EQ(out.text(), "rrrd host (null) port 4444 prefix " + hostname_prefix() + "\n");
}

TEST_F(Record, DatagramLayoutIsBigEndianWithPayloadUnchanged)
{
    // The header takes 20 bytes: sequence number at 0, identifier at 4, time at 12, unit at 16,
    // payload length at 18.
    harness::UdpCollector c;
    record_to(c);
    unsigned char payload[48];
    // The values run from 1 to 330 and wrap at 256, yet all 48 bytes differ and some have the top
    // bit set, so a moved or altered byte shows.
    for (unsigned i = 0; i < sizeof payload; i++)
        payload[i] = static_cast<unsigned char>(i * 7 + 1);
    send_record("DCF77PPS", 0x12345, payload, sizeof payload);
    std::string d = c.receive();
    ASSERT_EQ(d.size(), 20u + sizeof payload);
    EXPECT_EQ(d.substr(4, 8), "DCF77PPS") << "an 8-character identifier has no NUL";
    EXPECT_EQ(be32(d, 12), static_cast<uint32_t>(fake_now));
    EXPECT_EQ(be16(d, 16), 0x2345u) << "the lower 16 bits of the unit";
    EXPECT_EQ(be16(d, 18), sizeof payload);
    EXPECT_EQ(d.substr(20), std::string(reinterpret_cast<char *>(payload), sizeof payload));
}

TEST_F(Record, IdentifierIsPaddedWithNulOrCutToEightBytes)
{
    harness::UdpCollector c;
    record_to(c);
    // The padded fields are built with an explicit length, since a plain literal would end at its
    // first NUL.
    struct {
        const char *id;
        std::string field;
    } cases[] = {
        {"PLL", std::string("PLL\0\0\0\0\0", 8)},
        {"M12_DISC", "M12_DISC"},
        {"M12_LONGER_NAME", "M12_LONG"},
        {"", std::string(8, '\0')},
    };
    for (auto &k : cases) {
        send_record(k.id, 0, "x", 1);
        std::string d = c.receive();
        ASSERT_EQ(d.size(), 21u) << k.id;
        EXPECT_EQ(d.substr(4, 8), k.field) << k.id;
    }
}

TEST_F(Record, LongBlockIsCutTo20000Bytes)
{
    harness::UdpCollector c;
    record_to(c);
    std::string block(30000, '\0');
    // A period of 251 does not divide block sizes such as 256 or 4096, so data copied from a wrong
    // offset would not match.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i % 251);
    send_record("M12_OK", 3, block.data(), static_cast<int>(block.size()));
    std::string d = c.receive();
    ASSERT_EQ(d.size(), 20020u);
    EXPECT_EQ(be16(d, 18), 20000u);
    EXPECT_EQ(d.substr(20), block.substr(0, 20000));
}

TEST_F(Record, SequenceAdvancesWhileRecordingIsOff)
{
    harness::UdpCollector c;
    record_to(c);
    send_record("PLL", 0, "a", 1);
    uint32_t first = be32(c.receive(), 0);

    harness::MemoryStream out;
    EXPECT_EQ(command(out, "no record"), 0);
    // "b" and "c" use up first + 1 and first + 2 without being sent, so "d" carries first + 3 and
    // a receiver can see the gap.
    send_record("PLL", 0, "b", 1);
    send_record("PLL", 0, "c", 1);
    EXPECT_TRUE(c.quiet()) << "nothing is sent while recording is off";

    record_to(c);
    send_record("PLL", 0, "d", 1);
    std::string d = c.receive();
    ASSERT_EQ(d.size(), 21u);
    EXPECT_EQ(be32(d, 0), first + 3);
    EXPECT_EQ(d[20], 'd');
}

TEST_F(Record, CommandMessages)
{
    const std::string rrrd_syntax =
        "rrrd [host $host] [port $port] [prefix $prefix] [resource $bool]\n";
    struct {
        const char *line;
        int result;
        std::string text;
    } cases[] = {
        {"help record", 0, "record <host> [<port>]\n"},
        {"show record", 0, "XXX: record SHOW\n"},
        {"record", -1, "need dst-host argument\n"},
        {"rrrd", 0, rrrd_syntax},
        {"help rrrd host x", 0, rrrd_syntax},
        {"show rrrd", 0, rrrd_syntax},
        {"rrrd port", -1, "need more arguments\n"},
        {"rrrd prefix p/ bogus y", -1, "unknown argument\n"},
    };
    for (auto &k : cases) {
        harness::MemoryStream out;
        EXPECT_EQ(command(out, k.line), k.result) << k.line;
        EXPECT_EQ(out.text(), k.text) << k.line;
    }
}

TEST_F(Record, RrrdSettingsBeforeAnErrorRemain)
{
    harness::MemoryStream out;
    EXPECT_EQ(command(out, "rrrd port 5555 prefix here/"), 0);
    settle();
    EXPECT_EQ(command(out, "rrrd port"), -1);
    // Words take effect from left to right: the host is stored before "bogus" is refused, so the
    // final output joins it to the port and prefix set earlier.
    EXPECT_EQ(command(out, "rrrd host 127.0.0.9 bogus y"), -1);
    harness::MemoryStream show;
    EXPECT_EQ(command(show, "show rrrd x"), 0);
    EXPECT_EQ(show.text(), "rrrd host 127.0.0.9 port 5555 prefix here/\n");
}

TEST_F(Record, FailedLookupIsReportedOnTheIssuingOutput)
{
    harness::MemoryStream out;
    // Both commands return 0 because the unknown service only comes to light in the loop. The two
    // failures write identical lines, so it does not matter which lookup ends first.
    EXPECT_EQ(command(out, "record 127.0.0.1 no-such-service"), 0);
    EXPECT_EQ(command(out, "rrrd host 127.0.0.1 port no-such-service"), 0);
    settle();
    const std::string line = "failed to resolve address for record (" +
                             std::to_string(EAI_SERVICE) + " " + gai_strerror(EAI_SERVICE) + ")\n";
    EXPECT_EQ(out.text(), line + line);
}

TEST_F(Record, RrrdUpdateText)
{
    harness::UdpCollector c;
    harness::MemoryStream out;
    // "no rrrd" alone writes the syntax line; a further token switches off.
    EXPECT_EQ(command(out, "no rrrd x"), 0);
    EXPECT_EQ(rrrdupdate("pll", "a:b", "N:%d:%s", 1, "U"), -1) << "no destination";
    ASSERT_EQ(command(out, "rrrd host 127.0.0.1 port " + std::to_string(c.port()) + " prefix box/"),
              0);
    settle();
    const std::string expect = "00 box/pll a:b N:1:U";
    // The return value is the length of the datagram, here 20, with no newline or NUL counted.
    EXPECT_EQ(rrrdupdate("pll", "a:b", "N:%d:%s", 1, "U"), static_cast<int>(expect.size()));
    EXPECT_EQ(c.receive(), expect);
    EXPECT_EQ(rrrdupdate("pll", "a:b", nullptr), -1);

    EXPECT_EQ(command(out, "no rrrd x"), 0);
    EXPECT_EQ(rrrdupdate("pll", "a:b", "N:1"), -1);
    // Covers the refused null format as well as the update made after switching off: neither may
    // leave a datagram behind.
    EXPECT_TRUE(c.quiet());
    EXPECT_EQ(out.text(), "");
}

// Receives reports until a deadline, then switches the report off.
struct ReportRun {
    harness::UdpCollector *c;
    std::vector<std::string> got;
    evFileID fid;
    evTimerID stop;
    harness::MemoryStream out; // outlives the lookup that "rrrd resource off" starts
};

void report_arrived(evContext, void *uap, int, int)
{
    auto *r = static_cast<ReportRun *>(uap);
    char buf[2048];
    // One datagram is taken per call; if more are queued, the descriptor stays readable and the
    // loop calls again.
    ssize_t n = recv(r->c->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
        r->got.emplace_back(buf, static_cast<size_t>(n));
}

void report_deadline(evContext c, void *uap, struct timespec, struct timespec)
{
    auto *r = static_cast<ReportRun *>(uap);
    // The repeating report timer and the descriptor watch both keep the loop alive, so both must
    // go before settle() can return.
    EXPECT_EQ(command(r->out, "rrrd resource off"), 0);
    evDeselectFD(c, r->fid);
}

TEST_F(Record, ResourceReportRunsOnceAndStopsOnFalseValue)
{
    // The recorder is started again with an interval of 0.1 s, so that several reports fit into a
    // test of about a second.
    fini_record(ctx);
    init_record(ctx, evConsTime(0, 100 * 1000 * 1000));
    harness::UdpCollector c;
    harness::MemoryStream out;
    ASSERT_EQ(command(out, "rrrd host 127.0.0.1 port " + std::to_string(c.port()) + " prefix box/"),
              0);
    settle();

    ReportRun run;
    run.c = &c;
    ASSERT_EQ(evSelectFD(ctx, c.fd(), EV_READ, report_arrived, &run, &run.fid), 0);
    // The deadline of 1.05 s lies halfway between the reports due at 1.0 and 1.1 s, which leaves
    // room for small delays. The zero interval makes it fire once.
    ASSERT_EQ(evSetTimer(ctx, report_deadline, &run,
                         evAddTime(evNowTime(), evConsTime(1, 50 * 1000 * 1000)),
                         evConsTime(0, 0), &run.stop),
              0);
    // A repeated "resource" must not start a second timer.
    ASSERT_EQ(command(out, "rrrd resource 1"), 0);
    ASSERT_EQ(command(out, "rrrd resource yes"), 0);
    alarm(10); // a timer left running would keep the loop going forever
    settle();  // ends only once the report timer is gone
    alarm(0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(run.out.text(), "");

    // Reports at 0, 0.1, ... 1.0 s: eleven from one timer, twice as many from two.
    EXPECT_GE(run.got.size(), 3u);
    // The limit lies between the 11 reports of one timer and the 22 of two; the low minimum above
    // tolerates a slow machine.
    EXPECT_LE(run.got.size(), 14u);
    const std::string head =
        "00 box/rusage brk:sbrk:utime:stime:maxrss:ixrss:idrss:isrss:minflt:majflt:nswap:"
        "inblock:oublock:msgsnd:msgrcv:nsignals:nvcsw:nivcsw N:";
    for (auto &g : run.got) {
        // The head must match before substr is called, which would throw on a report shorter than
        // it.
        ASSERT_EQ(g.compare(0, head.size(), head), 0) << g;
        std::vector<std::string> v = split(g.substr(head.size()), ':');
        ASSERT_EQ(v.size(), 18u) << g;
        EXPECT_TRUE(all_digits(v[0])) << g;
        EXPECT_EQ(v[0], v[1]) << "the program break, read twice";
        for (int t : {2, 3}) {
            // In "0.004000" the size is 8 and the point is at 1, and 8 - 1 = 7 is the point plus
            // six digits.
            ASSERT_EQ(v[t].size() - v[t].find('.'), 7u) << "seconds and six digits: " << g;
            EXPECT_TRUE(all_digits(v[t].substr(0, v[t].find('.')) + v[t].substr(v[t].find('.') + 1)));
        }
        for (size_t i = 4; i < v.size(); i++)
            EXPECT_TRUE(all_digits(v[i])) << g;
    }
}

} // namespace
