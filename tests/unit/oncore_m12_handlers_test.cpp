// Handlers of the received M12 messages: the offset of the PPS pulse in
// both UTC-status cases, when Hn reports it, and the decoding of Ha, Bb and
// Gj.
#include "oncore_m12_fixture.h"
#include "leap_words.h"

#include <cmath>
#include <memory>
#include <tuple>

namespace m12test {
namespace {

// 2026-12-18T10:20:30Z, the default time of ha_fields.
constexpr time_t HA_SECOND = 1797589230;

// Writes one stamp and sequence number twice, as a line holds two such groups. The fraction is
// padded to nine digits, so pulse_line(5, 2000, 1) gives "5 .000002000 1 5 .000002000 1".
std::string pulse_line(time_t sec, long nsec, unsigned seq)
{
    char line[80];
    snprintf(line, sizeof line, "%lld .%09ld %u %lld .%09ld %u", static_cast<long long>(sec), nsec, seq,
             static_cast<long long>(sec), nsec, seq);
    return line;
}

// Gives each test an open instance held in ST_POLL_STATUS, with a pty to speak for the receiver.
// Tests feed frames through send() and then read the fields of ip_ directly.
class OncoreM12Handlers : public M12 {
protected:
    void SetUp() override
    {
        M12::SetUp();
        pty_ = std::make_unique<Pty>();
        ip_ = open_instance(*pty_);
        // Out of <listen>, whose first message would move it on.
        oncore_state(ctx, ip_, ST_POLL_STATUS);
        // Drops what opening and the state change have written, so that later reads hold only
        // answers to the test's own frames.
        pty_->received();
    }
    void TearDown() override
    {
        pty_.reset();
        M12::TearDown();
    }
    // The frame is delivered before this returns, so its effects can be checked on the next line.
    void send(const std::string &f)
    {
        pty_->send(f);
        deliver(ip_);
    }
    // Whether a measurement reached the source since the last call.
    bool sampled()
    {
        // The flag stays set until it is cleared here. A call whose result is ignored therefore
        // discards the samples of an earlier step, such as those of walk_to_sync().
        bool s = ip_->sid->flags & SRC_F_DELTA;
        ip_->sid->flags &= ~SRC_F_DELTA;
        return s;
    }
    std::unique_ptr<Pty> pty_;
    struct instance *ip_ = nullptr;
};

TEST_F(OncoreM12Handlers, AFractionAbove900msNamesTheNextSecond)
{
    pulses(ip_, {pulse_line(0, 0, 0), pulse_line(0, 0, 0)});
    ha_fields h;
    // 950 ms is nearer to the following second, so 10:20:30.95 is taken as 10:20:31 in both t and
    // tm.
    h.fraction = 950000000;
    send(ha_frame(h));
    EXPECT_EQ(ip_->t, HA_SECOND + 1);
    EXPECT_EQ(ip_->tm.tm_sec, 31);
    // Exactly 900 ms still belongs to its own second: the limit itself is not rounded up.
    h.fraction = 900000000;
    send(ha_frame(h));
    EXPECT_EQ(ip_->t, HA_SECOND);
}

TEST_F(OncoreM12Handlers, WithoutUtcThePhaseIsReportedAsAFraction)
{
    // The Ha inside walk_to_sync() uses the first line, the Ha sent below the second. That pulse
    // is 5.7 s late; without UTC the whole seconds are dropped and the rest is taken to the
    // nearest second, 5.7 - 6 = -0.3.
    pulses(ip_, {pulse_line(HA_SECOND, 0, 0), pulse_line(HA_SECOND + 5, 700000000, 1)});
    ha_fields h;
    h.utc_status = 0;
    walk_to_sync(ip_, *pty_, h);
    sampled();
    send(ha_frame(h));
    // Ha already computes the offset; the source only gets it with the Hn that follows.
    EXPECT_NEAR(ip_->delta, -0.3, 1e-9);
    send(hn_frame());
    ASSERT_TRUE(sampled());
    EXPECT_EQ(ip_->sid->state, SRC_FRACTION);
    EXPECT_NEAR(ip_->sid->last_delta, -0.3, 1e-9);
}

TEST_F(OncoreM12Handlers, WithUtcTheWholeOffsetIsReportedWithVotesAndDispersion)
{
    // The second pulse is 2.000002 s after the second named by Ha. With UTC known the two whole
    // seconds stay in the reported offset.
    pulses(ip_, {pulse_line(HA_SECOND, 0, 0), pulse_line(HA_SECOND + 2, 2000, 1)});
    ha_fields h;
    h.tsat = 7;
    walk_to_sync(ip_, *pty_, h);
    send(ha_frame(h));
    // The 25 comes back as a dispersion of 50e-9, twice its value in nanoseconds, while the votes
    // are the 7 of tsat.
    send(hn_frame(25));
    ASSERT_TRUE(sampled());
    EXPECT_EQ(ip_->sid->state, SRC_UTC);
    EXPECT_NEAR(ip_->sid->last_delta, 2.000002, 1e-9);
    EXPECT_EQ(ip_->sid->votes, 7.0);
    EXPECT_NEAR(ip_->sid->dispersion, 50e-9, 1e-15);
    EXPECT_EQ(ip_->sid->last_ts.ts.bt.sec, HA_SECOND + 2);
}

TEST_F(OncoreM12Handlers, AChangeOfTheUtcStatusSuppressesTheNextSampleOnly)
{
    // Each line has a new sequence number, so a missing sample below cannot come from a stale
    // pulse.
    pulses(ip_, {pulse_line(1, 0, 0), pulse_line(2, 0, 1), pulse_line(3, 0, 2), pulse_line(4, 0, 3)});
    ha_fields h;
    h.utc_status = 0;
    walk_to_sync(ip_, *pty_, h);
    sampled();
    // The walk ended with status 0, so this Ha differs from its predecessor and its sample is
    // withheld. The second Ha repeats 0x40 and is reported again.
    h.utc_status = 0x40;
    send(ha_frame(h));
    send(hn_frame());
    EXPECT_FALSE(sampled());
    send(ha_frame(h));
    send(hn_frame());
    EXPECT_TRUE(sampled());
}

TEST_F(OncoreM12Handlers, NoSampleWithoutAFreshPulseAFaultOrBeforeSyncWait)
{
    // Lines are used in order, one for each Ha. Sequence 1 serves the early Ha, the one in the
    // walk and the repeated one; 2 and 3 are the fresh pulses of the fault case and of the final
    // good sample.
    pulses(ip_, {pulse_line(1, 0, 1), pulse_line(1, 0, 1), pulse_line(1, 0, 1),
                 pulse_line(2, 0, 2), pulse_line(3, 0, 3), pulse_line(4, 0, 4)});
    // Before <sync_wait>.
    send(ha_frame({}));
    send(hn_frame());
    EXPECT_FALSE(sampled());
    walk_to_sync(ip_, *pty_);
    sampled();
    // The same pulse as before: no new one with this Ha.
    capture_logs({lm12_msg});
    send(ha_frame({}));
    EXPECT_EQ(captured_logs().substr(0, 13), "no_pps_pulse ");
    // Marking the stamp invalid is what keeps the next Hn from reporting the old pulse once more.
    EXPECT_EQ(ip_->ts.fmt, static_cast<uint32_t>(TS_INVALID));
    send(hn_frame());
    EXPECT_FALSE(sampled());
    // A fault reported in byte 6.
    send(ha_frame({}));
    // The pulse is fresh this time, so only the fault argument can hold the sample back.
    send(hn_frame(10, 1));
    EXPECT_FALSE(sampled());
    send(ha_frame({}));
    send(hn_frame());
    EXPECT_TRUE(sampled());
}

TEST_F(OncoreM12Handlers, HaIsDecodedIntoTheInstance)
{
    pulses(ip_, {pulse_line(HA_SECOND + 1, 0, 1)});
    ha_fields h;
    h.lat = -35000000;
    h.lon = -58000000;
    h.ht = -12;
    h.vsat = 11;
    h.tsat = 10;
    // In the traced list the top three bits appear as 5 and bits 2 and 1 together as 2; the other
    // entries are single bits.
    h.rcv_status = 0xa5a5;
    h.utc_status = 0x4c;
    // Pairs of satellite number and signal strength. 32 is the highest number stored; the entry
    // for 0 must leave persat[0] alone.
    h.channels = {{5, 44}, {0, 99}, {33, 77}, {32, 12}};
    // Satellite 7 is not in the message, so this old strength has to be cleared by the Ha.
    ip_->persat[7].signal_strength = 3;
    capture_logs({lm12_msg});
    send(ha_frame(h));
    EXPECT_EQ(captured_logs(),
              "1797589231.000000000 1797589230  1.000000000 2026-12-18 10:20:30  10 of 11 stat "
              "(5 0 1 0 1 1 0 1 0 0 2 1)  76 0 0 0\n");
    EXPECT_EQ(ip_->lat, -35000000);
    EXPECT_EQ(ip_->lon, -58000000);
    EXPECT_EQ(ip_->ht, -12);
    EXPECT_EQ(ip_->vsat, 11);
    EXPECT_EQ(ip_->tsat, 10);
    EXPECT_EQ(ip_->rcv_status, 0xa5a5u);
    EXPECT_EQ(ip_->lutc_status, 0);
    EXPECT_EQ(ip_->utc_status, 0x4c);
    EXPECT_STREQ(ip_->serno, "SN1234");
    // struct tm counts years from 1900 and months from 0: 2026 gives 126 and December gives 11.
    EXPECT_EQ(ip_->tm.tm_year, 126);
    EXPECT_EQ(ip_->tm.tm_mon, 11);
    EXPECT_EQ(ip_->persat[5].signal_strength, 44);
    EXPECT_EQ(ip_->persat[32].signal_strength, 12);
    EXPECT_EQ(ip_->persat[7].signal_strength, 0);
    EXPECT_EQ(ip_->persat[0].signal_strength, 0);
}

// The receiver names an inserted leap second 23:59:60; a system clock that
// applies the leap reads 23:59:59 a second time meanwhile, so the pulse of
// that second is no second off.  A second 60 anywhere else is read as before.
TEST_F(OncoreM12Handlers, TheInsertedSecondIsTheSecondTheSystemClockRepeats)
{
    constexpr time_t LEAP = 1483228800; // 2017-01-01T00:00:00Z
    struct Case {
        int month, day, hour, minute, second;
        uint32_t fraction;
        time_t t;
        const char *when;
    } cases[] = {
        {12, 31, 23, 59, 60, 0, LEAP - 1, "2016-12-31 23:59:60"},
        {12, 31, 23, 59, 60, 900000000, LEAP - 1, "2016-12-31 23:59:60"},
        // Late in the inserted second: the message names the next one.
        {12, 31, 23, 59, 60, 950000000, LEAP, "2017-01-01 00:00:00"},
        {12, 31, 23, 59, 59, 0, LEAP - 1, "2016-12-31 23:59:59"},
        {1, 1, 0, 0, 0, 0, LEAP, "2017-01-01 00:00:00"},
        // Not the end of a UTC day: no leap second, timegm's reading.
        {12, 31, 12, 30, 60, 0, LEAP - 41340, "2016-12-31 12:31:00"},
    };
    unsigned seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        pulses(ip_, {pulse_line(c.t, 2000, ++seq)});
        ha_fields h;
        h.year = 2016 + (c.month == 1);
        h.month = c.month;
        h.day = c.day;
        h.hour = c.hour;
        h.minute = c.minute;
        h.second = c.second;
        h.fraction = c.fraction;
        capture_logs({lm12_msg});
        send(ha_frame(h));
        std::string trace = captured_logs();
        EXPECT_EQ(ip_->t, c.t);
        EXPECT_NEAR(ip_->delta, 2e-6, 1e-12);
        EXPECT_NE(trace.find(c.when), std::string::npos) << trace;
    }
}

TEST_F(OncoreM12Handlers, GjIsRequestedAtSevenMinutesTwentyTwoSecondsPastEveryHour)
{
    // Four Ha frames follow, three in the loop and one after it, and each uses a line.
    pulses(ip_, std::vector<std::string>(4, pulse_line(0, 0, 0)));
    ha_fields h;
    for (auto [m, s, want] : {std::tuple{7, 22, true}, {7, 21, false}, {8, 22, false}}) {
        h.minute = m;
        h.second = s;
        send(ha_frame(h));
        EXPECT_EQ(pty_->received(), want ? frame("Gj") : "") << m << ":" << s;
    }
    // 10:07:21.95 is the second 10:07:22.
    h.minute = 7;
    h.second = 21;
    h.fraction = 950000000;
    send(ha_frame(h));
    EXPECT_EQ(pty_->received(), frame("Gj"));
}

// A receiver that comes up without UTC answers the initialisation's Gj with
// no leap data: it is asked again as soon as it reports UTC, once.
TEST_F(OncoreM12Handlers, GjIsRequestedWhenTheReceiverLearnsUtc)
{
    ha_fields h;
    h.utc_status = 0;
    walk_to_sync(ip_, *pty_, h);
    const struct {
        int utc_status;
        bool gj;
    } steps[] = {{0, false}, {0x40, true}, {0x40, false}, {0x4c, false}, {0, false}, {0x40, true}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.utc_status);
        h.utc_status = st.utc_status;
        send(ha_frame(h));
        EXPECT_EQ(pty_->received(), st.gj ? frame("Gj") : "");
    }
    // Before <sync_wait> the initialisation will ask.
    oncore_state(ctx, ip_, ST_POLL_STATUS);
    pty_->received();
    h.utc_status = 0;
    send(ha_frame(h));
    h.utc_status = 0x40;
    send(ha_frame(h));
    EXPECT_EQ(pty_->received(), "");
}

