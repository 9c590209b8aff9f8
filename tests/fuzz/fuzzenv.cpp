// The environment every fuzz target starts in.  The targets run commands,
// open files and sockets and set the clock as the daemon would; the sandbox
// of run.sh (no network but loopback, nothing writable but the output
// directory) and the clock guard make sure none of that reaches the machine.
#include "fuzzenv.h"
#include "evsim.h"
#include "guard.h"
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string dir;
struct daemon_settings settings;
FILE *sink;
// Keyed by the bare name. Map nodes stay put when other names are added, so a path handed out
// earlier survives calls for other files.
std::map<std::string, std::string> files;

[[noreturn]] void refuse(const char *why)
{
    fprintf(stderr, "fuzz target: %s\n", why);
    exit(1);
}

bool only_loopback()
{
    struct ifaddrs *ifa;
    if (getifaddrs(&ifa) < 0)
        return false;
    // lo can be listed more than once, one entry per address, so names are judged instead of
    // entries counted.
    bool only = true;
    for (struct ifaddrs *i = ifa; i; i = i->ifa_next)
        if (strcmp(i->ifa_name, "lo") != 0)
            only = false;
    freeifaddrs(ifa);
    return only;
}

bool root_read_only()
{
    struct statvfs st;
    // A failed statvfs counts as writable, so doubt ends in a refusal.
    return statvfs("/", &st) == 0 && (st.f_flag & ST_RDONLY);
}

void make_private_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/horlofuzz.XXXXXX";
    // mkdtemp fills in the X's inside tmpl itself, so dir below receives the final name.
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) < 0)
        refuse(strerror(errno));
    dir = tmpl;
}

} // namespace

evContext fuzz_env_init(void)
{
    // Both checks come before anything is installed or created, so a refusal leaves nothing
    // behind.
    if (!only_loopback())
        refuse("a network interface other than loopback is up; run me through tests/fuzz/run.sh");
    if (!root_read_only())
        refuse("the root file system is writable; run me through tests/fuzz/run.sh");
    std::string error;
    if (!guard_real_clock(error))
        refuse(error.c_str());
    fuzz_platform_install();
    make_private_dir();
    // settings keeps bare pointers into these strings, so they are static. They are built once,
    // from dir, and so must follow make_private_dir.
    static const std::string shm = dir + "/horlo.shmem", leds = dir + "/leds";
    settings.status_file = shm.c_str();
    settings.led_dev_dir = leds.c_str();
    settings.led_sys_dir = leds.c_str();
    sink = fopen("/dev/null", "w");
    if (!sink)
        refuse(strerror(errno));

    // Simulated time begins at 1000 s, so the fuzz platform's clock first reads 1767225600 + 1000
    // = 1767226600 s.
    evSimEnable(evConsTime(1000, 0));
    evContext ctx;
    if (evCreate(&ctx) < 0 || evSetOption(nullptr, "monotime", 1) < 0)
        refuse("cannot create the event context");
    return ctx;
}

const struct daemon_settings *fuzz_env_settings(void) { return &settings; }

const char *fuzz_env_dir(void) { return dir.c_str(); }

FILE *fuzz_env_sink(void) { return sink; }

const char *fuzz_env_file(const char *name, const void *data, size_t len)
{
    std::string &path = files[name];
    path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    // Buffered data may fail only when fclose flushes it, hence the third check. With len 0 fwrite
    // returns 0, which matches, and the file is left empty.
    if (!f || fwrite(data, 1, len, f) != len || fclose(f) != 0)
        refuse(strerror(errno));
    return path.c_str();
}

void fuzz_env_command(evContext ctx, std::initializer_list<const char *> words)
{
    std::vector<char *> tok;
    for (const char *w : words)
        tok.push_back(const_cast<char *>(w));
    tok.push_back(nullptr);
    if (ConfigCall(nullptr, ctx, sink, nullptr, tok.data(), 0) != 0)
        refuse("a set-up command failed");
}

void fuzz_env_run(evContext ctx, double seconds)
{
    evSimRunUntil(ctx, evAddTime(evNowTime(), evSecTime(seconds)));
}
