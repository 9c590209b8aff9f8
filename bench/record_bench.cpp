// Cost of sending records and remote RRD updates: one non-blocking system
// call each, to a collector on the loopback address that never reads.
//
//   record_bench [count]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "guard.h"
#include "../main/internal.h"
#include "udpcollector.h"

namespace {

void command(evContext ctx, std::string line)
{
    char *tok[8] = {};
    int n = 0;
    for (char *p = strtok(line.data(), " "); p && n < 7; p = strtok(nullptr, " "))
        tok[n++] = p;
    void *slot = nullptr;
    ConfigCall(nullptr, ctx, stdout, &slot, tok, 0);
    evMainLoop(ctx); // returns once the lookup has completed
}

template <class F> double ns_per_call(long count, F f)
{
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++)
        f();
    auto dt = std::chrono::steady_clock::now() - t0;
    return std::chrono::duration<double, std::nano>(dt).count() / static_cast<double>(count);
}

} // namespace

int main(int argc, char **argv)
{
    // Like every test binary: no clock-setting system call of this process
    // reaches the kernel.
    guard_real_clock_or_exit(argv[0]);
    long count = argc > 1 ? atol(argv[1]) : 200000;
    evContext ctx;
    if (evCreate(&ctx) < 0 || evSetOption(nullptr, "monotime", 1) < 0)
        return 1;
    init_config(ctx);
    init_log(ctx);
    init_record(ctx, daemon_settings{}.resource_interval);
    harness::UdpCollector collector;
    command(ctx, "record 127.0.0.1 " + std::to_string(collector.port()));
    command(ctx, "rrrd host 127.0.0.1 port " + std::to_string(collector.port()));

    unsigned char pll[200] = {};
    double rec = ns_per_call(count, [&] { record("PLL", 0, pll, sizeof pll); });
    static unsigned char big[30000];
    double cut = ns_per_call(count / 10, [&] { record("M12_OK", 1, big, sizeof big); });
    double rrd = ns_per_call(count, [] {
        rrrdupdate("pll", "offset:freq", "N:%.9f:%.3f", 1.25e-6, -12.5);
    });
    printf("record 200 B     %8.0f ns/call\n", rec);
    printf("record 30000 B   %8.0f ns/call (sent as 20000)\n", cut);
    printf("rrrdupdate       %8.0f ns/call\n", rrd);
    return 0;
}
