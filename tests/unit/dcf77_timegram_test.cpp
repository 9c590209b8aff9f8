// The timegram decoder fed bit by bit, as the pulse layer feeds it: the
// search for the minute, the decoding of minute, hour and date, tracking
// and lock, and every way back to the search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../main/internal.h"
#include "dcf77_minutes.h"
#include "fake_platform.h"
#include "leap_words.h"

namespace {

using namespace dcf77mod;
using namespace dcf77test;

struct timespec fake_now;

int fake_gettime(struct timespec *ts)
{
    *ts = fake_now;
    return 0;
}

struct transition {
    enum state st;
    int j;     // timegram position of the bit that caused it
    time_t t;  // true time of that bit
};

// A receiver whose bits come from a transmitter at true UTC second `t`,
// seen by a system clock `offset` whole seconds ahead.
class Dcf77Timegram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        berlin();
    }

    void SetUp() override
    {
        init_config(evContext{});
        init_log(evContext{});
        dcf77_init(evContext{});  // the log handles
        harness::fake_platform().clock_gettime_real = fake_gettime;
        error_flags_ = Lerror->flags;
        Lerror->flags = 0;  // restarts poll a pulse input that does not exist
        ip_ = defaults;
    }

    void TearDown() override
    {
        if (capturing_)
            testing::internal::GetCapturedStdout();
        Lerror->flags = error_flags_;
        fini_subsystems(evContext{});
    }

    void start(time_t t, int offset)
    {
        t_ = t;
        offset_ = offset;
        set_clock();
        dcf77_change_state(&ip_, DCF_INIT);
    }

    void capture()
    {
        l_msg->flags = LOG_F_ENABLE | LOG_F_STDOUT;
        testing::internal::CaptureStdout();
        capturing_ = true;
    }

    std::string captured()
    {
        capturing_ = false;
        l_msg->flags = 0;
        return testing::internal::GetCapturedStdout();
    }

    // The system clock while the bit of the current second is processed.
    void set_clock() { fake_now = {t_ + offset_, 200000000}; }
    int slot() const { return static_cast<int>((t_ + offset_) % DCF77_SLOTS); }
    int position() const { return static_cast<int>(t_ % DCF77_SLOTS); }

    // One second: the bit sent now, or `bit` in its place.
    void second(int bit)
    {
        set_clock();
        enum state before = ip_.state;
        int j = position();
        ip_.slot_t = t_ + offset_;
        dcf77_addpulse(evContext{}, &ip_, slot(), bit);
        // The decoding states follow each other, several in one second.
        if (ip_.state > before && before >= DCF_MINUTE)
            for (int s = before + 1; s <= ip_.state; s++)
                seen_.push_back({static_cast<enum state>(s), j, t_});
        else if (ip_.state != before)
            seen_.push_back({ip_.state, j, t_});
        t_++;
    }
    void second() { second(sent_bit(t_)); }

    // Leaves the decoder in DCF_MINUTE, alignment 0, at the start of the
    // minute that announces `announce` (UTC), as the search leaves it; the
    // slots hold the two minutes before.
    void found_before(time_t announce)
    {
        start(announce - 180, 0);
        ip_.state = DCF_UNCONFIG;  // bits only, no decoding
        for (int i = 0; i < 120; i++)
            second();
        ip_.state = DCF_MINUTE;
        ip_.target = ip_.minute = 0;
        time_t now = t_ - 1;
        ip_.guess_t = now - now % 60 - ip_.target + 59;  // as "Found" sets it at position 59
        ip_.found = now + offset_;
        seen_.clear();
    }

    // Runs until `st` is reached, at most `limit` seconds; true if reached.
    bool run_until(enum state st, int limit)
    {
        for (int i = 0; i < limit && ip_.state != st; i++)
            second();
        return ip_.state == st;
    }

    std::vector<enum state> states() const
    {
        std::vector<enum state> v;
        for (const auto &s : seen_)
            v.push_back(s.st);
        return v;
    }

    int entered_at(enum state st) const
    {
        const transition *s = first(st);
        return s ? s->j : -1;
    }

    const transition *first(enum state st) const
    {
        for (const auto &s : seen_)
            if (s.st == st)
                return &s;
        return nullptr;
    }

    unsigned error_flags_ = 0;
    bool capturing_ = false;
    struct dcf77 ip_;
    time_t t_ = 0;
    int offset_ = 0;
    std::vector<transition> seen_;
};

