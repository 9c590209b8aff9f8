// The "dcf77" command as an operator types it: instances, the pps, tweak
// and hist sub-commands with their exact listings, and the module's
// initialisation.
#include <gtest/gtest.h>

#include <err.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../../main/internal.h"
#include "command_words.h"
#include "dcf77_minutes.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"

namespace {

using namespace dcf77mod;

// Compared as one string, so a change of row order, spacing or decimals fails the test. Two rows
// show how stored values are turned into text: squelch is kept as a fraction and printed times
// 100, so the default reads 33 while a stored 33 reads 3300, and each preamble position that
// expects nothing prints as X, fifteen in a row.
const char DEFAULT_LISTING[] =
    "propagation_delay:   0 seconds\n"
    "max_gap:             10 seconds\n"
    "max_jitter:          0.020 seconds\n"
    "low_zero:            0.070 seconds\n"
    "high_zero:           0.140 seconds\n"
    "ts_zero:             T+0.145 seconds\n"
    "low_one:             0.165 seconds\n"
    "high_one:            0.250 seconds\n"
    "ts_one:              T+0.255 seconds\n"
    "disproof:            2 claims\n"
    "timeout:             600 seconds\n"
    "squelch:             33 % noise\n"
    "lockbits:            20 bits\n"
    "untrack:             2 bits\n"
    "delay:               0.048000 seconds\n"
    "preamble:            XXXXXXXXXXXXXXX\n";

const char TWEAK_USAGE[] =
    "dcf77 $instance tweak [preamble $string] [max_jitter $n] [low_zero $n] [high_zero $n] "
    "[low_one $n] [high_one $n] [disproof $n] [timeout $n] [squelch $n] [ts_zero $n] [ts_one $n] "
    "[lockbits $n] [untrack $n] [delay $n]\n";

// Gives each test its own event context and a newly registered module. When several tests share a
// process, teardown has to undo the registration: a dcf77_init() on top of an earlier one returns
// a null pointer, and the ASSERT_STREQ in SetUp would stop the test there.
class Dcf77Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the keyword table and the log channels are set up first, because the
        // next line writes through Lerror and dcf77_init() enters its keyword into the table.
        init_config(evContext{});
        init_log(evContext{});
        Lerror->flags = 0;  // polls of unconfigured pulse inputs
        // Put in place before the context exists, so real-time reads through the fake platform get
        // the harness clock from evCreate() on.
        harness::fake_platform().clock_gettime_real = harness::machine_clock;
        ASSERT_EQ(evCreate(&ctx), 0);
        ASSERT_STREQ(dcf77_init(ctx), HORLO_MAGIC);
    }

    void TearDown() override
    {
        // Runs while ctx is still valid, since it takes the context that the next line destroys.
        fini_subsystems(ctx);
        evDestroy(ctx);
    }

    // Runs one command line; returns its output, `rc` its result.
    std::string cmd(const std::string &line, int *rc = nullptr)
    {
        harness::MemoryStream out;
        harness::CommandWords w(line);
        // The words and the stream are locals that live until cmd() returns, so both outlast the
        // call. The text is fetched only afterwards, when the command has finished writing.
        int r = ConfigCall(nullptr, ctx, out.f, nullptr, w.tok(), 0);
        if (rc)
            *rc = r;
        return out.text();
    }

    evContext ctx;
};

