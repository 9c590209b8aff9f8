// Scenario tests of the whole-daemon simulator: the built horlosim runs a
// configuration in simulated time and its trace and summary are checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;

// Runs the simulator to its end through run_sim and judges the exit status, the summary on stdout,
// the messages on stderr and, where one was asked for, the trace file. summary_of turns stdout
// into a map; read_trace turns the CSV into rows, one for each simulated second, so that a row's
// index is also its elapsed time. Tests share no state. Runs within one test share its Scratch
// directory, and some depend on that: a restart finds the drift file there, and a second run finds
// the output of the first.
std::string horlosim_path()
{
#ifdef HORLOSIM_PATH
    return HORLOSIM_PATH;
#else
    return harness::build_dir() + "/sim/horlosim";
#endif
}

using run_result = harness::ProgramResult;

// A private directory per test, removed afterwards.
class Scratch {
public:
    Scratch()
    {
        std::string templ = (fs::temp_directory_path() / "horlosim_test.XXXXXX").string();
        // mkdtemp replaces the X's in place, so the string must be writable. When this throws, the
        // destructor does not run, and there is no directory to remove.
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp");
        dir_ = templ;
    }
    ~Scratch() { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Runs horlosim with `args`, TMPDIR pointing into the scratch directory;
// kills it after `limit`.
run_result run_sim(const Scratch &s, const std::vector<std::string> &args,
                   std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::vector<std::string> argv = {horlosim_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string tmp = s.path("tmp");
    // An existing directory is accepted, so one Scratch serves several runs. It stays after the
    // run, which lets tests check that the simulator left it empty.
    fs::create_directories(tmp);
    run_result r = harness::run_program(argv, limit, {"TMPDIR=" + tmp});
    // A fatal assertion cannot be used in a function that returns a value: the failure is recorded
    // and the caller goes on with the result of the killed run.
    if (r.timed_out)
        ADD_FAILURE() << "horlosim did not finish within " << limit.count() << " s";
    return r;
}

// Splits each line at its first ": ", so "steps: 1" becomes m["steps"] = "1"; lines with a comma
// are passed over, and a repeated key keeps its last value. Callers read with operator[], which
// gives an empty string for a key that is not there, and std::stol or std::stod throws on that.
std::map<std::string, std::string> summary_of(const std::string &out)
{
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (colon != std::string::npos && line.find(',') == std::string::npos)
            m[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return m;
}

// A trace line without its first column, the UTC text. Tests that care about that text search the
// file itself.
struct trace_row {
    long elapsed;
    double offset;
    double freq;
    std::string state, source;
    int stage;
    int pll_locked;
    int leap;
};

std::vector<trace_row> read_trace(const std::string &path, std::string *header = nullptr)
{
    std::vector<trace_row> rows;
    std::istringstream in(harness::read_file(path));
    std::string line;
    // The header is taken off the stream whether or not the caller wants it; parsed as a row, its
    // words would make std::stol throw.
    std::getline(in, line);
    if (header)
        *header = line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ','))
            f.push_back(cell);
        // getline yields no cell after a final comma: "a,b," gives two cells, so the empty third
        // one is added here. Empty cells further inside the line come out by themselves, such as
        // the source while the clock coasts.
        if (line.back() == ',')
            f.push_back("");
        EXPECT_EQ(f.size(), 9u) << line;
        // The expectation above only records the failure; leaving the loop keeps f[8] from being
        // read beyond the end. The rows read so far are still returned, so a caller's check of the
        // row count fails too.
        if (f.size() != 9)
            break;
        rows.push_back({std::stol(f[1]), std::stod(f[2]), std::stod(f[3]), f[4], f[5],
                        std::stoi(f[6]), std::stoi(f[7]), std::stoi(f[8])});
    }
    return rows;
}

const char *pps_config = "ppsclock 0 pps device /dev/pps0\n";

// A clock 3 s ahead and 30 ppm fast, a 1 PPS input with 1 us of jitter.
std::vector<std::string> lock_args(const Scratch &s, const std::string &duration,
                                   const std::string &seed, const std::string &trace)
{
    // The configuration is written anew by each call with the same content, so runs in one test
    // differ only in the duration, seed and trace name passed in.
    return {"-f", harness::write_file(s.path("pps.conf"), pps_config),
            "--offset", "3", "--freq", "30ppm", "--pps", "/dev/pps0:pulse,jitter=1e-6",
            "--duration", duration, "--seed", seed, "--trace", s.path(trace)};
}

TEST(Horlosim, ClockOffAndFastLocksToPpsAndStaysWithinMicroseconds)
{
    Scratch s;
    run_result r = run_sim(s, lock_args(s, "2h", "7", "trace.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = summary_of(r.out);
    // Has to be ruled out first, as std::stol throws on "never".
    ASSERT_NE(sum["time_to_utc_lock"], "never") << r.out;
    EXPECT_LT(std::stol(sum["time_to_utc_lock"]), 120) << r.out;
    // One step takes out the 3 s; what is left is far inside 10 ms.
    EXPECT_EQ(sum["steps"], "1");
    EXPECT_EQ(sum["final_state"], "<utc_lock>");
    EXPECT_EQ(sum["final_source"], "ppsclock_0");

    std::string header;
    auto rows = read_trace(s.path("trace.csv"), &header);
    EXPECT_EQ(header, "utc,elapsed,offset,freq,state,source,pll_stage,pll_locked,leap");
    // Two hours give the rows 0 to 7199; the instant at which the run ends has no row of its own.
    ASSERT_EQ(rows.size(), 7200u);
    EXPECT_EQ(rows.front().elapsed, 0);
    EXPECT_EQ(rows.back().elapsed, 7199);
    EXPECT_NEAR(rows.front().offset, 3.0, 1e-3);

    // The step takes out the 3 s, the PLL the 30 ppm: over the last hour
    // the clock stays locked and within a few microseconds of true time,
    // the written frequency cancelling the oscillator's error.
    double sum2 = 0, maxabs = 0;
    size_t n = 0;
    for (const auto &row : rows) {
        // The first hour, with the step and the settling of the loop, is left out. This is the
        // half of the 7200 s that the summary's second-half figures cover.
        if (row.elapsed < 3600)
            continue;
        EXPECT_EQ(row.state, "<utc_lock>") << "at " << row.elapsed;
        EXPECT_LT(std::fabs(row.offset), 5e-6) << "at " << row.elapsed;
        EXPECT_NEAR(row.freq, -30e-6, 1e-6) << "at " << row.elapsed;
        sum2 += row.offset * row.offset;
        maxabs = std::fmax(maxabs, std::fabs(row.offset));
        n++;
    }
    // The summary describes the same second half as the trace.
    ASSERT_GT(n, 0u);
    // The tolerance is relative, one per cent of the value computed from the trace: an rms of 1e-6
    // s allows a difference of 1e-8 s. The printed figures are rounded, so equality cannot be
    // asked for.
    EXPECT_NEAR(std::stod(sum["offset_rms_second_half"]), std::sqrt(sum2 / n), 0.01 * std::sqrt(sum2 / n));
    EXPECT_NEAR(std::stod(sum["offset_max_second_half"]), maxabs, 0.01 * maxabs);
}

TEST(Horlosim, DrivesNoLedAndWarnsAboutNone)
{
    Scratch s;
    run_result r = run_sim(s, lock_args(s, "60", "1", "trace.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(" led"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(" led"), std::string::npos) << r.out;
}

// A DCF77 receiver whose pulse input was never given a device fails every
// fetch of its sampling timer, eleven a second: the log gets a burst and a
// count a minute, not every failure.
TEST(Horlosim, PulseInputWithoutDeviceDoesNotFloodTheLog)
{
    constexpr size_t MINUTES = 10;
    Scratch s;
    run_result r = run_sim(s, {"-f", harness::write_file(s.path("nodev.conf"), "dcf77 0 hist zero\n"),
                               "--duration", std::to_string(MINUTES * 60)});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t failed = harness::count(r.err, "time_pps_fetch() failed");
    const size_t summaries = harness::count(r.err, " more time_pps_fetch() failures suppressed\n");
    // At eleven failures a second, ten minutes make 6600 failures. At most 3 * 11 = 33 of them may
    // be logged, and 9 or 10 lines must count the rest, which leaves a minute of play at the ends
    // of the run.
    EXPECT_GE(failed, 1u);
    EXPECT_LE(failed, 3 * (MINUTES + 1)) << "a burst of three a minute at most";
    EXPECT_GE(summaries, MINUTES - 1) << r.err.substr(0, 2000);
    EXPECT_LE(summaries, MINUTES);
}

TEST(Horlosim, ADayOfOperationRunsWellWithinAMinute)
{
    Scratch s;
    // run_sim fails the test if the run takes longer than a minute; it
    // normally takes a fraction of a second.
    run_result r = run_sim(s, lock_args(s, "24h", "3", "day.csv"), std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = summary_of(r.out);
    EXPECT_EQ(sum["duration"], "86400");
    // Over a day the loop settles into third order and well below a microsecond.
    EXPECT_NE(sum["time_to_pll_stage5"], "never") << r.out;
    // The second half is the last twelve hours, so the time needed to lock does not enter this
    // figure.
    EXPECT_LT(std::stod(sum["offset_rms_second_half"]), 1e-6) << r.out;
    EXPECT_EQ(read_trace(s.path("day.csv")).size(), 86400u);
}

TEST(Horlosim, SameSeedSameRunOtherSeedOtherRun)
{
    Scratch s;
    run_result a = run_sim(s, lock_args(s, "30m", "11", "a.csv"));
    run_result b = run_sim(s, lock_args(s, "30m", "11", "b.csv"));
    run_result c = run_sim(s, lock_args(s, "30m", "12", "c.csv"));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(c.status, 0) << c.err;
    std::string ta = harness::read_file(s.path("a.csv"));
    // The sizes are compared first and the contents as a plain bool, so a difference does not
    // print two traces of 1800 rows each.
    EXPECT_EQ(ta.size(), harness::read_file(s.path("b.csv")).size());
    EXPECT_TRUE(ta == harness::read_file(s.path("b.csv")));
    EXPECT_EQ(a.out, b.out);
    // The pulse jitter follows the seed.
    EXPECT_FALSE(ta == harness::read_file(s.path("c.csv")));
}

TEST(Horlosim, EachPulseInputFeedsItsOwnClock)
{
    Scratch s;
    // Clock 0 hears nothing; clocks 1 and 2 hear their pulses, and the one
    // with more votes is followed.  A fractional start second shifts the
    // trace's seconds but not the pulses, which mark true whole seconds.
    std::string conf = harness::write_file(s.path("three.conf"),
                                           "ppsclock 0 pps device /dev/pps0\n"
                                           "ppsclock 1 pps device /dev/pps1\n"
                                           "ppsclock 2 pps device /dev/pps2\n"
                                           "ppsclock 2 votes 3\n");
    run_result r = run_sim(s, {"-f", conf, "--start", "2026-12-18T00:00:00.25Z",
                               "--pps", "/dev/pps0:pulse,dropout=1", "--pps", "/dev/pps1:pulse",
                               "--pps", "/dev/pps2:pulse,jitter=1e-6", "--offset", "0.3",
                               "--duration", "600", "--trace", s.path("t.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = summary_of(r.out);
    EXPECT_EQ(sum["final_state"], "<utc_lock>") << r.out;
    EXPECT_EQ(sum["final_source"], "ppsclock_2") << r.out;
    EXPECT_LT(std::fabs(std::stod(sum["final_offset"])), 1e-5) << r.out;
    // The match begins with the newline that ends the header, so its position equals the header's
    // length only if this is the first row. It also shows that the quarter second of the start is
    // kept in the trace's times.
    EXPECT_EQ(harness::read_file(s.path("t.csv")).find("\n2026-12-18T00:00:00.250000000Z,0,"),
              std::string("utc,elapsed,offset,freq,state,source,pll_stage,pll_locked,leap").size());
}

TEST(Horlosim, DryRunLeavesTheSimulatedClockFreeRunning)
{
    Scratch s;
    run_result r = run_sim(s, {"-D", "-f", harness::write_file(s.path("pps.conf"), pps_config),
                               "--offset", "0.5", "--freq", "10ppm", "--pps", "/dev/pps0:pulse",
                               "--duration", "600", "--trace", s.path("t.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = summary_of(r.out);
    // The state machine keeps deciding to step, but nothing moves the clock.
    EXPECT_EQ(sum["steps"], "0");
    EXPECT_EQ(sum["time_to_utc_lock"], "never");
    auto rows = read_trace(s.path("t.csv"));
    ASSERT_EQ(rows.size(), 600u);
    for (const auto &row : rows) {
        // With nothing steering it the clock follows a straight line: row 599 must read 0.5 + 599
        // * 10e-6 = 0.50599 s. The fatal assertion stops at the first row that is off instead of
        // reporting hundreds.
        ASSERT_NEAR(row.offset, 0.5 + 10e-6 * row.elapsed, 1e-9) << "at " << row.elapsed;
        ASSERT_EQ(row.freq, 0.0) << "at " << row.elapsed;
    }
}

TEST(Horlosim, ExternalStepsMoveTheClockWithoutCountingAsTheDaemons)
{
    Scratch s;
    run_result r = run_sim(s, {"-D", "--offset", "0.5", "--step", "100.5:-2", "--step", "5m:1.5",
                               "--duration", "400", "--trace", s.path("t.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_of(r.out)["steps"], "0");
    auto rows = read_trace(s.path("t.csv"));
    ASSERT_EQ(rows.size(), 400u);
    for (const auto &row : rows) {
        // The step of -2 s at 100.5 falls between two rows: row 100 still reads 0.5, row 101 reads
        // -1.5. The step of 1.5 s at 5m falls on a whole second and is already in row 300, which
        // reads 0. No frequency error is given, so the offset is constant in between.
        const double want = row.elapsed <= 100 ? 0.5 : row.elapsed < 300 ? -1.5 : 0.0;
        ASSERT_NEAR(row.offset, want, 1e-9) << "at " << row.elapsed;
    }
}

TEST(Horlosim, LostPulsesTakeTheSourceAwayUntilTheyAreBack)
{
    Scratch s;
    run_result r = run_sim(s, {"-f", harness::write_file(s.path("pps.conf"), pps_config),
                               "--offset", "0.3", "--pps", "/dev/pps0:pulse,lost=600,back=900",
                               "--duration", "1200", "--trace", s.path("t.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = read_trace(s.path("t.csv"));
    ASSERT_EQ(rows.size(), 1200u);
    // The pulses stop at 600 and return at 900. Row 599 is the last before the loss and row 890
    // lies shortly before the return; the rows between are not checked, since the source is not
    // dropped at the first missing pulse. Row 1199 leaves five minutes to lock again.
    EXPECT_EQ(rows[599].state, "<utc_lock>");
    EXPECT_EQ(rows[890].state, "<coast>");
    EXPECT_EQ(rows[890].source, "");
    EXPECT_EQ(rows[1199].state, "<utc_lock>");
    EXPECT_EQ(rows[1199].source, "ppsclock_0");
    EXPECT_EQ(summary_of(r.out)["steps"], "1") << "no step when the source is back";
}

TEST(Horlosim, EdgeFileFeedsThePulseInput)
{
    Scratch s;
    // Ten minutes of pulses 100 ms long at the true seconds from the start.
    const long start = 1797552000;
    std::ostringstream edges;
    for (long k = 0; k < 600; k++)
        edges << start + k << " .000000000 " << k + 1 << " " << start + k << " .100000000 " << k + 1 << "\n";
    std::string file = harness::write_file(s.path("edges.txt"), edges.str());
    run_result r = run_sim(s, {"-f", harness::write_file(s.path("pps.conf"), pps_config),
                               "--offset", "-0.4", "--pps", "/dev/pps0:file=" + file,
                               "--duration", "900", "--trace", s.path("t.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto sum = summary_of(r.out);
    ASSERT_NE(sum["time_to_utc_lock"], "never") << r.out;
    auto rows = read_trace(s.path("t.csv"));
    ASSERT_EQ(rows.size(), 900u);
    // Row 590 is still within the 600 s that the file covers; the run goes on for 300 s beyond it.
    EXPECT_EQ(rows[590].state, "<utc_lock>");
    EXPECT_LT(std::fabs(rows[590].offset), 1e-5);
    // After the last edge the source is lost and the clock coasts.
    EXPECT_EQ(rows.back().state, "<coast>");
}

TEST(Horlosim, StatusFileGoesWhereToldAndNothingIsLeftBehind)
{
    Scratch s;
    std::string status = s.path("status.shmem");
    run_result r = run_sim(s, {"--duration", "10", "--status-file", status});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = harness::read_file(status);
    // Must hold before the reads below, the last of which ends at byte 24 + 32 = 56.
    ASSERT_GE(file.size(), 4096u);
    uint32_t tag;
    // Copied out byte by byte, as the string's data need not be aligned for a uint32_t; the tag is
    // compared in the byte order of the machine.
    memcpy(&tag, file.data(), 4);
    EXPECT_EQ(tag, 0x49440000U);
    EXPECT_EQ(file.substr(24, 32), "4357406e13d9b9abe4d43fb75946fc10");
    // The private directory for the default status file is gone again, and
    // with it the run's leap-second list, which the daemon took.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--duration", "10"},
          std::vector<std::string>{"--duration", "10", "--leap", "2027-06-30:-1", "--leapfile"}}) {
        r = run_sim(s, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ((r.out + r.err).find("leap-second list"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(fs::is_empty(s.path("tmp")));
    }
}

TEST(Horlosim, ConfigurationRunsInTheDaemonsCommandLanguage)
{
    Scratch s;
    // The whole file runs at simulated time 0, before the first tick.
    std::string conf = harness::write_file(s.path("c.conf"), std::string(pps_config) +
                                                                 "ppsclock 0 votes 2\n"
                                                                 "source\n"
                                                                 "ppsclock 0 pps device /dev/pps9\n"
                                                                 "nosuchcommand\n");
    run_result r = run_sim(s, {"-f", conf, "--pps", "/dev/pps0:pulse", "--duration", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Source ppsclock_0: votes 2.000000 flags <invalid> los 61/60"),
              std::string::npos) << r.err;
    // Only the simulated devices exist.
    EXPECT_NE(r.err.find("cannot open /dev/pps9"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to find a match for \"nosuchcommand\""), std::string::npos);
}

TEST(Horlosim, HelpPrintsTheUsage)
{
    Scratch s;
    // Usage that was asked for goes to stdout with status 0; after a bad option it goes to stderr
    // with status 2 and stdout stays empty.
    run_result r = run_sim(s, {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_NE(r.out.find("--pps DEV:SIGNAL"), std::string::npos);
}

TEST(Horlosim, BadScenarioOptionsExitTwoWithTheUsage)
{
    Scratch s;
    // An edge line needs six fields; this one stops after four.
    std::string bad_edges = harness::write_file(s.path("bad.txt"), "100 .5 1 100\n");
    // scanf would have read these as 4294967291 and 4294967295.
    std::string negative = harness::write_file(s.path("negative.txt"), "100 .5 -5 100 .6 1\n");
    std::string huge =
        harness::write_file(s.path("huge.txt"), "100 .5 1 99999999999999999999 .6 1\n");
    std::string fifo = s.path("edges.fifo");
    // Nobody opens the other end, so a plain blocking open for reading would wait forever. The
    // limit of 10 s on each run below turns such a wait into a failure, and likewise an endless
    // read of /dev/zero.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Several cases are well formed and wrong only in their value or combination: 30 February, a
    // return of the pulses before their loss, a leap on a day that does not end a month, the same
    // device twice, two opposite leaps on one day.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-x"},
        {"-f"},
        {"--duration"},
        {"stray"},
        {"--duration", "0"},
        {"--duration", "-5"},
        {"--duration", "1y"},
        {"--freq", "30"},
        {"--freq", "ppm"},
        {"--wander", "-1e-9"},
        {"--offset", "nan"},
        {"--seed", "-1"},
        {"--seed", "1.5"},
        {"--start", "2026-02-30T00:00:00Z"},
        {"--start", "2026-12-18 00:00:00"},
        {"--start", "2040-01-01T00:00:00Z"},
        {"--pps", "/dev/pps0"},
        {"--pps", ":pulse"},
        {"--pps", "/dev/pps0:sine"},
        {"--pps", "/dev/pps0:pulse,width=2"},
        {"--pps", "/dev/pps0:pulse,jitter"},
        {"--pps", "/dev/pps0:pulse,colour=red"},
        {"--pps", "/dev/pps0:pulse,lost=60"},
        {"--pps", "/dev/pps0:pulse,lost=60,back=30"},
        {"--pps", "/dev/pps0:pulse,back=-1"},
        {"--step", "60"},
        {"--step", "60:ahead"},
        {"--step", "-1:0.5"},
        {"--step", "60:1e9"},
        {"--pps", "/dev/pps0:pulse", "--pps", "/dev/pps0:pulse"},
        {"--pps", "/dev/pps0:file=" + s.path("missing.txt")},
        {"--pps", "/dev/pps0:file=" + bad_edges},
        {"--pps", "/dev/pps0:file=" + negative},
        {"--pps", "/dev/pps0:file=" + huge},
        {"--pps", "/dev/pps0:file=" + fifo},
        {"--pps", "/dev/pps0:file=/dev/zero"},
        {"--pps", "/dev/pps0:file=" + s.dir()},
        {"--trace", ""},
        {"--leap", "2027-06-29:+1"},
        {"--leap", "2027-06-30:+2"},
        {"--leap", "2027-06-30:-1", "--leap", "2027-06-30:+1"},
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        run_result r = run_sim(s, args, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 2) << joined << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << joined;
        // One line saying what is wrong precedes the usage.
        EXPECT_LT(r.err.find("horlosim: "), r.err.find("Usage:")) << joined << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }
}

TEST(Horlosim, FilesThatCannotBeOpenedExitOne)
{
    Scratch s;
    const std::vector<std::vector<std::string>> cases = {
        {"-f", s.path("nope.conf")},
        {"--trace", s.path("no/dir/t.csv")},
        {"--status-file", s.path("no/dir/status")},
    };
    for (const auto &args : cases) {
        run_result r = run_sim(s, args, std::chrono::seconds(10));
        // In every case args[1] is the path that cannot be opened, and the error message has to
        // name it.
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find(args[1]), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The private directory for the default status file must be gone after a failed start too, not
    // only after a complete run.
    EXPECT_TRUE(fs::is_empty(s.path("tmp")));
}

// horlosim may run as root: what is at the path of its status file or trace
// is replaced only when it is an earlier file of the same kind.
TEST(Horlosim, StatusFileAndTraceReplaceOnlyTheirOwnEarlierFiles)
{
    Scratch s;
    const std::string refused = ": exists and is not an earlier output of horlosim; not replaced";
    for (const char *option : {"--status-file", "--trace"}) {
        SCOPED_TRACE(option);
        // The name includes the option, so the second round does not meet a status file where it
        // expects a trace.
        const std::string mine = s.path(std::string("mine") + option);
        run_result r = run_sim(s, {"--duration", "5", option, mine});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run_sim(s, {"--duration", "5", option, mine});
        EXPECT_EQ(r.status, 0) << "an earlier file of its own is replaced: " << r.err;

        const std::string other = harness::write_file(s.path("other"), "keep me");
        const std::string link = s.path("link");
        // The second round of the loop finds the link, pipe and device of the first. Without the
        // removal create_symlink would throw and mkfifo would fail; fs::remove accepts that
        // nothing is there.
        fs::remove(link);
        // The target is a file that would be replaced if it were named directly, so the refusal
        // must come from the link itself.
        fs::create_symlink(mine, link);
        const std::string fifo = s.path("fifo");
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string device = s.path("null");
        fs::remove(device);
        // Making a device node needs privileges; without them this victim is left out and the test
        // goes on with the others.
        bool have_device = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        std::vector<std::string> victims = {other, link, fifo, s.dir()};
        if (have_device)
            victims.push_back(device);
        for (const auto &v : victims) {
            SCOPED_TRACE(v);
            struct stat before {};
            // lstat looks at the link itself, where stat would follow it and describe the target.
            ASSERT_EQ(lstat(v.c_str(), &before), 0);
            r = run_sim(s, {"--duration", "5", option, v}, std::chrono::seconds(10));
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(v + refused), std::string::npos) << r.err;
            struct stat after {};
            ASSERT_EQ(lstat(v.c_str(), &after), 0);
            // A file put in its place would normally have another inode. Inode and mode say
            // nothing about the content, so that of the regular file is read back after the loop.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        EXPECT_EQ(harness::read_file(other), "keep me");
    }
}

// Across the leap second at the end of 2016 the trace reads UTC, 23:59:60
// included, and its offsets are against UTC: a daemon that arms the kernel
// stays within microseconds through the leap, the kernel's inserted second
// marked in the leap column; a clock left alone (-D) ends a second ahead.
TEST(Horlosim, TraceMarksTheLeapSecondAndMeasuresAgainstUtc)
{
    struct Case {
        const char *dry;
        int leaps;
        double offset_after;  // the offset from 00:00:01 on
        double within;
    } cases[] = {
        {"", 1, 0, 1e-4},
        {"-D", 0, 1, 1e-3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dry);
        Scratch s;
        std::vector<std::string> args = {"-f", harness::write_file(s.path("dcf.conf"), "dcf77 0 pps device /dev/pps0\n"),
                                         "--start", "2016-12-31T23:50:00Z", "--duration", "15m",
                                         "--pps", "/dev/pps0:dcf77", "--trace", s.path("t.csv")};
        // The empty string stands for no option; passed on, it would reach the simulator as an
        // argument of its own.
        if (*c.dry)
            args.push_back(c.dry);
        run_result r = run_sim(s, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_of(r.out)["leap_seconds"], std::to_string(c.leaps)) << r.out;
        const std::string text = harness::read_file(s.path("t.csv"));
        // From 23:50:00 it is 599 s to 23:59:59. The inserted second takes 600, so midnight comes
        // at 601, and the 900 rows of the 15 minutes include the leap second.
        EXPECT_NE(text.find("\n2016-12-31T23:59:59Z,599,"), std::string::npos);
        EXPECT_NE(text.find("\n2016-12-31T23:59:60Z,600,"), std::string::npos);
        EXPECT_NE(text.find("\n2017-01-01T00:00:00Z,601,"), std::string::npos);
        auto rows = read_trace(s.path("t.csv"));
        ASSERT_EQ(rows.size(), 900u);
        int marked = 0;
        for (const trace_row &row : rows) {
            if (row.leap != 0) {
                EXPECT_EQ(row.elapsed, 600);
                EXPECT_EQ(row.leap, 1);
                marked++;
            }
            // The first five minutes are left for locking. Row 600, the leap second itself,
            // belongs to neither range: its offset is not compared, only its mark.
            if (row.elapsed >= 300 && row.elapsed < 600) {
                EXPECT_NEAR(row.offset, 0, c.within) << row.elapsed;
            } else if (row.elapsed > 600) {
                EXPECT_NEAR(row.offset, c.offset_after, c.within) << row.elapsed;
            }
        }
        // Exactly one row is marked in the steered run, none in the dry one.
        EXPECT_EQ(marked, c.leaps);
    }
}

TEST(Horlosim, TraceShowsWhenTheTimeIsNotServed)
{
    // 600 ppm: beyond what the kernel frequency corrects, the clock drifts
    // off while the state stays locked.
    Scratch s;
    run_result r = run_sim(s, {"-f", harness::write_file(s.path("pps.conf"), pps_config),
                               "--freq", "600ppm", "--pps", "/dev/pps0:pulse,jitter=1e-6",
                               "--duration", "1h", "--trace", s.path("t.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = read_trace(s.path("t.csv"));
    // The Linux kernel corrects at most 500 ppm, which leaves about 100 ppm here: the offset needs
    // roughly 0.128 / 100e-6 = 1280 s to reach the bound, well within the hour.
    ASSERT_EQ(rows.size(), 3600u);
    EXPECT_EQ(rows[60].state, "<utc_lock>");
    EXPECT_EQ(rows[60].pll_locked, 1);
    EXPECT_EQ(rows.back().state, "<utc_lock>");
    EXPECT_EQ(rows.back().pll_locked, 0);
    EXPECT_GT(std::fabs(rows.back().offset), 0.128);
    // The turn comes ten ticks after the offset passed the bound.
    size_t beyond = 0;
    while (beyond < rows.size() && std::fabs(rows[beyond].offset) <= 0.128)
        beyond++;
    // Fails if the bound was never passed, and keeps the index beyond + 15 inside the rows.
    // Fifteen rows give the ten ticks some margin.
    ASSERT_LT(beyond + 15, rows.size());
    EXPECT_EQ(rows[beyond].pll_locked, 1);
    EXPECT_EQ(rows[beyond + 15].pll_locked, 0);
    const std::string warning = "clock offset ";
    EXPECT_NE(r.err.find(warning), std::string::npos) << "the warning, once";
    // First and last occurrence coincide when the text appears once. They would also coincide,
    // both as npos, if it were missing, which the line above rules out.
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find(" s beyond 0.128 s, not serving time\n"), std::string::npos) << r.err;
}

} // namespace

namespace {

// A restart with the drift file of the run before: the loop goes on at the
// frequency and stage it had, instead of learning the oscillator again.
TEST(Horlosim, ARestartWithTheDriftFileSettlesAtOnce)
{
    Scratch s;
    const std::string drift = s.path("horlod.drift");
    auto run = [&](const char *start) {
        run_result r = run_sim(s, {"-f", harness::write_file(s.path("pps.conf"), pps_config),
                                   "--freq", "115ppm", "--offset", "0.0002", "--pps",
                                   "/dev/pps0:pulse,jitter=1e-6", "--duration", "4h",
                                   "--start", start, "--drift-file", drift});
        // Not fatal, because the lambda returns a value; both runs use the same drift path, and so
        // must come one after the other.
        EXPECT_EQ(r.status, 0) << r.err;
        return summary_of(r.out);
    };
    auto cold = run("2026-12-18T00:00:00Z");
    ASSERT_TRUE(fs::exists(drift)) << "written at the end of the run";
    // Starts exactly where the first run of four hours ended, so the drift file is fresh by the
    // simulated clock.
    auto warm = run("2026-12-18T04:00:00Z");
    ASSERT_NE(cold["time_to_pll_stage5"], "never");
    ASSERT_NE(warm["time_to_pll_stage5"], "never");
    // The restart must be more than twenty times faster: if the cold run took 2000 s to reach the
    // stage, the warm one has to do it in under 100 s.
    EXPECT_LT(std::stol(warm["time_to_pll_stage5"]) * 20, std::stol(cold["time_to_pll_stage5"]));
    EXPECT_LT(std::stod(warm["offset_rms_second_half"]),
              1.2 * std::stod(cold["offset_rms_second_half"]));
    EXPECT_EQ(warm["pll_restarts_settled"], "0");
    // The 0.2 ms that the clock is off at the start must be taken out by the loop alone.
    EXPECT_EQ(warm["steps"], "0");
}

} // namespace