TEST_F(Dcf77Timegram, RestartLogsBothStateChanges)
{
    capture();
    start(utc(2026, 12, 18, 12, 0, 0), 0);
    std::string log = captured();
    EXPECT_EQ(log, "State unconfig -> init\nState init -> search\n");
    EXPECT_EQ(ip_.state, DCF_SEARCH);
    EXPECT_EQ(ip_.lasti, -1);
    EXPECT_EQ(ip_.possible, ALL_ALIGNMENTS);
    EXPECT_EQ(ip_.candidate, ALL_ALIGNMENTS);
    EXPECT_EQ(ip_.t0, utc(2026, 12, 18, 12, 0, 0));
}

TEST_F(Dcf77Timegram, UnknownStateRestarts)
{
    start(utc(2026, 12, 18, 12, 0, 0), 0);
    capture();
    dcf77_change_state(&ip_, static_cast<enum state>(9));
    EXPECT_EQ(captured(), "State search -> st=?\nNot handled, state st=?\n\n"
                          "State st=? -> init\nState init -> search\n");
    EXPECT_EQ(ip_.state, DCF_SEARCH);
}

TEST_F(Dcf77Timegram, CleanSignalFindsDecodesAndLocks)
{
    const time_t t0 = utc(2026, 12, 18, 12, 0, 17);
    capture();
    start(t0, 7);
    ASSERT_TRUE(run_until(DCF_LOCK, 300));
    std::string log = captured();
    EXPECT_EQ(states(), (std::vector<enum state>{DCF_MINUTE, DCF_HOUR, DCF_DAY, DCF_SYNC, DCF_LOCK}));
    // Timegram second 0 lies where the system clock reads :07.
    EXPECT_EQ(ip_.minute, 7);
    EXPECT_EQ(ip_.target, 7);
    EXPECT_EQ(ip_.delta, -7);
    EXPECT_NE(log.find("Found 000000000000080 target  7 after "), std::string::npos) << log.substr(0, 3000);
    EXPECT_NE(log.find("State sync -> lock"), std::string::npos);
    // Minute, hour and date in the second the minute parity is in.
    EXPECT_EQ(entered_at(DCF_HOUR), 28);
    EXPECT_EQ(entered_at(DCF_SYNC), 28);
    // Lock once a whole minute agrees, the minute bits of the next included.
    ASSERT_NE(first(DCF_LOCK), nullptr);
    EXPECT_EQ(first(DCF_LOCK)->t - first(DCF_SYNC)->t, 60);
    EXPECT_GE(ip_.match, 20);
    // Lock holds, and every clean second confirms it.
    for (int i = 0; i < 180; i++) {
        second();
        ASSERT_EQ(ip_.state, DCF_LOCK);
        ASSERT_EQ(ip_.fail, 0);
    }
    EXPECT_EQ(ip_.t0, t_ - 1 + 7);
}

TEST_F(Dcf77Timegram, AllAlignmentsRuledOutIsNoCigar)
{
    start(utc(2026, 12, 18, 12, 0, 0), 0);
    capture();
    int seconds = 0;
    do
        second(1);  // a one bit every second, minute mark included
    while (ip_.lasti != -1 && ++seconds < 120);
    std::string log = captured();
    EXPECT_NE(log.find(" No cigar, try again\n"), std::string::npos);
    EXPECT_EQ(ip_.state, DCF_SEARCH);
    EXPECT_EQ(ip_.lasti, -1);
}

TEST_F(Dcf77Timegram, SilenceIsTooNoisyWhenTimeoutTimesSquelchIsSmall)
{
    ip_.timeout = 100;  // 100 x 0.33: 33 blank positions at most
    start(utc(2026, 12, 18, 12, 0, 0), 0);
    capture();
    second(0);
    EXPECT_NE(captured().find(" Too noisy/silent, try again missing 0\n"), std::string::npos);
    EXPECT_EQ(ip_.lasti, -1);
}

TEST_F(Dcf77Timegram, DisproofAboveTheLimitRulesNothingOut)
{
    ip_.disproof = 2.5;
    start(utc(2026, 12, 18, 12, 0, 0), 0);
    for (int i = 0; i < 240; i++)
        second();
    EXPECT_EQ(ip_.possible, ALL_ALIGNMENTS);
    EXPECT_EQ(ip_.state, DCF_SEARCH);
}

