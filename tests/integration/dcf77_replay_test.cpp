// A recorded DCF77 pulse stream replayed: horlosim feeds a pulse input from
// an edge file, one pulse a line, and the dcf77 module decodes, locks and
// disciplines the simulated clock from it as from a live receiver.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../unit/dcf77_minutes.h"
#include "harness.h"
#include "program.h"

namespace {

using namespace dcf77test;
using namespace std::chrono_literals;

// Ten minutes of a receiver with a 48 ms delay, as the kernel would have
// stamped them by a true clock.
std::string write_edges(const std::string &path, time_t first, int seconds)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return "";
    unsigned seq = 0;
    for (time_t s = first; s < first + seconds; s++) {
        int bit = sent_bit(s);
        if (bit == 0)
            continue;  // the minute mark
        long start_ns = 48000000, end_ns = start_ns + (bit > 0 ? 200000000 : 100000000);
        seq++;
        fprintf(f, "%u .%09ld %u %u .%09ld %u\n", static_cast<unsigned>(s), start_ns, seq,
                static_cast<unsigned>(s), end_ns, seq);
    }
    fclose(f);
    return path;
}

TEST(Dcf77Replay, EdgeFileDrivesTheReceiverToLock)
{
    berlin();
    char dir[] = "/tmp/dcf77_replay.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const time_t start = utc(2026, 12, 18, 9, 59, 30);
    std::string edges = write_edges(std::string(dir) + "/edges", start + 1, 600);
    std::string conf = harness::write_file(std::string(dir) + "/dcf77.conf", "dcf77 0 pps device /dev/pps0\n");
    ASSERT_FALSE(edges.empty());
    harness::ProgramResult r = harness::run_program(
        {HORLOSIM_PATH, "-f", conf, "--pps", "/dev/pps0:file=" + edges, "--start", "@" + std::to_string(start),
         "--offset", "2", "--freq", "20ppm", "--duration", "600"},
        60s);
    unlink(edges.c_str());
    unlink(conf.c_str());
    rmdir(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("final_state: <utc_lock>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("final_source: dcf77_0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("steps: 1\n"), std::string::npos) << r.out;
}

} // namespace