TEST_F(Dcf77Commands, ANewInstanceHasTheDefaultsAndAskingCreatesNone)
{
    // A third argument of 0 only looks the unit up and yields null when there is none; 1, used at
    // the end of this test, may create it.
    EXPECT_EQ(dcf77_instance(ctx, 3, 0), nullptr);
    EXPECT_EQ(cmd("show dcf77 3 tweak"), "dcf77 3: no such instance\n");
    EXPECT_EQ(cmd("help dcf77 3"), "hist                 Pulse Histograms\n"
                                "tweak                Tweak parameters\n"
                                "pps                  PPS-API configuration\n");
    EXPECT_EQ(dcf77_instance(ctx, 3, 0), nullptr);
    // Creates the unit as a side effect and prints nothing, which is why the other tests use this
    // command to get an instance to work on.
    EXPECT_EQ(cmd("dcf77 3 hist zero"), "");
    EXPECT_EQ(cmd("show dcf77 3 tweak"), DEFAULT_LISTING);
    struct dcf77 *ip = dcf77_instance(ctx, 3, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->state, DCF_SEARCH);
    // The default ts_zero of 0.145 s and ts_one of 0.255 s, converted to nanoseconds for the
    // timer's use.
    EXPECT_EQ(ip->sample_zero.tv_nsec, 145000000);
    EXPECT_EQ(ip->sample_one.tv_nsec, 255000000);
    EXPECT_EQ(ip->target, -1);
    // -1 stands for no bit received yet; 0 would be a real slot number.
    EXPECT_EQ(ip->lasti, -1);
    EXPECT_EQ(ip->ts[2].fmt, static_cast<uint32_t>(TS_TIMESPEC));
    EXPECT_STREQ(getenv("TZ"), "Europe/Berlin");
    // The source of the instance.
    ASSERT_NE(ip->sid, nullptr);
    EXPECT_STREQ(ip->sid->name, "dcf77_3");
    // Four bytes, so the terminating NUL after the three letters is compared too.
    EXPECT_EQ(memcmp(ip->sid->refid, "DCF", 4), 0);
    EXPECT_EQ(ip->sid->update_rate, 1);
    EXPECT_EQ(ip->sid->los_timeout, 15);
    EXPECT_EQ(ip->sid->votes, 1.0);
    ASSERT_NE(ip->pps, nullptr);
    EXPECT_EQ(ip->pps->flanks, 2);
    // Found again, not created twice.
    EXPECT_EQ(cmd("dcf77 3 hist zero"), "");
    EXPECT_EQ(dcf77_instance(ctx, 3, 1), ip);
}

