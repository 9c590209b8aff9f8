// The drift file: what is read at start (and every kind of file that is
// refused), what is written, and how a write that cannot be made leaves the
// old file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "evsim.h"
#include "../../main/internal.h"
#include "command_words.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"

namespace {

namespace fs = std::filesystem;

// Checks the drift file by writing files into a temporary directory, giving the `driftfile`
// command as the command line would, and comparing the logged words, `pll_base()` and the files
// left behind. fini_drift() stands for a clean exit and init_drift() for the next start, so
// calling the two in that order plays a restart inside one process. Wall time and event timers
// both follow the simulated clock, which lets an hour pass at once. The tests set the globals
// `pll_state`, `clk_state` and `Dopt` directly to choose what the daemon would have to save.
constexpr time_t NOW = 1797552000; // the fake clock at the start of each test

// Builds a file that is accepted as it stands, so a case that changes one argument or appends one
// line is refused for that reason alone. By default it is 3600 s old, well inside the 604800 s
// limit.
std::string good(double freq = -115e-6, long written = NOW - 3600, int stage = 5)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "horlod drift 1\nwritten %ld\nfrequency %.9e\nstage %d\nwa 8.7e-04\nmj 916\n"
             "c 4.4e-17\nwamin 0\n",
             written, freq, stage);
    return buf;
}