// The alignment adopted is the one left, also when the latest alignment to
// score no contradiction was ruled out in the same second.
TEST_F(Dcf77Timegram, FoundAdoptsTheSoleSurvivor)
{
    start(utc(2026, 12, 18, 12, 0, 30), 0);
    for (int &b : ip_.shiftlast)
        b = 1;
    ip_.shiftreg[59] = 1;                    // alignment 0: pulse at the minute mark ...
    ip_.shiftreg[17] = ip_.shiftreg[18] = 1; // ... and both zone bits
    ip_.shiftreg[50] = -1;                   // alignment 30: start bit zero, once
    ip_.possible = ip_.candidate = (1ULL << 0) | (1ULL << 30);
    ip_.target = 0;
    ip_.lasti = 30;
    fake_now = {utc(2026, 12, 18, 12, 0, 30), 200000000};
    dcf77_search(&ip_, 30, 1);
    EXPECT_EQ(ip_.possible, 1ULL << 30);
    EXPECT_EQ(ip_.state, DCF_MINUTE);
    EXPECT_EQ(ip_.target, 30);
    EXPECT_EQ(ip_.minute, 30);
}

TEST_F(Dcf77Timegram, TwoDisagreementsLoseTrack)
{
    start(utc(2026, 12, 18, 12, 0, 17), 0);
    ASSERT_TRUE(run_until(DCF_LOCK, 300));
    while (position() != 0)
        second();
    // One disagreement: still locked, no confirmation for a minute.
    for (int k = 0; k < 60; k++)
        second(k == 21 ? -sent_bit(t_) : sent_bit(t_));
    EXPECT_EQ(ip_.state, DCF_LOCK);
    EXPECT_EQ(ip_.fail, 1);
    second();  // position 0: the bad bit of position 21 still counts
    time_t confirmed = ip_.t0;
    EXPECT_LT(confirmed, t_ - 30 + offset_);
    capture();
    for (int k = 1; k < 60 && ip_.state == DCF_LOCK; k++)
        second(k == 20 ? -sent_bit(t_) : sent_bit(t_));
    std::string log = captured();
    EXPECT_NE(log.find("Lost track\n"), std::string::npos);
    EXPECT_EQ(ip_.state, DCF_SEARCH);
    EXPECT_EQ(ip_.lasti, -1);
}

// A decoder in DCF_MINUTE from the start of the minute that announces
// `announce` (UTC), as the search leaves it.
struct decode_case {
    const char *name;
    time_t announce;
    int hour_at, day_at, sync_at;
};

void PrintTo(const decode_case &c, std::ostream *os) { *os << c.name; }

class Dcf77TimegramGroups : public Dcf77Timegram, public ::testing::WithParamInterface<decode_case> {};

TEST_P(Dcf77TimegramGroups, WaitsForTheGroupsOfThisMinute)
{
    const decode_case &c = GetParam();
    found_before(c.announce);
    for (int i = 0; i < 60 && ip_.state != DCF_SYNC; i++)
        second();
    EXPECT_EQ(entered_at(DCF_HOUR), c.hour_at);
    EXPECT_EQ(entered_at(DCF_DAY), c.day_at);
    EXPECT_EQ(entered_at(DCF_SYNC), c.sync_at);
    EXPECT_EQ(ip_.delta, 0);
    // The decoded time is the one announced, plus the seconds elapsed.
    EXPECT_EQ(ip_.guess_t - c.announce, c.sync_at);
}

const decode_case decode_cases[] = {
    {"minute 34", utc(2026, 12, 18, 11, 34, 0), 28, 28, 28},
    {"hour 10", utc(2026, 12, 18, 9, 0, 0), 28, 35, 35},
    {"midnight", utc(2026, 12, 18, 23, 0, 0), 28, 35, 58},
    {"midnight of a new year", utc(2026, 12, 31, 23, 0, 0), 28, 35, 58},
    {"00:02", utc(2026, 12, 18, 23, 2, 0), 28, 28, 28},
};

INSTANTIATE_TEST_SUITE_P(Minutes, Dcf77TimegramGroups, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return dcf77test::case_name(info.param.name); });

// In the minute after 00:00 the hour and date bits not yet received are
// those of 00:00 against 23:59: a check stopped at its limit there would
// leave the fields of an earlier second.  The decoding states run the
// check to its end, so the held bits decode to the new date at once.
TEST_F(Dcf77Timegram, StoppedCheckDecodesNothing)
{
    found_before(utc(2026, 12, 18, 23, 1, 0));
    ASSERT_TRUE(run_until(DCF_SYNC, 60));
    EXPECT_EQ(entered_at(DCF_SYNC), 28);
    EXPECT_EQ(ip_.delta, 0);
    ASSERT_TRUE(run_until(DCF_LOCK, 120));
    EXPECT_EQ(ip_.delta, 0);
}

