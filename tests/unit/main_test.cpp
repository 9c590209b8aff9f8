// The daemon's start and finish: init_subsystems() and fini_subsystems()
// around a daemon that was put to work -- a telnet listener, an NTP server
// being resolved and polled, record and remote-RRD sockets with the
// resource report, DCF77 and M12 instances, the quorum plug-in and a plug-in
// copy of a module.  Finished, it leaves no descriptor open and nothing for
// the loop to wait for; started again, it works as the first time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "evsim.h"
#include "../../main/internal.h"
#include "command_words.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"

namespace {

std::set<std::string> open_descriptors()
{
    std::set<std::string> fds;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            fds.insert(e->d_name);
    if (d)
        closedir(d);
    return fds;
}

const char *const WORK[] = {
    "telnet 127.0.0.1",
    "ntpv4 0 server 127.0.0.1 poll 16",
    "record 127.0.0.1 6778",
    "rrrd host 127.0.0.1 resource on",
    "dcf77 0 tweak delay 0.001",
    "m12 0 almanac /tmp/almanac.bin",
    "load " HORLO_BUILD_DIR "/horlo.quorum",
    "load " HORLO_BUILD_DIR "/horlo.dcf77",
    "dcf77 1 tweak delay 0.001",
};

TEST(Main, FinishedTheDaemonHoldsNothingAndStartsAgain)
{
    harness::enter_namespaces();
    harness::fake_platform().clock_gettime_real = harness::machine_clock;
    struct daemon_settings settings;
    settings.status_file = harness::private_status_file();
    settings.led_dev_dir = settings.led_sys_dir = nullptr;
    Dopt = 1; // the kernel clock is not touched
    if (!evSimActive())
        evSimEnable(evConsTime(1000, 0));
    const std::set<std::string> before = open_descriptors();

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        evContext ctx;
        ASSERT_EQ(evCreate(&ctx), 0);
        init_subsystems(ctx, &settings);
        harness::MemoryStream out;
        for (const char *line : WORK) {
            harness::CommandWords w(line);
            EXPECT_EQ(ConfigCall(nullptr, ctx, out.f, nullptr, w.tok(), 0), 0) << line;
        }
        // Simulated seconds of work; the lookups' threads take real time.
        std::string said;
        for (int i = 0; i < 200 && said.find(" enabled\n") == std::string::npos; i++) {
            ASSERT_EQ(evSimRunUntil(ctx, evAddTime(evNowTime(), evConsTime(0, 100000000))), 0);
            usleep(10000);
            out.clear();
            harness::CommandWords w("show telnet");
            ConfigCall(nullptr, ctx, out.f, nullptr, w.tok(), 0);
            said = out.text();
        }
        ASSERT_EQ(evSimRunUntil(ctx, evAddTime(evNowTime(), evConsTime(20, 0))), 0);
        // The work got going: the console listens, the plug-ins are loaded.
        harness::CommandWords w("show load");
        ConfigCall(nullptr, ctx, out.f, nullptr, w.tok(), 0);
        said = out.text();
        EXPECT_NE(said.find("Telnet server on port 123 is enabled\n"), std::string::npos) << said;
        EXPECT_NE(said.find("load " HORLO_BUILD_DIR "/horlo.dcf77\n"), std::string::npos) << said;

        fini_subsystems(ctx);
        // Nothing left: no timer, no watch.
        errno = 0;
        EXPECT_EQ(evSimRunUntil(ctx, evAddTime(evNowTime(), evConsTime(10, 0))), -1);
        EXPECT_EQ(errno, ENOENT);
        evDestroy(ctx);
        EXPECT_EQ(open_descriptors(), before);
    }
    Dopt = 0;
}

} // namespace
