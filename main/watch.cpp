// Status LEDs: once a second, aligned to the UTC second, show run, source,
// PLL settling, lock and the UTC second; decide pll_locked on the way.
//
// The LEDs take led(4) control strings: "0" off, "1" on, "s..." a sequence
// of 'A'-'J' (on 1-10 tenths) and 'a'-'j' (off 1-10 tenths), ending the
// sequence instead of repeating it when the last character is '.'.  Where a
// device node is missing, the Linux LED class is driven instead: steady
// states through trigger "none" and brightness, sequences through the
// "pattern" trigger.
#include "internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct led {
    led(const char *n, const char *m) : name(n), missing(m) {}
    const char *name;
    const char *missing; // warning when neither form exists
    int fd = -1;         // led(4) device node
    std::string sysdir;  // LED class directory, when no node exists
    int max_brightness = 1;
    bool patterned = false; // "pattern" trigger currently installed
};

led leds[] = {
    {"gpio21", "Could not open RUN led"},
    {"gpio6", "Could not open SRC led"},
    {"gpio7", "Could not open LOCK led"},
    {"gpio8", "Could not open TIME led"},
    {"gpio5", "Could not open UTC_SECOND led"},
};
led &fd_run = leds[0];
led &fd_src = leds[1];
led &fd_lock = leds[2];
led &fd_time = leds[3];
led &fd_sec = leds[4];

evTimerID watch_tid;
bool watch_running = false;

bool write_attr(const std::string &dir, const char *attr, const std::string &text)
{
    int fd = open((dir + "/" + attr).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

int read_max_brightness(const std::string &dir)
{
    char buf[32] = {};
    int fd = open((dir + "/max_brightness").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    int v = n > 0 ? atoi(buf) : 0;
    return v > 0 ? v : 1;
}

// led(4) sequence to the pattern trigger's "brightness duration" pairs; each
// step is held flat (equal brightness at both ends, then a zero-time jump).
std::string led_pattern(const char *seq, int on)
{
    std::string out;
    for (const char *p = seq + 1; *p && *p != '.'; p++) {
        int level;
        int tenths;
        if (*p >= 'A' && *p <= 'J') {
            level = on;
            tenths = *p - 'A' + 1;
        } else if (*p >= 'a' && *p <= 'j') {
            level = 0;
            tenths = *p - 'a' + 1;
        } else {
            continue;
        }
        std::string b = std::to_string(level);
        if (!out.empty())
            out += ' ';
        out += b + ' ' + std::to_string(tenths * 100) + ' ' + b + " 0";
    }
    return out;
}

void sys_write(led &l, const char *s)
{
    if (s[0] != 's') {
        write_attr(l.sysdir, "trigger", "none");
        l.patterned = false;
        write_attr(l.sysdir, "brightness", s[0] == '1' ? std::to_string(l.max_brightness) : "0");
        return;
    }
    if (!l.patterned)
        l.patterned = write_attr(l.sysdir, "trigger", "pattern");
    const bool once = s[std::strlen(s) - 1] == '.';
    write_attr(l.sysdir, "repeat", once ? "1" : "-1");
    write_attr(l.sysdir, "pattern", led_pattern(s, l.max_brightness));
}

// One write of exactly the string's characters; results are ignored.
void led_write(led &l, const char *s)
{
    if (l.fd >= 0) {
        ssize_t r = write(l.fd, s, std::strlen(s));
        (void)r;
    } else if (!l.sysdir.empty()) {
        sys_write(l, s);
    }
}

void led_open(led &l, const char *dev_dir, const char *sys_dir)
{
    std::string node = std::string(dev_dir) + "/" + l.name;
    l.fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    const int open_errno = errno;
    l.sysdir.clear();
    l.patterned = false;
    if (l.fd >= 0)
        return;
    std::string dir = std::string(sys_dir) + "/" + l.name;
    if (access((dir + "/brightness").c_str(), W_OK) == 0) {
        l.sysdir = dir;
        l.max_brightness = read_max_brightness(dir);
        return;
    }
    // The warning names the device node's failure, not the fallback's.
    errno = open_errno;
    LogErr(Lwarn, "%s", l.missing);
}

bool time_known() { return clk_state > UTC_STEP; }

const char *lock_string(int st)
{
    if (st >= 4)
        return (clk_state == UTC_LOCK || clk_state == COAST || clk_state == FRAC_LOCK)
                   ? "sajA."
                   : "saA.";
    if (st == 3)
        return "saAaA.";
    if (st == 2)
        return "saAaAaA.";
    return "1";
}

} // namespace

extern "C" {

long watch_interval(struct timespec utc)
{
    long r = NS_PER_SEC - utc.tv_nsec;
    if (r <= 999999)
        r += NS_PER_SEC;
    return r;
}

void watch_timer(evContext ctx, void *uap, struct timespec due, struct timespec)
{
    led_write(fd_sec, time_known() ? "1" : "0");

    struct timespec now = evUTCTime();
    long r = watch_interval(now);
    if (evResetTimer(ctx, watch_tid, watch_timer, uap, due,
                     evConsTime(r / NS_PER_SEC, r % NS_PER_SEC)) != 0)
        LOGASSERT("evResetTimer(watch_timer, %d)", static_cast<int>(r));

    if (time_known()) {
        time_t sec = now.tv_sec + (now.tv_nsec > 500000000L ? 1 : 0);
        led_write(fd_sec, sec % 60 == 0 ? "sDa." : "sAa.");
    }
    led_write(fd_run, "sJAj.");
    led_write(fd_src, selsrc ? "sjaA." : "1");

    switch (clk_state) {
    case UTC_LOCK:
    case FRAC_LOCK:
        led_write(fd_time, "sJAa.");
        pll_locked = 1;
        break;
    case COAST:
        led_write(fd_time, "saJa.");
        pll_locked = 1;
        break;
    default:
        led_write(fd_time, "0");
        pll_locked = 0;
        break;
    }
    // A clock far off is not served, whatever the state says.
    if (clockstate_far_off())
        pll_locked = 0;
    led_write(fd_lock, lock_string(pll_state.st));
}

void fini_watch(evContext ctx)
{
    if (watch_running && evClearTimer(ctx, watch_tid) != 0)
        LOGASSERT("evClearTimer(watch_timer)");
    watch_running = false;
    for (led &l : leds) {
        if (l.fd >= 0)
            close(l.fd);
        l.fd = -1;
        l.sysdir.clear();
    }
}

void init_watch(evContext ctx, const char *dev_dir, const char *sys_dir)
{
    // Without an LED directory (the simulator) the LEDs stay dark and
    // unopened, so nothing warns about them either.
    if (dev_dir && sys_dir)
        for (led &l : leds)
            led_open(l, dev_dir, sys_dir);
    if (evSetTimer(ctx, watch_timer, nullptr, evNowTime(), evConsTime(1, 0), &watch_tid) != 0)
        LOGASSERT("evSetTimer(watch_timer)");
    if (evConfigTimer(ctx, watch_tid, "rate", 1) != 0)
        LOGASSERT("evConfigTimer(watch_timer)");
    watch_running = true;
}

} // extern "C"