TEST_F(OncoreM12Handlers, BbFillsTheVisibleSatellites)
{
    // One count byte and twelve blocks of seven bytes: 1 + 12 * 7 = 85.
    bytes p(85);
    p[0] = 14; // more than twelve: only twelve blocks are read
    // A block holds the number, a signed 16-bit doppler, the elevation, a 16-bit azimuth and the
    // health, high byte first: 0xff38 is -200 and 0x010e is 270. Number 40 is warned about, number
    // 0 is passed over silently.
    const bytes sats[] = {
        {3, 0xff, 0x38, 45, 0x01, 0x0e, 0},
        {40, 0, 1, 2, 0, 3, 0},
        {0, 1, 1, 1, 1, 1, 1},
    };
    for (size_t i = 0; i < 3; i++)
        std::copy(sats[i].begin(), sats[i].end(), p.begin() + 1 + 7 * i);
    // Satellite 9 is not listed, so Bb must reset its doppler to 0 and set its health to 2.
    ip_->persat[9].doppler = 99;
    capture_logs({Lwarn});
    send(frame("Bb", p));
    EXPECT_EQ(captured_logs(), "SVID 40 in @@Bb\n\n");
    EXPECT_EQ(ip_->persat[3].doppler, -200);
    EXPECT_EQ(ip_->persat[3].elevation, 45);
    EXPECT_EQ(ip_->persat[3].azimuth, 270);
    EXPECT_EQ(ip_->persat[3].health, 0);
    EXPECT_EQ(ip_->persat[9].doppler, 0);
    EXPECT_EQ(ip_->persat[9].health, 2);
}