TEST_F(Dcf77Commands, UnitNumbers)
{
    int rc = 0;
    EXPECT_EQ(cmd("dcf77", &rc), "Specify DCF77 unit number\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(cmd("dcf77 4x tweak", &rc), "DCF77 unit number not numeric\n");
    EXPECT_EQ(rc, -1);
    // The digit before the stray letter must not be taken for unit 4.
    EXPECT_EQ(dcf77_instance(ctx, 4, 0), nullptr);
    // The prefix picks the base as in C: 0x10 is 16 and 010 is 8. The source name is built from
    // the value and not from the typed word, hence dcf77_8 below.
    EXPECT_EQ(cmd("dcf77 0x10 hist zero"), "");
    EXPECT_NE(dcf77_instance(ctx, 16, 0), nullptr) << "hexadecimal";
    EXPECT_EQ(cmd("dcf77 010 hist zero"), "");
    EXPECT_NE(dcf77_instance(ctx, 8, 0), nullptr) << "octal";
    EXPECT_STREQ(dcf77_instance(ctx, 8, 0)->sid->name, "dcf77_8");
}

// Numbers that strtoul would turn into another one (the largest) name no
// instance: they are refused like letters, and nothing is created.
TEST_F(Dcf77Commands, UnitNumbersOutOfRange)
{
    // strtoul accepts a minus sign and wraps the result, so -1 would become the largest number and
    // -0 would become 0. The other two exceed 64 bits and would be clamped to the largest number.
    for (const char *bad : {"-1", "-0", "18446744073709551616", "0x1ffffffffffffffff"}) {
        int rc = -2;
        EXPECT_EQ(cmd(std::string("dcf77 ") + bad + " hist zero", &rc), "DCF77 unit number not numeric\n") << bad;
        EXPECT_EQ(rc, -1) << bad;
    }
    // Has to come before the next command, which does create an instance.
    EXPECT_TRUE(TAILQ_EMPTY(&dcf77_head));
    // strtoul returns this same value for an overflow, so the return value alone cannot tell the
    // valid number from the refused ones.
    EXPECT_EQ(cmd("dcf77 18446744073709551615 hist zero"), "") << "the largest number itself is one";
    EXPECT_NE(dcf77_instance(ctx, 18446744073709551615UL, 0), nullptr);
}

TEST_F(Dcf77Commands, NoDcf77RemovesNothing)
{
    EXPECT_EQ(cmd("no dcf77 20"), "");
    EXPECT_EQ(dcf77_instance(ctx, 20, 0), nullptr) << "the no form creates nothing";
    cmd("dcf77 21 hist zero");
    struct dcf77 *ip = dcf77_instance(ctx, 21, 0);
    // The prefix is refused as a whole: the instance stays the same object and the tweak behind it
    // is not carried out.
    EXPECT_EQ(cmd("no dcf77 21 tweak delay 1"), "XXX: no dcf77\n");
    EXPECT_EQ(dcf77_instance(ctx, 21, 0), ip);
    EXPECT_EQ(ip->delay, 0.048) << "no sub-command ran";
}

TEST_F(Dcf77Commands, TweakOneParameterPerCommand)
{
    int rc = 0;
    EXPECT_EQ(cmd("dcf77 30 tweak"), TWEAK_USAGE);
    EXPECT_EQ(cmd("help dcf77 30 tweak squelch 1"), TWEAK_USAGE);
    EXPECT_EQ(cmd("dcf77 30 tweak squelch", &rc), "Specify value for parameter\n");
    EXPECT_EQ(rc, -1);
    // The help form creates nothing, but the incomplete tweak commands above did create the unit,
    // so the pointer is valid here.
    struct dcf77 *ip = dcf77_instance(ctx, 30, 0);
    EXPECT_EQ(cmd("dcf77 30 tweak squelch 33"), "");
    EXPECT_EQ(ip->squelch, 33) << "stored raw, not as a percentage";
    EXPECT_EQ(cmd("dcf77 30 tweak max_gap 3 low_zero 0.05"), "");
    EXPECT_EQ(ip->max_gap, 3);
    EXPECT_EQ(ip->low_zero, 0.07) << "further words are ignored";
    EXPECT_EQ(cmd("dcf77 30 tweak propagation_delay 0.004"), "");
    EXPECT_EQ(cmd("dcf77 30 tweak lockbits 30"), "");
    EXPECT_EQ(cmd("dcf77 30 tweak ts_one 0.3"), "");
    EXPECT_EQ(ip->sample_one.tv_nsec, 300000000);
    EXPECT_EQ(cmd("dcf77 30 tweak ts_zero 0.2"), "");
    EXPECT_EQ(ip->sample_zero.tv_nsec, 200000000);
    std::string listing = cmd("show dcf77 30 tweak");
    EXPECT_NE(listing.find("squelch:             3300 % noise\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("max_gap:             3 seconds\n"), std::string::npos);
    EXPECT_NE(listing.find("ts_zero:             T+0.200 seconds\n"), std::string::npos);
    EXPECT_NE(listing.find("lockbits:            30 bits\n"), std::string::npos);
    EXPECT_NE(listing.find("propagation_delay:   0 seconds\n"), std::string::npos);

    // Each word fails in its own way: a negative value, no number, digits followed by an
    // unfinished exponent or hex prefix, the words strtod accepts as not finite, and a number too
    // large for a double. The timeout must still be 600 after the last of them.
    for (const char *bad : {"-1", "abc", "1e", "0x", "nan", "inf", "1e999"}) {
        EXPECT_EQ(cmd(std::string("dcf77 30 tweak timeout ") + bad, &rc), "Invalid numerical argument\n") << bad;
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(ip->timeout, 600);
    EXPECT_EQ(cmd("dcf77 30 tweak wobble 1", &rc), "Unknown parameter\n");
    EXPECT_EQ(rc, -1);
}

// A delay change restarts the decoder: the phase it was found with is gone.
TEST_F(Dcf77Commands, TweakDelayRestarts)
{
    cmd("dcf77 31 hist zero");
    struct dcf77 *ip = dcf77_instance(ctx, 31, 0);
    // Plants the state of a decoder that has already received bits and narrowed its alignments, so
    // that the restart has something to wipe out.
    ip->lasti = 12;
    ip->possible = 1;
    EXPECT_EQ(cmd("dcf77 31 tweak delay 0.01"), "");
    EXPECT_EQ(ip->delay, 0.01);
    EXPECT_EQ(ip->lasti, -1);
    EXPECT_EQ(ip->possible, ALL_ALIGNMENTS);
}

// Sampling instants that would leave the timer no valid schedule (and end
// the daemon at its next re-arming) are refused, with the bound they hit;
// the two instants given in one command move together.
TEST_F(Dcf77Commands, TweakKeepsTheSamplingScheduleValid)
{
    cmd("dcf77 32 hist zero");
    struct dcf77 *ip = dcf77_instance(ctx, 32, 0);
    // The rows run in order on one instance, so each starts from what the last accepted row left.
    // The refused rows must leave 0.145 and 0.255 untouched, even when their first value was good.
    // Going from 0.3/0.4 to 0.1/0.2 with ts_one named first works only because the pair is judged
    // together: 0.2 alone would fall below 0.3. The last row changes ts_zero and keeps 0.2.
    const struct {
        const char *words;
        const char *refusal;  // nullptr: accepted
        double zero, one;     // the instants after the command
    } rows[] = {
        {"ts_zero 0.3", "ts_one must not come before ts_zero: ts_zero 0.3 is above its bound ts_one 0.255 "
                        "(set both at once: tweak ts_zero $n ts_one $n)\n", 0.145, 0.255},
        {"ts_one 0.1", "ts_one must not come before ts_zero: ts_one 0.1 is below its bound ts_zero 0.145 "
                       "(set both at once: tweak ts_zero $n ts_one $n)\n", 0.145, 0.255},
        {"ts_one 1.5", "Sampling instant must lie within the second: ts_one 1.5 is not below 1 s\n", 0.145, 0.255},
        {"ts_one 1e300", "Sampling instant must lie within the second: ts_one 1e+300 is not below 1 s\n", 0.145,
         0.255},
        {"ts_zero 0.3 ts_one 0.2", "ts_one must not come before ts_zero: ts_one 0.2 is below ts_zero 0.3\n", 0.145,
         0.255},
        {"ts_zero 0.3 ts_one 1", "Sampling instant must lie within the second: ts_one 1 is not below 1 s\n", 0.145,
         0.255},
        {"ts_zero 0.3 ts_one x", "Invalid numerical argument\n", 0.145, 0.255},
        {"ts_zero 0.3 ts_one", "Specify value for parameter\n", 0.145, 0.255},
        {"ts_zero 0.3 ts_one 0.4", nullptr, 0.3, 0.4},
        {"ts_one 0.2 ts_zero 0.1", nullptr, 0.1, 0.2},
        {"ts_zero 0.15 max_gap 99", nullptr, 0.15, 0.2},  // a further parameter is ignored
    };
    for (const auto &r : rows) {
        int rc = 0;
        EXPECT_EQ(cmd(std::string("dcf77 32 tweak ") + r.words, &rc), r.refusal ? r.refusal : "") << r.words;
        EXPECT_EQ(rc, r.refusal ? -1 : 0) << r.words;
        EXPECT_EQ(ip->ts_zero, r.zero) << r.words;
        EXPECT_EQ(ip->ts_one, r.one) << r.words;
        // Rounded, not truncated: a decimal such as 0.145 has no exact binary form, and its
        // product with 1e9 may fall just short of the whole nanosecond.
        EXPECT_EQ(ip->sample_zero.tv_nsec, std::lround(r.zero * 1e9)) << r.words;
        EXPECT_EQ(ip->sample_one.tv_nsec, std::lround(r.one * 1e9)) << r.words;
    }
    // The last row's max_gap 99 was dropped without an error.
    EXPECT_EQ(ip->max_gap, 10.0);
}

TEST_F(Dcf77Commands, TweakPreamble)
{
    cmd("dcf77 33 hist zero");
    struct dcf77 *ip = dcf77_instance(ctx, 33, 0);
    // Set to 1 beforehand, so that a bad character that wrote 0 or -1 here would show. The z still
    // uses up its position: the 1 behind it lands in position 3, not 2.
    ip->preamble[2] = 1;
    EXPECT_EQ(cmd("dcf77 33 tweak preamble 01z1"), "Unknown character in preamble ignored\n");
    EXPECT_EQ(ip->preamble[0], -1);
    EXPECT_EQ(ip->preamble[1], 1);
    EXPECT_EQ(ip->preamble[2], 1) << "left as it was";
    EXPECT_EQ(ip->preamble[3], 1);
    // Either case of x clears a position. The word has 19 characters for 15 positions, so the four
    // ones at its end are dropped without a message.
    EXPECT_EQ(cmd("dcf77 33 tweak preamble xXx0000000000001111"), "");
    std::string listing = cmd("show dcf77 33 tweak");
    EXPECT_NE(listing.find("preamble:            XXX000000000000\n"), std::string::npos) << listing;
}

TEST_F(Dcf77Commands, PpsSubCommand)
{
    const char usage[] = "dcf77 $instance pps {pps_params}\n";
    EXPECT_EQ(cmd("dcf77 40 pps"), usage);
    EXPECT_EQ(cmd("show dcf77 40 pps"), usage);
    EXPECT_EQ(cmd("help dcf77 40 pps device /dev/x"), usage);
    std::string shown = cmd("show dcf77 40 pps device");
    EXPECT_NE(shown.find("flanks:              2\n"), std::string::npos) << shown;
    int rc = 0;
    EXPECT_EQ(cmd("dcf77 40 pps bogus", &rc), "unrecognized: \"bogus\"\n");
    EXPECT_EQ(rc, -1);
}

TEST_F(Dcf77Commands, HistogramsOfADefaultInstance)
{
    cmd("dcf77 50 hist zero");
    struct dcf77 *ip = dcf77_instance(ctx, 50, 0);
    // Width bins are 5 ms apart, so bin 20 is 0.100 s and bin 70, the last, is 0.350 s. Gap bins
    // count whole seconds.
    ip->dwhist[20] = 7;
    ip->dwhist[70] = 3;
    ip->dthist[1] = 59;
    ip->dthist[2] = 1;
    ip->dthist[60] = 5;  // overflow bin, not shown
    std::string dw = cmd("dcf77 50 hist dw");
    const char head[] =
        "dW [s] histogram\n"
        "| too short    | zero bit     | in between   | one bit      | too long     |\n"
        "|0.000        0|0.070        0|0.140        0|0.165        0|0.250        0|\n";
    EXPECT_EQ(dw.substr(0, sizeof head - 1), head);
    // Row 6 adds 0.030 s to the lower bound of each column: 0.070 gives 0.100, which is bin 20
    // with its 7. The middle column is blank because 0.140 to 0.165 fills only five rows.
    EXPECT_NE(dw.find("|0.030        0|0.100        7|              |0.195        0|0.280        0|\n"),
              std::string::npos)
        << dw;
    // The last row shows bin 70; the blank row after it ends the table.
    const char tail[] =
        "|              |              |              |              |0.350        3|\n"
        "|              |              |              |              |              |\n\n";
    EXPECT_EQ(dw.substr(dw.size() - (sizeof tail - 1)), tail);
    // Title and headings, 22 rows, and the empty line at the end. The longest column, from 0.250
    // to 0.350, has 21 bins, and the blank row makes 22.
    EXPECT_EQ(std::count(dw.begin(), dw.end(), '\n'), 2 + 22 + 1);

    std::string dt = cmd("dcf77 50 hist dt");
    // 17 characters of title line and 67 of the first row, newlines included. The 60 shown seconds
    // stand in five columns of twelve.
    EXPECT_EQ(dt.substr(0, 17 + 67), "dT [s] histogram\n| 0         0|12         0|24         0|36         0|48         0|\n");
    EXPECT_NE(dt.find("| 1        59|13         0|"), std::string::npos) << dt;
    EXPECT_NE(dt.find("|11         0|23         0|35         0|47         0|59         0|\n\n"), std::string::npos);
    EXPECT_EQ(dt.find("60 "), std::string::npos);

    EXPECT_EQ(cmd("dcf77 50 hist"), dw + dt);
    EXPECT_EQ(cmd("show dcf77 50 hist"), dw + dt);
    EXPECT_EQ(cmd("dcf77 50 hist other"), "");
    EXPECT_EQ(cmd("show dcf77 50 hist zero"), "");
    EXPECT_EQ(cmd("help dcf77 50 hist zero"), "");
    EXPECT_EQ(ip->dwhist[20], 7u) << "show and help forms clear nothing";
    EXPECT_EQ(cmd("dcf77 50 hist zero"), "");
    EXPECT_EQ(ip->dwhist[20], 0u);
    // Clearing reaches the overflow bin too, although no listing shows it.
    EXPECT_EQ(ip->dthist[60], 0u);
}

// Bounds beyond the 71 bins: only bins that exist are printed.
TEST_F(Dcf77Commands, WidthHistogramWithBoundsBeyondTheBins)
{
    // high_one goes up first, so low_one stays below it after each command. At 5 ms a bin, 2 s
    // would be bin 400.
    cmd("dcf77 51 tweak high_one 5");
    cmd("dcf77 51 tweak low_one 2");
    std::string dw = cmd("dcf77 51 hist dw");
    // The in-between column now runs from 0.140 towards 2 s and is cut at bin 70, while the two
    // columns that start at 2 s and 5 s stay blank. Bin 71 would print as 0.355.
    EXPECT_NE(dw.find("|0.350        0|              |              |\n"), std::string::npos) << dw;
    EXPECT_EQ(dw.find("|0.355"), std::string::npos);
    EXPECT_EQ(dw.find("|0.400"), std::string::npos);
}

// The keyword listings name the command and its sub-commands, the latest
// registered first.
TEST_F(Dcf77Commands, HelpListsTheSubCommands)
{
    EXPECT_EQ(cmd("help dcf77 70"),
              "hist                 Pulse Histograms\n"
              "tweak                Tweak parameters\n"
              "pps                  PPS-API configuration\n");
    // The newline in front lets the search demand a line start even if the keyword is on the first
    // line.
    const std::string all = "\n" + cmd("help");
    EXPECT_NE(all.find("\ndcf77                refclock: DCF77 pulses\n"), std::string::npos) << all;
}

TEST_F(Dcf77Commands, SecondInitialisationRegistersNothing)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(dcf77_init(ctx), nullptr);
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("dcf77 module already loaded\n"), std::string::npos) << warning;
    // One "dcf77" keyword in the global table.
    int n = 0;
    // Adds one for each matching keyword; the single entry expected is the one SetUp registered.
    for (const struct config *c = gcfl->head; c; c = c->next)
        n += strcmp(c->keyword, "dcf77") == 0;
    EXPECT_EQ(n, 1);
}

TEST_F(Dcf77Commands, InstanceAfterAClockStepRestartsOnce)
{
    int saved = clock_step;
    // Changed before the instance exists. A new instance starts with its own count at 0 and does
    // not copy the global one, so its first timer call sees a difference, restarts and takes over
    // the 3.
    clock_step = 3;
    cmd("dcf77 60 hist zero");
    struct dcf77 *ip = dcf77_instance(ctx, 60, 0);
    EXPECT_EQ(ip->clock_step, 0);
    ip->lasti = 5;
    dcf77_timer(ctx, ip, evNowTime(), evConsTime(1, 0));
    EXPECT_EQ(ip->clock_step, 3);
    EXPECT_EQ(ip->lasti, -1) << "restarted";
    // The counter is global to the process, so it is put back for the tests that follow.
    clock_step = saved;
}

} // namespace
