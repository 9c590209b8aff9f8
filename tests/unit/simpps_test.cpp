// Simulated PPS devices on a manually advanced simulated clock, seen through
// the platform calls and through PpsConfig/PpsPickup.
#include <gtest/gtest.h>

#include "horlo.h"
#include "platform.h"
#include "simclock.h"
#include "simplatform.h"
#include "simpps.h"
#include "memstream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// True time at the start of each test. Simulated pulses come on the whole seconds after it, the
// first at START + 1.
constexpr time_t START = 1700000000;

// Runs each test on a clock that moves only when the test advances it. The system clock is 3 s
// ahead, so a stamp in system time differs plainly from true time: the pulse at START + 1 is
// stamped START + 4. The fixture owns pp_ and frees it with its name.
class SimPps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without this a time base set by another test would go on moving the clock.
        simclock_set_timebase(nullptr);
        struct simclock_config cfg{};
        cfg.start = {START, 0};
        cfg.offset = 3.0;  // the system clock is 3 s ahead
        simclock_init(&cfg);
        // Forgets devices registered earlier; a name that is still taken is refused with EEXIST.
        simpps_reset();
        platform_use(&sim_platform);
        // The pid and the test's name keep tests that run in parallel out of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("simpps_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override
    {
        // pp_ stays null in tests that use the simpps calls directly, and fd is -1 after a failed
        // configuration, when there is no handle to destroy. The handle goes before the descriptor
        // it was made on.
        if (pp_) {
            if (pp_->fd >= 0) {
                platform->pps_destroy(pp_->handle);
                platform->pps_close(pp_->fd);
            }
            free(pp_->name);
            free(pp_);
        }
        simpps_reset();
        std::filesystem::remove_all(dir_);
    }

    // Creates the record and configures it; returns PpsConfig's output.
    std::string configure(int flanks, const std::string &words)
    {
        EXPECT_EQ(PpsCreate(&pp_, flanks), 0);
        // strtok writes into its input, so it works on a copy. The tokens point into that copy and
        // are good only until configure returns.
        std::string text = words;
        std::vector<char *> tok;
        for (char *w = strtok(text.data(), " "); w; w = strtok(nullptr, " "))
            tok.push_back(w);
        // The word list has no count; a null pointer ends it.
        tok.push_back(nullptr);
        harness::MemoryStream out;
        result_ = PpsConfig(evContext{}, out.f, &pp_, tok.data(), 0);
        return out.text();
    }

    // Seconds past START of a pickup timestamp.
    static double since_start(struct ts *t)
    {
        // A zeroed stamp in the same format as the pickups, so that TsDiff gives the plain
        // distance in seconds.
        struct ts start{};
        start.fmt = TS_TIMESPEC;
        start.ts.ts.sec = START;
        return TsDiff(t, &start);
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ / name;
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before the path is handed out.
        std::ofstream(path) << text;
        return path;
    }

    struct ppsdev *pp_ = nullptr;
    int result_ = 0;
    std::filesystem::path dir_;
};