// An alignment that decodes no time within three minutes of the search
// was the wrong one left over: the decoder searches again instead of
// waiting for its timeout.
TEST_F(Dcf77Timegram, NoTimeDecodedWithinThreeMinutesSearchesAgain)
{
    found_before(utc(2026, 12, 18, 12, 10, 0));
    capture();
    for (int i = 0; i < 180; i++)
        second(0);  // nothing that decodes
    EXPECT_EQ(ip_.state, DCF_MINUTE);
    second(0);
    std::string log = captured();
    EXPECT_EQ(ip_.state, DCF_SEARCH);
    EXPECT_NE(log.find(" No time decoded, try again\n"), std::string::npos) << log.substr(0, 2000);
}

// A decode that is wrong where two bit errors cancel in a parity: the rest
// of the decoded minute agrees with it, the next minute does not.
struct wrong_decode_case {
    const char *name;
    int minute_back;  // 0: the minute decoded, 1: the two before it
    int pos1, pos2;
    time_t wrong_by;  // the delta decoded
};

void PrintTo(const wrong_decode_case &c, std::ostream *os) { *os << c.name; }

class Dcf77TimegramWrongDecode : public Dcf77Timegram, public ::testing::WithParamInterface<wrong_decode_case> {};

TEST_P(Dcf77TimegramWrongDecode, NeverLocks)
{
    const wrong_decode_case &c = GetParam();
    const time_t announce = utc(2026, 12, 18, 11, 34, 0);
    found_before(announce);
    // Spoil the slots as they were received: the two minutes before the
    // one being decoded are in the slots already, the decoded one is fed now.
    if (c.minute_back == 1) {
        for (int pos : {c.pos1, c.pos2}) {
            ip_.shiftreg[pos] = -ip_.shiftreg[pos];
            ip_.shiftprev[pos] = -ip_.shiftprev[pos];
        }
    }
    time_t decoded = 0;
    for (int i = 0; i < 180 && ip_.lasti != -1; i++) {
        int k = position();
        bool spoil = c.minute_back == 0 && t_ < announce && (k == c.pos1 || k == c.pos2);
        second(spoil ? -sent_bit(t_) : sent_bit(t_));
        if (ip_.state == DCF_SYNC && decoded == 0)
            decoded = ip_.delta;
        ASSERT_NE(ip_.state, DCF_LOCK) << "at position " << k << ", delta " << ip_.delta;
    }
    EXPECT_EQ(decoded, c.wrong_by);
    EXPECT_EQ(ip_.lasti, -1) << "lost track";
}

