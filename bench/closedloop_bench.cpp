// The closed discipline loop for 24 simulated hours: time to lock, time to
// PLL stage 5, and the true offset over the last 12 hours, for white phase
// noise of 1 us and 100 us (and any noise values given in microseconds).
//
//   closedloop_bench [-s seeds] [noise_us ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "closedloop.h"
#include "guard.h"

namespace {

constexpr double HOUR = 3600;

void run(double noise, unsigned long seed)
{
    closedloop::Config cfg;
    cfg.noise = noise;
    cfg.seed = seed;
    auto wall = std::chrono::steady_clock::now();
    closedloop::Loop loop(cfg);
    loop.window(12 * HOUR, 24 * HOUR);
    if (loop.run_until(24 * HOUR) != 0) {
        fprintf(stderr, "loop ended early\n");
        exit(1);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    printf("%9.1f %5lu %10.0f %10.0f %10.2f %12.3f %10.3f %10.2f %8.2f\n", noise * 1e6, seed,
           loop.t_lock, loop.t_stage4, loop.t_stage5 / HOUR, loop.rms() * 1e9,
           loop.rms() / noise * 100, loop.max_abs * 1e9, secs);
}

} // namespace

int main(int argc, char **argv)
{
    // Like every test binary: no clock-setting system call of this process
    // reaches the kernel.
    guard_real_clock_or_exit(argv[0]);
    unsigned long seeds = 1;
    int ch;
    while ((ch = getopt(argc, argv, "s:")) != -1) {
        if (ch != 's') {
            fprintf(stderr, "usage: %s [-s seeds] [noise_us ...]\n", argv[0]);
            return 2;
        }
        seeds = strtoul(optarg, nullptr, 10);
    }
    std::vector<double> noises;
    for (int i = optind; i < argc; i++)
        noises.push_back(atof(argv[i]) * 1e-6);
    if (noises.empty())
        noises = {1e-6, 100e-6};

    // No status file is named: the parts keep their chunks in private
    // memory, and no daemon's file is touched.
    closedloop::pll_defaults();

    printf("# clock +5.2 s, +40 ppm; one full-UTC sample per second; 24 h simulated;\n"
           "# offset statistics over hours 12-24\n");
    printf("# noise_us  seed    lock_s  stage4_s  stage5_h      rms_ns  rms/noise%%     max_ns   wall_s\n");
    for (double n : noises)
        for (unsigned long s = 1; s <= seeds; s++)
            run(n, s);
    return 0;
}
