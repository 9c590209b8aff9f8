// Shared set-up of the Oncore M12 unit tests: the module initialised in a
// context on simulated time, a pseudo-terminal standing in for the
// receiver's serial line, and builders for the receiver's frames.
#ifndef HORLO_TEST_ONCORE_M12_FIXTURE_H
#define HORLO_TEST_ONCORE_M12_FIXTURE_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "evsim.h"
#include "../../main/internal.h"
#include "../../oncore_m12/oncore_m12.h"
#include "command_words.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"
#include "pseudo_terminal.h"

using namespace oncore_m12;

namespace m12test {

using bytes = std::vector<uint8_t>;

// True UTC the fake clock reads: 2026-12-18T10:20:30Z.
constexpr time_t FAKE_UTC = 1797589230;

inline int fake_gettime(struct timespec *ts)
{
    *ts = {FAKE_UTC, 0};
    return 0;
}

// "@@", identifier, payload, XOR, CR LF.
inline std::string frame(const char *id, const bytes &payload = {})
{
    std::string f = "@@";
    f += id[0];
    f += id[1];
    uint8_t x = static_cast<uint8_t>(id[0] ^ id[1]);
    for (uint8_t b : payload) {
        f += static_cast<char>(b);
        x ^= b;
    }
    f += static_cast<char>(x);
    f += "\r\n";
    return f;
}

// A received frame of the catalogued length, payload zero unless set.
inline std::string sized_frame(const char *id, const bytes &head = {})
{
    const unsigned char ident[2] = {static_cast<unsigned char>(id[0]), static_cast<unsigned char>(id[1])};
    struct oncore_msg *mp = oncore_lookup(ident);
    EXPECT_TRUE(mp && mp->rs_len) << id;
    bytes p(mp ? static_cast<size_t>(mp->rs_len - 7) : 0);
    std::copy(head.begin(), head.end(), p.begin());
    return frame(id, p);
}

inline void put16(bytes &b, size_t at, unsigned v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline void put32(bytes &b, size_t at, uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xffff);
}

// The fields of an Ha message the tests vary.
struct ha_fields {
    int year = 2026, month = 12, day = 18, hour = 10, minute = 20, second = 30;
    uint32_t fraction = 0;
    int32_t lat = 174000000, lon = 31000000, ht = 45000;
    int vsat = 9, tsat = 8;
    unsigned rcv_status = 0x8000;
    int utc_status = 0x40;
    std::vector<std::pair<int, int>> channels; // satellite, signal strength
};

// Frame byte n sits at payload index n - 4.
inline std::string ha_frame(const ha_fields &h)
{
    bytes p(147);
    auto at = [](int n) { return static_cast<size_t>(n - 4); };
    p[at(4)] = static_cast<uint8_t>(h.month);
    p[at(5)] = static_cast<uint8_t>(h.day);
    put16(p, at(6), static_cast<unsigned>(h.year));
    p[at(8)] = static_cast<uint8_t>(h.hour);
    p[at(9)] = static_cast<uint8_t>(h.minute);
    p[at(10)] = static_cast<uint8_t>(h.second);
    put32(p, at(11), h.fraction);
    put32(p, at(31), static_cast<uint32_t>(h.lat));
    put32(p, at(35), static_cast<uint32_t>(h.lon));
    put32(p, at(39), static_cast<uint32_t>(h.ht));
    p[at(55)] = static_cast<uint8_t>(h.vsat);
    p[at(56)] = static_cast<uint8_t>(h.tsat);
    for (size_t c = 0; c < h.channels.size() && c < 12; c++) {
        p[at(57) + 6 * c] = static_cast<uint8_t>(h.channels[c].first);
        p[at(57) + 6 * c + 2] = static_cast<uint8_t>(h.channels[c].second);
    }
    put16(p, at(129), h.rcv_status);
    p[at(141)] = static_cast<uint8_t>(h.utc_status);
    memcpy(&p[at(145)], "SN1234", 6);
    return frame("Ha", p);
}

// Hn with the given dispersion field (bytes 12-13) and fault byte 6.
inline std::string hn_frame(unsigned dispersion = 10, int fault = 0)
{
    bytes p(71);
    p[6 - 4] = static_cast<uint8_t>(fault);
    put16(p, 12 - 4, dispersion);
    return frame("Hn", p);
}

// The receiver's end of the serial line.
using harness::Pty;

// Splits what the host sent into frames by the catalogued command lengths.
inline std::vector<std::string> split_commands(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i + 4 <= s.size()) {
        const auto *id = reinterpret_cast<const unsigned char *>(s.data() + i + 2);
        struct oncore_msg *mp = oncore_lookup(id);
        size_t n = mp && mp->rq_len ? static_cast<size_t>(mp->rq_len) : s.size() - i;
        // Ga and Gb carry their own lengths on our side of the line.
        if (id[0] == 'G' && id[1] == 'a')
            n = 20;
        if (id[0] == 'G' && id[1] == 'b')
            n = 17;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

inline std::string ids_of(const std::vector<std::string> &frames)
{
    std::string ids;
    for (const auto &f : frames)
        ids += (ids.empty() ? "" : " ") + f.substr(2, 2);
    return ids;
}

class M12 : public ::testing::Test {
protected:
    static evContext ctx;

    static void SetUpTestSuite()
    {
        static bool once;
        if (once)
            return;
        once = true;
        harness::enter_namespaces();
        evSimEnable(evConsTime(1000, 0));
    }

    // A context of its own for every test: the instances' timers and
    // watches go with it.
    void SetUp() override
    {
        harness::fake_platform().clock_gettime_real = fake_gettime;
        harness::use_machine_serial();
        ASSERT_EQ(evCreate(&ctx), 0);
        init_config(ctx);
        init_log(ctx);
        init_record(ctx, daemon_settings{}.resource_interval);
        ASSERT_STREQ(oncore_m12_init(ctx), HORLO_MAGIC);
        quiet_logs();
    }

    void TearDown() override
    {
        fini_subsystems(ctx);
        evDestroy(ctx);
    }

    static void quiet_logs()
    {
        for (struct logh *h : {lm12_debug, lm12_serial, lm12_msg, Lwarn, Linfo, Lerror})
            h->flags &= ~(LOG_F_STDOUT | LOG_F_STDERR | LOG_F_SYSLOG | LOG_F_ENABLE);
    }

    // Routes the module's traces and the warnings to standard error and
    // captures it.
    static void capture_logs()
    {
        capture_logs({lm12_debug, lm12_serial, lm12_msg, Lwarn, Linfo, Lerror});
    }
    static void capture_logs(std::initializer_list<struct logh *> handles)
    {
        for (struct logh *h : handles)
            h->flags = (h->flags & ~(LOG_F_STDOUT | LOG_F_SYSLOG)) | LOG_F_ENABLE | LOG_F_STDERR;
        testing::internal::CaptureStderr();
    }
    static std::string captured_logs()
    {
        std::string s = testing::internal::GetCapturedStderr();
        quiet_logs();
        return s;
    }

    static int command(harness::MemoryStream &out, const std::string &line)
    {
        harness::CommandWords words(line);
        return ConfigCall(nullptr, ctx, out.f, nullptr, words.tok(), 0);
    }

    // Instance 0 on the pseudo-terminal; what it sent on opening is read.
    struct instance *open_instance(Pty &pty, u_int unit = 0)
    {
        harness::MemoryStream out;
        EXPECT_EQ(command(out, "m12 " + std::to_string(unit) + " serial " + pty.path()), 0);
        EXPECT_EQ(out.text(), "");
        struct instance *ip = m12_instance(ctx, unit, 0);
        EXPECT_NE(ip, nullptr);
        pty.received();
        return ip;
    }

    // Hands whatever the receiver sent to the instance's reader.
    static void deliver(struct instance *ip)
    {
        struct pollfd p = {ip->serial_fd, POLLIN, 0};
        while (ip->serial_fd >= 0 && poll(&p, 1, 0) == 1)
            serial_input(ctx, ip, ip->serial_fd, EV_READ);
    }

    // Feeds the instance's pulse input from simulation-file lines
    // ("sec .nsec seq sec .nsec seq"); the file is the test's own.
    static void pulses(struct instance *ip, const std::vector<std::string> &lines)
    {
        std::string text;
        for (const auto &l : lines)
            text += l + "\n";
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        rewind(f);
        if (ip->pps->simulate)
            fclose(ip->pps->simulate);
        ip->pps->simulate = f;
    }

    // Runs the loop for `seconds` of simulated time.
    static void run_for(double seconds)
    {
        ASSERT_EQ(evSimRunUntil(ctx, evAddTime(evNowTime(), evSecTime(seconds))), 0);
    }

    // Walks instance `ip` to <sync_wait> with the given last Ha; returns
    // what it sent on the way from the self-test to <sync_wait>.
    std::string walk_to_sync(struct instance *ip, Pty &pty, const ha_fields &h = {})
    {
        pty.send(sized_frame("Cj"));
        deliver(ip);
        pty.send(ha_frame(h));
        deliver(ip);
        oncore_state(ctx, ip, ST_RESET);
        pty.send(frame("Cf"));
        deliver(ip);
        pty.received();
        pty.send(frame("Ia", {0, 0, 0}));
        deliver(ip);
        EXPECT_EQ(ip->state, ST_SYNC_WAIT);
        return pty.received();
    }
};

inline evContext M12::ctx;

} // namespace m12test

#endif