// A receiver (or whatever sits on its line) that sends twelve bad
// satellite numbers in every Bb, at serial speed: a burst of warnings, then
// one count a minute, while the good entries are still taken.
TEST_F(OncoreM12Handlers, BadSatelliteNumbersDoNotFloodTheLog)
{
    bytes p(85);
    p[0] = 12;
    // The numbers run from 33 to 44, all above the highest valid one, 32.
    for (int i = 0; i < 12; i++)
        p[1 + 7 * i] = static_cast<unsigned char>(33 + i);
    bytes good = p;
    good[1] = 7;
    good[4] = 30; // elevation of satellite 7
    capture_logs({Lwarn});
    for (int i = 0; i < 100; i++)
        send(frame("Bb", p));
    // 100 frames of 12 bad numbers make 1200 warnings; three are logged and 1197 are only counted.
    EXPECT_EQ(captured_logs(), "SVID 33 in @@Bb\n\nSVID 34 in @@Bb\n\nSVID 35 in @@Bb\n\n");
    run_for(61);
    capture_logs({Lwarn});
    send(frame("Bb", good));
    // After the minute the count comes first, then a new burst of three. It starts at 34 because
    // the first block now names the valid satellite 7.
    EXPECT_EQ(captured_logs(), "1197 more bad satellite numbers in @@Bb suppressed\n"
                               "SVID 34 in @@Bb\n\nSVID 35 in @@Bb\n\nSVID 36 in @@Bb\n\n");
    EXPECT_EQ(ip_->persat[7].elevation, 30);
}