const wrong_decode_case wrong_decodes[] = {
    {"minute units 4 and 8", 0, 23, 24, 4 * 60},  // 12:34 read as 12:38
    // 18 December 2020 was a Friday too: only the year bits tell.
    {"year units twice", 1, 51, 52, utc(2020, 12, 18, 0, 0, 0) - utc(2026, 12, 18, 0, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Parities, Dcf77TimegramWrongDecode, ::testing::ValuesIn(wrong_decodes),
                         [](const auto &info) { return dcf77test::case_name(info.param.name); });

// In the hour that October repeats, 02:00-02:59 happens twice: the zone
// bits say which.
TEST_F(Dcf77Timegram, ColdStartInTheRepeatedHourDecodesUTC)
{
    for (time_t t : {utc(2026, 10, 25, 0, 20, 3), utc(2026, 10, 25, 1, 20, 3)}) {
        ip_ = defaults;
        seen_.clear();
        start(t, 0);
        ASSERT_TRUE(run_until(DCF_LOCK, 300)) << t;
        EXPECT_EQ(ip_.delta, 0) << (t == utc(2026, 10, 25, 0, 20, 3) ? "summer time" : "standard time");
    }
}

TEST_F(Dcf77Timegram, ExpectedTimegramOfAMinute)
{
    for (time_t t : {utc(2026, 12, 18, 11, 33, 0), utc(2026, 7, 1, 21, 59, 30), utc(2004, 2, 28, 23, 59, 59)}) {
        dcf77_synth(&ip_, t);
        minute_bits want = encode(announced(t));
        want[15] = want[16] = want[19] = 0;  // not predicted
        for (int k = 15; k < DCF77_SLOTS; k++)
            EXPECT_EQ(ip_.synth[k], want[k]) << t << " position " << k;
    }
    ip_.preamble[4] = 1;
    dcf77_synth(&ip_, utc(2026, 12, 18, 11, 33, 0));
    EXPECT_EQ(ip_.synth[4], 1);
    EXPECT_EQ(ip_.synth[3], 0);
}

// Bit 19 set in the seconds [from, to) (UTC) of a clean signal; the
// decoder locks from `start` on, the word it gave the daemon at `check`.
struct announcement_case {
    const char *name;
    time_t from, to, start, check;
    int leap;    // the source's word, or harness::LEAP_UNHEARD
    time_t end;  // its end where it announces one
};

const time_t END_2016 = utc(2017, 1, 1, 0, 0, 0);
const time_t NOON = utc(2016, 12, 31, 12, 0, 0);

const announcement_case announcement_cases[] = {
    {"the hour before the end of 2016", END_2016 - 3600, END_2016, END_2016 - 1800, END_2016 - 30, 1, END_2016},
    {"withdrawn before the hour ends", END_2016 - 3600, END_2016 - 300, END_2016 - 1800, END_2016 - 30, 0, 0},
    {"one minute with the bit", END_2016 - 600, END_2016 - 540, END_2016 - 1800, END_2016 - 530, 0, 0},
    {"an hour that ends no month", NOON - 3600, NOON, NOON - 1800, NOON - 30, harness::LEAP_UNHEARD, 0},
};

void PrintTo(const announcement_case &c, std::ostream *os) { *os << c.name; }

class Dcf77TimegramAnnouncement : public Dcf77Timegram, public ::testing::WithParamInterface<announcement_case> {};

TEST_P(Dcf77TimegramAnnouncement, TellsTheDaemon)
{
    const announcement_case &c = GetParam();
    ip_.sid = SourceAdd("dcf77_0");
    ASSERT_NE(ip_.sid, nullptr);
    start(c.start, 7);
    while (t_ < c.check) {
        const bool set = t_ % 60 == 19 && t_ >= c.from && t_ < c.to;
        second(set ? 1 : sent_bit(t_));
    }
    ASSERT_EQ(ip_.state, DCF_LOCK);
    time_t end = 0;
    EXPECT_EQ(harness::leap_word(ip_.sid, &end), c.leap);
    if (c.leap == 1) {
        EXPECT_EQ(end, c.end);
    }
}

INSTANTIATE_TEST_SUITE_P(Bit19, Dcf77TimegramAnnouncement, ::testing::ValuesIn(announcement_cases),
                         [](const auto &info) { return dcf77test::case_name(info.param.name); });

// With a large disproof every alignment carries a long reason; the
// elimination list of one second is cut, never overrun.
TEST_F(Dcf77Timegram, EliminationListIsBounded)
{
    start(utc(2026, 12, 18, 12, 0, 0), 0);
    ip_.disproof = 15;
    for (int &p : ip_.preamble)
        p = -1;
    for (int &b : ip_.shiftreg)
        b = 1;
    ip_.lasti = 0;
    capture();
    dcf77_search(&ip_, 0, 1);
    std::string log = captured();
    size_t at = log.find("   0: p0 p1 p2");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.size(), DCF77_TEXT - 1);
    EXPECT_EQ(line.substr(line.size() - 4), " ...");
    EXPECT_NE(log.find(" No cigar, try again\n"), std::string::npos);
}

// The pulse train lives in one buffer: tracking with its log off leaves a
// train built by someone else as it was.
TEST_F(Dcf77Timegram, TrackingBuildsNoPulseTrainUnlogged)
{
    start(utc(2026, 12, 18, 12, 0, 17), 0);
    ASSERT_TRUE(run_until(DCF_SYNC, 300));
    int r[DCF77_SLOTS] = {};
    r[0] = 1;
    const char *train = dcf77_pulsetrain(r, 0);
    const std::string before = train;
    ASSERT_EQ(l_msg->flags & LOG_F_ENABLE, 0u);
    for (int i = 0; i < 3; i++)
        second();
    EXPECT_EQ(ip_.state, DCF_SYNC);
    EXPECT_EQ(std::string(train), before);
}

TEST_F(Dcf77Timegram, PulseTrainStartsAtTimegramSecondZero)
{
    int r[DCF77_SLOTS] = {};
    r[10] = 1;
    r[11] = -1;
    std::string train = dcf77_pulsetrain(r, 10);
    EXPECT_EQ(train.size(), 60u);
    EXPECT_EQ(train.substr(0, 3), "+-_");
    EXPECT_EQ(std::string(dcf77_pulsetrain(r, 11)).back(), '+');
}

} // namespace