class Drift : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!evSimActive())
            evSimEnable(evConsTime(5000, 0));
        // The derived suite calls this function too. The flag keeps the subsystems from being set
        // up a second time in the same process.
        static bool once;
        if (!once) {
            once = true;
            init_config(evContext{});
            init_log(evContext{});
            init_pll(evContext{});
        }
    }
    void SetUp() override
    {
        Dopt = 0;
        // Simulated time runs on from test to test. The fake clock adds only what has elapsed
        // since this point, so a test starts at NOW whatever ran before it.
        start_ = evSimElapsed();
        harness::use_fake_clock([this](struct timespec *ts) {
            struct timespec e = evSubTime(evSimElapsed(), start_);
            *ts = evAddTime(evConsTime(NOW, 0), e);
            return 0;
        });
        char templ[] = "/tmp/drift_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/horlod.drift";
        ASSERT_EQ(evCreate(&ctx_), 0);
        init_pllmath(evContext{});
        fini_drift(evContext{});
        init_drift(evContext{});
    }
    void TearDown() override
    {
        // Must come first: fini_drift() may still write the file, which needs the directory, and
        // the hourly write runs on ctx_, destroyed next.
        fini_drift(evContext{});
        evDestroy(ctx_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The command line's answer and what it logged.
    std::string run(const std::string &line)
    {
        harness::CommandWords words(line);
        harness::MemoryStream out;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ConfigCall(nullptr, ctx_, out.f, nullptr, words.tok(), 0);
        std::string logged = testing::internal::GetCapturedStdout();
        logged += testing::internal::GetCapturedStderr();
        return out.text() + logged;
    }
    std::string files() const
    {
        // A directory is listed in no fixed order, so comparing this string whole works only where
        // one name is expected.
        std::string names;
        for (const auto &e : fs::directory_iterator(dir_))
            names += e.path().filename().string() + " ";
        return names;
    }
    evContext ctx_{};
    struct timespec start_{};
    std::string dir_, path_;
};

TEST_F(Drift, ARecentPlausibleFileStartsTheLoopAtItsFrequency)
{
    harness::write_file(path_, good());
    // Sets the mode explicitly, because a file its group can write to is refused.
    chmod(path_.c_str(), 0644);
    std::string out = run("driftfile " + path_);
    EXPECT_NE(out.find("driftfile " + path_ + ": frequency -115.000 ppm, stage 5, written 3600 s ago"),
              std::string::npos) << out;
    EXPECT_DOUBLE_EQ(pll_base(), -115e-6);
    EXPECT_EQ(run("show driftfile"), "driftfile " + path_ +
                                         ", maxage 604800 s, not written yet; frequency base -115.000 ppm\n");
    // Read at start only: a second command changes where it is written.
    harness::write_file(path_, good(-20e-6));
    run("driftfile " + path_);
    EXPECT_DOUBLE_EQ(pll_base(), -115e-6);
}

TEST_F(Drift, EveryFileThatCannotBeTrustedIsRefusedAndTheLoopStartsCold)
{
    struct Case {
        const char *what;
        void (*make)(const std::string &path);
        // Expected right after "driftfile <path>: ". It is matched as a substring, so text that
        // follows it goes unnoticed.
        const char *told;
    } cases[] = {
        {"none", [](const std::string &) {}, "none yet, the loop starts cold"},
        {"huge", [](const std::string &p) { harness::write_file(p, good() + std::string(1 << 20, '\n')); },
         "too large for a drift file, not used"},
        {"fifo", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, "not a regular file, not used"},
        {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, "Is a directory, not used"},
        {"link", [](const std::string &p) {
             // The target is a good file, so only the link itself can be the reason for the
             // refusal.
             harness::write_file(p + ".real", good());
             symlink((p + ".real").c_str(), p.c_str());
         }, "a symbolic link, not used"},
        {"another user's", [](const std::string &p) {
             harness::write_file(p, good());
             chown(p.c_str(), 65534, 65534);
         }, "not written by root or the daemon's user alone, not used"},
        {"writable by the group", [](const std::string &p) {
             harness::write_file(p, good());
             chmod(p.c_str(), 0664);
         }, "not written by root or the daemon's user alone, not used"},
        {"garbage", [](const std::string &p) { harness::write_file(p, "\x7f" "ELF\x02\x01\x01 binary"); },
         "not a drift file, not used"},
        {"empty", [](const std::string &p) { harness::write_file(p, ""); }, "not a drift file, not used"},
        {"a bad line", [](const std::string &p) { harness::write_file(p, good() + "frequency\n"); },
         "a line that does not parse, not used"},
        {"an entry twice", [](const std::string &p) { harness::write_file(p, good() + "stage 4\n"); },
         "a line that does not parse, not used"},
        {"nan", [](const std::string &p) { harness::write_file(p, good(NAN)); },
         "a line that does not parse, not used"},
        {"an entry missing", [](const std::string &p) { harness::write_file(p, "horlod drift 1\nwritten 1797548400\n"); },
         "an entry missing, not used"},
        {"600 ppm", [](const std::string &p) { harness::write_file(p, good(600e-6)); },
         "a frequency beyond 500 ppm, not used"},
        {"stage 9", [](const std::string &p) { harness::write_file(p, good(-1e-5, NOW, 9)); },
         "stage data out of range, not used"},
        {"eight days old", [](const std::string &p) { harness::write_file(p, good(-1e-5, NOW - 8 * 86400)); },
         "written 691200 s ago, beyond 604800 s, not used"},
        {"from the future", [](const std::string &p) { harness::write_file(p, good(-1e-5, NOW + 8 * 86400)); },
         "written 691200 s ahead of the clock, beyond 604800 s, not used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can give a file to another user; any other user's own
        // file is the daemon user's.
        if (std::string(c.what) == "another user's" && geteuid() != 0)
            continue;
        // Plays a fresh start for this case. The file is read at start only, so without this the
        // later cases would merely change where it is written, and a base left by an earlier case
        // could hide a wrong result.
        init_pllmath(evContext{});
        fini_drift(evContext{});
        init_drift(evContext{});
        std::error_code ec;
        // Runs after fini_drift(), so whatever that or the previous case left at the name is gone
        // before the next make(). A link is removed itself, not followed.
        fs::remove_all(path_, ec);
        c.make(path_);
        std::string out = run("driftfile " + path_);
        EXPECT_NE(out.find("driftfile " + path_ + ": " + c.told), std::string::npos) << out;
        EXPECT_EQ(pll_base(), 0);
    }
}

TEST_F(Drift, MaxAgeIsSettable)
{
    harness::write_file(path_, good(-1e-5, NOW - 8 * 86400));
    // The file is 8 x 86400 = 691200 s old: beyond the default of 604800 s, but within the 864000
    // s given here.
    run("driftfile " + path_ + " maxage 864000");
    EXPECT_DOUBLE_EQ(pll_base(), -1e-5);
    // Suffixes put after the path. The empty one stands for the command with no path at all, since
    // a path alone is valid.
    for (const char *bad : {" maxage", " maxage 0", " maxage -3", " maxage inf", " age 5", " maxage 5 6", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(std::string("driftfile") + (*bad ? " " + path_ + bad : "")),
                  "driftfile $path [maxage $seconds]\n");
    }
}

TEST_F(Drift, CleanExitWritesWhatTheLoopLearntAndItReadsBack)
{
    run("driftfile " + path_);
    // The frequency saved is the base plus the loop's own `b`: -100e-6 + -15e-6 = -115e-6, the
    // -1.150000000e-04 expected below.
    pll_warm_start(-100e-6, nullptr);
    pll_state.st = 5;
    pll_state.b = -15e-6;
    pll_state.wa = 0.0008;
    pll_state.mj = 900;
    pll_state.c = 3e-17;
    fini_drift(evContext{});
    init_drift(evContext{});
    struct stat st;
    // lstat() rather than stat(), so that a symbolic link would not pass for the regular file.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(files(), "horlod.drift ") << "no temporary file left";
    EXPECT_EQ(harness::read_file(path_),
              "horlod drift 1\nwritten 1797552000\nfrequency -1.150000000e-04\nstage 5\n"
              "wa 8.000000000e-04\nmj 9.000000000e+02\nc 3.000000000e-17\nwamin 0.000000000e+00\n");

    init_pllmath(evContext{});
    fini_drift(evContext{});
    init_drift(evContext{});
    run("driftfile " + path_);
    EXPECT_DOUBLE_EQ(pll_base(), -115e-6);
}

TEST_F(Drift, NothingIsWrittenBeforeTheLoopLearntOrInADryRun)
{
    harness::write_file(path_, good());
    chmod(path_.c_str(), 0644);
    run("driftfile " + path_);
    // Stage 2 is still acquiring. A write would show up in the comparison, because it would carry
    // NOW where good() has NOW - 3600.
    pll_state.st = 2;
    fini_drift(evContext{});
    init_drift(evContext{});
    EXPECT_EQ(harness::read_file(path_), good()) << "acquiring: nothing learnt yet";
    pll_state.st = 5;
    Dopt = 1;
    fini_drift(evContext{});
    init_drift(evContext{});
    Dopt = 0;
    EXPECT_EQ(harness::read_file(path_), good()) << "a dry run steers nothing";
}

TEST_F(Drift, WrittenOnceAnHourWhileLocked)
{
    run("driftfile " + path_);
    pll_state.st = 5;
    clk_state = UTC_LOCK;
    // One second short of the hour there is no file yet. The next step ends at 3601 s, and the
    // time stamp NOW + 3600 = 1797555600 shows the write happened on the hour.
    ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(evNowTime(), evConsTime(3599, 0))), 0);
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(evNowTime(), evConsTime(2, 0))), 0);
    EXPECT_NE(harness::read_file(path_).find("written 1797555600\n"), std::string::npos);
    // Not while coasting.
    clk_state = COAST;
    // Ends at 7201 s, past the second hour, so an unchanged time stamp means the write due then
    // was left out.
    ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(evNowTime(), evConsTime(3600, 0))), 0);
    EXPECT_NE(harness::read_file(path_).find("written 1797555600\n"), std::string::npos);
    // SetUp() does not reset this global, so the test puts it back for those that follow.
    clk_state = NOSRC;
}