TEST_F(OncoreM12Handlers, GjIsTraced)
{
    bytes p(14);
    // 0x07ea is the year 2026; the four bytes 0, 0, 1, 0 after the 7 are one number, 256, printed
    // as nine decimals in 7.000000256.
    const bytes v = {1, 2, 0x07, 0xea, 12, 31, 7, 0, 0, 0x01, 0x00, 23, 59, 60};
    std::copy(v.begin(), v.end(), p.begin());
    capture_logs({lm12_msg});
    send(frame("Gj", p));
    EXPECT_EQ(captured_logs(), "LEAP: p 1 f 2 Y 2026 M 12 D 31 i.f 7.000000256 h 23 m 59 s 60\n");
}

TEST_F(OncoreM12Handlers, GjAnnouncesTheLeapSecondToTheDaemon)
{
    struct Case {
        bytes v;
        int leap;
        time_t end;
    } cases[] = {
        // GPS-UTC from 1 to 2: a second inserted as 2026-12-31 ends.
        {{1, 2, 0x07, 0xea, 12, 31}, 1, 1798761600},
        {{18, 17, 0x07, 0xe7, 6, 30}, -1, 1688169600},
        {{18, 18, 0x07, 0xeb, 6, 30}, 0, 0},
        // A date that is none: not heard.
        {{18, 19, 0x07, 0xea, 13, 31}, harness::LEAP_UNHEARD, 0},
        // No UTC parameters yet: no word either way.
        {{0, 0, 0, 0, 0, 0}, harness::LEAP_UNHEARD, 0},
        {{0, 0, 0x07, 0xe0, 12, 31}, harness::LEAP_UNHEARD, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leap);
        fini_leap(ctx);
        init_leap(ctx, nullptr);
        bytes p(14);
        std::copy(c.v.begin(), c.v.end(), p.begin());
        send(frame("Gj", p));
        time_t end = 0;
        EXPECT_EQ(harness::leap_word(ip_->sid, &end), c.leap);
        EXPECT_EQ(end, c.end);
    }
}

} // namespace
} // namespace m12test