TEST_F(SimPps, OnePpsStampsShowTheClockOffset)
{
    // After the path come the pulse width in seconds, the jitter in seconds, the share of pulses
    // dropped and the seed.
    ASSERT_EQ(simpps_add_pulse("/sim/pps0", 0.1, 0, 0, 1), 0);
    ASSERT_EQ(configure(1, "device /sim/pps0"), "");
    ASSERT_EQ(result_, 0);
    struct ts t[1];
    simclock_advance(0.5);
    EXPECT_EQ(PpsPickup(&pp_, t, 1), 0) << "no second has passed yet";
    simclock_advance(1.0);
    ASSERT_EQ(PpsPickup(&pp_, t, 1), 1);
    EXPECT_EQ(t[0].fmt, (uint32_t)TS_TIMESPEC);
    // The pulse came at true START + 1, when the system clock read 3 s more.
    EXPECT_EQ(t[0].ts.ts.sec, START + 1 + 3);
    EXPECT_EQ(t[0].ts.ts.nsec, 0);
    // A pulse is handed out once; the next pickup waits for a new one.
    EXPECT_EQ(PpsPickup(&pp_, t, 1), 0);
    simclock_advance(1.0);
    ASSERT_EQ(PpsPickup(&pp_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.sec, START + 2 + 3);
}

TEST_F(SimPps, StampsFollowAStepOfTheClock)
{
    ASSERT_EQ(simpps_add_pulse("/sim/pps0", 0.1, 0, 0, 1), 0);
    ASSERT_EQ(configure(1, "device /sim/pps0"), "");
    // Setting the system clock to true time takes away its 3 s lead, so the next pulse is stamped
    // START + 1 and not START + 4.
    struct timespec right = {START, 0};  // the true time now
    ASSERT_EQ(plat_clock_settime(&right), 0);
    simclock_advance(1.0);
    struct ts t[1];
    ASSERT_EQ(PpsPickup(&pp_, t, 1), 1);
    EXPECT_NEAR(since_start(t), 1.0, 1e-8);
}

// Pulses of alternating width, like zero and one bits of a time code.
int bits(void *priv, struct timespec *a, struct timespec *c)
{
    int *n = static_cast<int *>(priv);
    // Returning -1 ends the feed, here after four pulses.
    if (*n >= 4)
        return -1;
    // Counting before use puts the first pulse at START + 1 with a width of 0.1 s; the second, at
    // START + 2, is 0.2 s wide.
    ++*n;
    *a = {START + *n, 0};
    *c = {START + *n, *n % 2 ? 100000000 : 200000000};
    return 0;
}

TEST_F(SimPps, TwoFlanksGiveThePulseWidth)
{
    int n = 0;
    ASSERT_EQ(simpps_add_generator("/sim/dcf", bits, &n, PPS_CAPTUREASSERT | PPS_CAPTURECLEAR), 0);
    ASSERT_EQ(configure(2, "device /sim/dcf"), "");
    struct ts t[2];
    // The first pulse lasts from 1.0 to 1.1. At 1.05 only its assert flank has passed, and a
    // pickup of two flanks needs both.
    simclock_advance(1.05);
    EXPECT_EQ(PpsPickup(&pp_, t, 2), 0) << "the pulse has not ended";
    simclock_advance(0.1);
    ASSERT_EQ(PpsPickup(&pp_, t, 2), 2);
    EXPECT_NEAR(TsDiff(&t[1], &t[0]), 0.1, 1e-8);
    EXPECT_NEAR(since_start(&t[0]), 1 + 3.0, 1e-8);
    simclock_advance(1.1);
    ASSERT_EQ(PpsPickup(&pp_, t, 2), 2);
    EXPECT_NEAR(TsDiff(&t[1], &t[0]), 0.2, 1e-8);
    // The feed ends after four pulses; the device then stays quiet.
    simclock_advance(10.0);
    // Pulses three and four have both gone by, but the device keeps only the latest flanks, so one
    // pickup gives the fourth and the next gives nothing.
    ASSERT_EQ(PpsPickup(&pp_, t, 2), 2);
    EXPECT_NEAR(since_start(&t[0]), 4 + 3.0, 1e-8);
    EXPECT_EQ(PpsPickup(&pp_, t, 2), 0);
}

TEST_F(SimPps, SequenceNumbersCountEveryFlank)
{
    ASSERT_EQ(simpps_add_pulse("/sim/pps0", 0.2, 0, 0, 1), 0);
    int fd = simpps_open("/sim/pps0", O_RDONLY);
    ASSERT_GE(fd, 0);
    pps_handle_t h;
    ASSERT_EQ(simpps_create(fd, &h), 0);
    pps_info_t info;
    // A zero timeout makes the fetch return at once with the present state instead of waiting for
    // a flank.
    const struct timespec zero = {0, 0};
    ASSERT_EQ(simpps_fetch(h, PPS_TSFMT_TSPEC, &info, &zero), 0);
    EXPECT_EQ(info.assert_sequence, 0u);
    // True time 5.1: five pulses have begun, and the fifth ends only at 5.2. The last clear flank
    // is therefore the one at 4.2.
    simclock_advance(5.1);
    ASSERT_EQ(simpps_fetch(h, PPS_TSFMT_TSPEC, &info, &zero), 0);
    EXPECT_EQ(info.assert_sequence, 5u);
    EXPECT_EQ(info.clear_sequence, 4u) << "the fifth pulse has not ended";
    EXPECT_EQ(info.assert_timestamp.tv_sec, START + 5 + 3);
    EXPECT_EQ(info.clear_timestamp.tv_nsec, 200000000);

    // Capturing only the assert flank: clear edges are no longer counted.
    pps_params_t p;
    ASSERT_EQ(simpps_getparams(h, &p), 0);
    p.mode = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
    ASSERT_EQ(simpps_setparams(h, &p), 0);
    // True time 7.1: the asserts at 6 and 7 are counted, the clear flanks at 5.2 and 6.2 are not.
    simclock_advance(2.0);
    ASSERT_EQ(simpps_fetch(h, PPS_TSFMT_TSPEC, &info, &zero), 0);
    EXPECT_EQ(info.assert_sequence, 7u);
    EXPECT_EQ(info.clear_sequence, 4u) << "the fifth pulse ended after the change";
    // A value that is no known timestamp format must be refused.
    EXPECT_EQ(simpps_fetch(h, PPS_TSFMT_TSPEC + 1, &info, &zero), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(simpps_destroy(h), 0);
    EXPECT_EQ(simpps_close(fd), 0);
}

TEST_F(SimPps, DroppedPulsesAreSkipped)
{
    ASSERT_EQ(simpps_add_pulse("/sim/pps0", 0.1, 0, 0.3, 42), 0);
    ASSERT_EQ(configure(1, "device /sim/pps0"), "");
    struct ts t[1];
    int seen = 0, gaps = 0;
    double last = 0;
    for (int i = 0; i < 60; i++) {
        // Each step lands exactly on a pulse, which already counts as passed at that instant.
        simclock_advance(1.0);
        int r = PpsPickup(&pp_, t, 1);
        ASSERT_GE(r, 0);
        if (r == 0)
            continue;
        // Takes the system clock's lead off again, which leaves a whole number of true seconds.
        double s = since_start(t) - 3.0;
        EXPECT_NEAR(s, std::round(s), 1e-8);
        // Neighbouring pulses are 1 s apart, so a larger distance means that at least one between
        // them was dropped.
        if (seen > 0 && s - last > 1.5)
            gaps++;
        last = s;
        seen++;
    }
    // With 0.3 dropped, about 42 of the 60 pulses should be seen. The bounds are wide around that,
    // and the fixed seed gives the same pulses on each run.
    EXPECT_GT(gaps, 5);
    EXPECT_GT(seen, 25);
    EXPECT_LT(seen, 55);
    EXPECT_EQ(pp_->event.assert_sequence, (pps_seq_t)seen) << "sequence counts pulses, not seconds";
}

TEST_F(SimPps, DeadOutputStaysQuiet)
{
    // A drop share of 1.0 loses every pulse, yet the device can still be opened and configured.
    ASSERT_EQ(simpps_add_pulse("/sim/dead", 0.1, 0, 1.0, 1), 0);
    ASSERT_EQ(configure(1, "device /sim/dead"), "");
    simclock_advance(5.0);
    struct ts t[1];
    EXPECT_EQ(PpsPickup(&pp_, t, 1), 0);
}

TEST_F(SimPps, JitterIsSeededAndBounded)
{
    // Two devices with the same settings and seed must give the same stamps, though each is opened
    // and read by itself.
    ASSERT_EQ(simpps_add_pulse("/sim/a", 0.1, 1e-6, 0, 7), 0);
    ASSERT_EQ(simpps_add_pulse("/sim/b", 0.1, 1e-6, 0, 7), 0);
    int fa = simpps_open("/sim/a", O_RDONLY), fb = simpps_open("/sim/b", O_RDONLY);
    ASSERT_NE(fa, fb);
    pps_handle_t ha, hb;
    ASSERT_EQ(simpps_create(fa, &ha), 0);
    ASSERT_EQ(simpps_create(fb, &hb), 0);
    pps_info_t ia, ib;
    const struct timespec zero = {0, 0};
    ASSERT_EQ(simpps_fetch(ha, PPS_TSFMT_TSPEC, &ia, &zero), 0);
    ASSERT_EQ(simpps_fetch(hb, PPS_TSFMT_TSPEC, &ib, &zero), 0);
    bool moved = false;
    for (int i = 0; i < 20; i++) {
        simclock_advance(1.0);
        ASSERT_EQ(simpps_fetch(ha, PPS_TSFMT_TSPEC, &ia, &zero), 0);
        ASSERT_EQ(simpps_fetch(hb, PPS_TSFMT_TSPEC, &ib, &zero), 0);
        EXPECT_EQ(ia.assert_timestamp.tv_sec, ib.assert_timestamp.tv_sec);
        EXPECT_EQ(ia.assert_timestamp.tv_nsec, ib.assert_timestamp.tv_nsec);
        // Jitter can put a flank just before its second: 999999400 ns then stands for -600 ns, or
        // -6e-7 s, and not for nearly a whole second.
        double frac = (ia.assert_timestamp.tv_nsec > 500000000 ? ia.assert_timestamp.tv_nsec - 1e9
                                                                : ia.assert_timestamp.tv_nsec) * 1e-9;
        // Six times the configured jitter of 1e-6.
        EXPECT_LT(std::fabs(frac), 6e-6);
        // Without this the test would also pass if the jitter were not applied at all.
        moved |= frac != 0;
    }
    EXPECT_TRUE(moved);
}

TEST_F(SimPps, FileFeedReleasesLinesOnceTruePassedBothEdges)
{
    std::string s1 = std::to_string(START + 1), s2 = std::to_string(START + 2);
    std::string edges = write("edges", s1 + " .100000000 1 " + s1 + " .200000000 1\n" +
                                       // the clear edge of the line belongs to the last pulse
                                       s2 + " .100000000 2 " + s1 + " .200000000 1\n" +
                                       s2 + " .100000000 2 " + s2 + " .300000000 2\n");
    ASSERT_EQ(simpps_add_file("/sim/file", edges.c_str()), 0);
    ASSERT_EQ(configure(2, "device /sim/file"), "");
    struct ts t[2];
    simclock_advance(1.15);
    EXPECT_EQ(PpsPickup(&pp_, t, 2), 0) << "only the assert edge has passed";
    simclock_advance(0.1);
    ASSERT_EQ(PpsPickup(&pp_, t, 2), 2);
    EXPECT_NEAR(since_start(&t[0]), 1.1 + 3, 1e-8);
    EXPECT_NEAR(since_start(&t[1]), 1.2 + 3, 1e-8);
    simclock_advance(1.0);  // 2.25: the second line only
    // The second line is out, since both its edges have passed, but its clear edge is still the
    // one at 1.2 from the first line. There is no new clear flank, so no pair.
    EXPECT_EQ(PpsPickup(&pp_, t, 2), 0);
    simclock_advance(0.1);
    // At 2.35 the third line is out too and brings the clear edge at 2.3 for the assert at 2.1,
    // hence a width of 0.2.
    ASSERT_EQ(PpsPickup(&pp_, t, 2), 2);
    EXPECT_NEAR(TsDiff(&t[1], &t[0]), 0.2, 1e-8);
}

TEST_F(SimPps, BadRegistrationsAreRefused)
{
    std::string text = std::to_string(START) + " .1 1 " + std::to_string(START) + " .2 1\n";
    // Five fields where an edge line has six.
    EXPECT_EQ(simpps_add_file("/sim/f", write("five", "1 .1 1 1 .2\n").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Six good fields on the first line do not save a file whose second line is too long.
    EXPECT_EQ(simpps_add_file("/sim/f", write("long", text + std::string(300, '1') + "\n").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(simpps_add_file("/sim/f", (dir_ / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // The refused attempts above have not used up the name; this one takes it, so the pulse device
    // below meets EEXIST.
    ASSERT_EQ(simpps_add_file("/sim/f", write("good", text).c_str()), 0);
    EXPECT_EQ(simpps_add_pulse("/sim/f", 0.1, 0, 0, 1), -1);
    EXPECT_EQ(errno, EEXIST);
    // A drop share above 1, then a negative width, then a generator without a function.
    EXPECT_EQ(simpps_add_pulse("/sim/p", 0.1, 0, 1.5, 1), -1);
    EXPECT_EQ(simpps_add_pulse("/sim/p", -0.1, 0, 0, 1), -1);
    EXPECT_EQ(simpps_add_generator("/sim/g", nullptr, nullptr, 0), -1);
}

TEST_F(SimPps, DeviceWithoutClearCaptureRefusedForTwoFlanks)
{
    int n = 0;
    // The same pulses as in the two-flank test, but the device offers only the assert flank; the
    // refusal comes from the capability mask.
    ASSERT_EQ(simpps_add_generator("/sim/half", bits, &n, PPS_CAPTUREASSERT), 0);
    EXPECT_EQ(configure(2, "device /sim/half"), "/sim/half: device can not capture clear flank.\n");
    EXPECT_EQ(result_, -1);
}

TEST_F(SimPps, PathsNotSimulatedBehaveLikeTheKernel)
{
    std::string missing = (dir_ / "nope").string();
    EXPECT_EQ(configure(1, "device " + missing), "cannot open " + missing + ": No such file or directory\n");
    // An existing ordinary file can be opened, so this fails one step later than the missing path,
    // when PPS is asked for.
    std::string plain = write("plain", "");
    EXPECT_EQ(configure(1, "device " + plain), plain + ": does not support PPS-API.\n");
    EXPECT_EQ(result_, -1);
    // TearDown relies on this to leave the handle and descriptor alone.
    EXPECT_EQ(pp_->fd, -1);
}

TEST_F(SimPps, DescriptorsAreReleased)
{
    ASSERT_EQ(simpps_add_pulse("/sim/pps0", 0.1, 0, 0, 1), 0);
    ASSERT_EQ(configure(1, "device /sim/pps0"), "");
    int old = pp_->fd;
    ASSERT_EQ(simpps_add_pulse("/sim/pps1", 0.1, 0, 0, 1), 0);
    ASSERT_EQ(configure(1, "device /sim/pps1"), "");
    // If the number were used again, the checks on old below would be looking at the new device.
    ASSERT_NE(pp_->fd, old);
    EXPECT_EQ(fcntl(old, F_GETFD), -1);
    pps_params_t p;
    // The old descriptor number serves as the handle here: the simulation must have forgotten the
    // device as well, not just closed the descriptor.
    EXPECT_EQ(simpps_getparams(old, &p), -1);
    EXPECT_GE(fcntl(pp_->fd, F_GETFD), 0);
}

} // namespace