TEST_F(Drift, AWriteThatCannotBeMadeKeepsTheOldFile)
{
    // A link planted at the name is not followed or replaced.
    const std::string victim = dir_ + "/victim";
    harness::write_file(victim, "precious\n");
    symlink(victim.c_str(), path_.c_str());
    run("driftfile " + path_);
    pll_state.st = 5;
    testing::internal::CaptureStderr();
    fini_drift(evContext{});
    init_drift(evContext{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "driftfile " + path_ + ": a symbolic link, not replaced\n");
    EXPECT_EQ(harness::read_file(victim), "precious\n");
}

// A full disk needs a small file system of the test's own: a tmpfs, which
// only root may mount, in a mount namespace of the test's own.
class DriftOnAFullDisk : public Drift {
protected:
    static void SetUpTestSuite()
    {
        // Entered before the mount is made, so that the small tmpfs stays out of the system's own
        // mounts.
        if (geteuid() == 0)
            harness::enter_namespaces();
        Drift::SetUpTestSuite();
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        Drift::SetUp();
    }
    void TearDown() override
    {
        // googletest calls TearDown() even after a skip in SetUp(). The base SetUp() has not run
        // then, so there is no context to destroy.
        if (!IsSkipped())
            Drift::TearDown();
    }
};

TEST_F(DriftOnAFullDisk, TheOldFileStaysWholeAndNoTemporaryFileIsLeft)
{
    const std::string small = dir_ + "/small";
    mkdir(small.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k"), 0) << strerror(errno);
    const std::string file = small + "/horlod.drift";
    // Has to be written before the filler, while there is still room for it.
    harness::write_file(file, good());
    chmod(file.c_str(), 0644);
    {
        int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        std::string block(4096, 'x');
        // Fills what the drift file left of the 8 KiB. write() returns -1 once no block is free,
        // which ends the loop.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    fini_drift(evContext{});
    init_drift(evContext{});
    run("driftfile " + file);
    pll_state.st = 5;
    testing::internal::CaptureStderr();
    // The save is tried here, with no space for the new contents. The old file must come through
    // byte for byte.
    fini_drift(evContext{});
    init_drift(evContext{});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "driftfile " + file + ": No space left on device, the old file is kept\n");
    EXPECT_EQ(harness::read_file(file), good());
    std::string names;
    for (const auto &e : fs::directory_iterator(small))
        names += e.path().filename().string() + " ";
    // Either order is accepted, as the directory may list the two names in any. A temporary file
    // would add a third name and fail both.
    EXPECT_TRUE(names == "horlod.drift filler " || names == "filler horlod.drift ") << names;
    // Unmounted before TearDown() removes the directory, as a mount point in use cannot be
    // removed. The checks since the mount are EXPECTs, so a failed one still gets here.
    umount(small.c_str());
}

} // namespace
