// The real horlod (-D) fed a clean DCF77 signal through "pps simulate": a
// file of the pulses a receiver would give from the next second on,
// stamped by this machine's clock, handed out as the clock reaches each
// pulse, minute marks included.  The daemon locks to full UTC within five
// minutes (about two and a half in practice: the test runs in real time).
#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../unit/dcf77_minutes.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

using namespace dcf77test;

constexpr int REAL_TIME_S = 330;    // one pulse a second, past the wait below
constexpr long DELAY_NS = 48000000; // the receiver delay the module assumes

// The receiver's pulses from second `first` on, `seconds` of them.
bool write_pulses(const std::string &path, time_t first, int seconds)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    unsigned seq = 0;
    for (time_t s = first; s < first + seconds; s++) {
        int bit = sent_bit(s);
        if (bit == 0)
            continue;  // the minute mark
        long end_ns = DELAY_NS + (bit > 0 ? 200000000 : 100000000);
        seq++;
        fprintf(f, "%u .%09ld %u %u .%09ld %u\n", static_cast<unsigned>(s), DELAY_NS, seq,
                static_cast<unsigned>(s), end_ns, seq);
    }
    return fclose(f) == 0;
}

TEST(Dcf77Simulate, RealTimePulseFileLocksTheDaemonToFullUtc)
{
    harness::enter_namespaces();
    berlin();
    const time_t now = time(nullptr);
    const std::string pulses = "/tmp/dcf77.pulses";
    ASSERT_TRUE(write_pulses(pulses, now + 1, REAL_TIME_S));
    const std::string conf = harness::write_file(
        "/tmp/dcf77.conf", "msg enable stdout debug source\n"
                           "dcf77 0 pps simulate " + pulses + "\n");
    harness::Daemon d({"-d", "-f", conf});
    const auto start = std::chrono::steady_clock::now();
    std::string out = d.wait_stdout("Clock state <src_switch> -> <utc_lock>", 300s);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_NE(out.find("Clock state <src_switch> -> <utc_lock>"), std::string::npos)
        << "no lock in " << took.count() << " s\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_LT(took, 300s);
    // The full-UTC reports agree with this machine's clock, whole seconds
    // included: the file's pulses are stamped by it.
    size_t utc = out.rfind(" <UTC>");
    ASSERT_NE(utc, std::string::npos);
    size_t open = out.rfind("(", utc);
    ASSERT_NE(open, std::string::npos);
    double delta = atof(out.c_str() + open + 1);
    EXPECT_NEAR(delta, 0, 1e-3) << out.substr(open, utc - open);
    d.kill_now();
}

} // namespace
