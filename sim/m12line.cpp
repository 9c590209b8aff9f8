// The M12 receiver model on a pseudo-terminal in horlosim.  Everything the
// model writes is made visible on the daemon's side of the terminal before
// simulated time moves on (a poll of our own descriptor on that side
// flushes the terminal's input), so a run is the same every time.
#include "m12line.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <vector>

#include "m12model.h"
#include "nstime.h"
#include "simclock.h"
#include "simpps.h"

namespace {

// The receiver sends its Ha this long after the pulse of the second, and
// reads the host's commands this often.
constexpr int64_t HA_LATENCY_NS = 50000000;
constexpr long SERVICE_NS = 50000000;
constexpr int64_t PULSE_WIDTH_NS = 100000000;

struct line {
    std::string path;
    m12_options opt;
    std::unique_ptr<M12Receiver> rx;
    std::unique_ptr<M12Pulses> pulses;  // the pulse input's own stream
    int master = -1;
    int slave = -1;                     // ours: keeps the terminal open and flushes it
    evTimerID tid{};
    evTimerID service{};
    int64_t start_sec = 0;
    int64_t next_pulse = -1;
};

std::vector<std::unique_ptr<line>> lines;

void remove_links()
{
    for (const auto &l : lines)
        unlink(l->path.c_str());
}

// A link left by an earlier run whose terminal is gone may be replaced;
// anything else at the path is not ours to touch.
bool claim_path(const std::string &path, std::string &error)
{
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return errno == ENOENT || (error = "--m12 " + path + ": " + strerror(errno), false);
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    struct stat tst;
    if (!S_ISLNK(st.st_mode) || n <= 0 || (target[n] = '\0', strncmp(target, "/dev/pts/", 9) != 0) ||
        stat(path.c_str(), &tst) == 0) {
        error = "--m12 " + path + ": exists";
        return false;
    }
    return unlink(path.c_str()) == 0 || (error = "--m12 " + path + ": " + strerror(errno), false);
}

bool open_terminal(line &l, std::string &error)
{
    l.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const char *name = nullptr;
    if (l.master < 0 || grantpt(l.master) < 0 || unlockpt(l.master) < 0 || !(name = ptsname(l.master)) ||
        (l.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        error = std::string("--m12: pseudo-terminal: ") + strerror(errno);
        return false;
    }
    struct termios t;
    if (tcgetattr(l.slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(l.slave, TCSANOW, &t);
    }
    if (symlink(name, l.path.c_str()) < 0) {
        error = "--m12 " + l.path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void write_line(line &l, const std::string &s)
{
    if (l.master < 0)
        return;
    if (write(l.master, s.data(), s.size()) < 0 && errno != EAGAIN)
        warn("--m12 %s: write", l.path.c_str());
    struct pollfd p = {l.slave, POLLIN, 0};
    poll(&p, 1, 0);
}

int next_pulse(void *priv, struct timespec *a, struct timespec *c)
{
    auto *l = static_cast<line *>(priv);
    if (l->next_pulse < 0)
        l->next_pulse = simclock_true().tv_sec + 1;
    int64_t sec = l->next_pulse++;
    int64_t at = sec * NS_PER_SEC + static_cast<int64_t>(l->pulses->error(sec) * 1e9);
    *a = from_ns(at);
    *c = from_ns(at + PULSE_WIDTH_NS);
    return 0;
}

void hang_up(line &l)
{
    close(l.master);
    close(l.slave);
    l.master = l.slave = -1;
}

void second_timer(evContext, void *uap, struct timespec, struct timespec)
{
    auto *l = static_cast<line *>(uap);
    if (l->master < 0)
        return;
    l->rx->second(simclock_true().tv_sec);
    if (l->rx->hung_up())
        hang_up(*l);
}

// Reads what the host sent.  A read of the terminal first completes the
// terminal's pending input, which readiness reported by the event loop
// would not wait for; reading at fixed simulated instants keeps runs equal.
void service_timer(evContext, void *uap, struct timespec, struct timespec)
{
    auto *l = static_cast<line *>(uap);
    char buf[1024];
    ssize_t n;
    while (l->master >= 0 && (n = read(l->master, buf, sizeof buf)) > 0)
        l->rx->input(buf, static_cast<size_t>(n));
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, sep);)
        out.push_back(item);
    return out;
}

} // namespace

bool m12_line_add(const std::string &arg, unsigned long seed, std::string &error)
{
    auto l = std::make_unique<line>();
    size_t colon = arg.find(':');
    l->path = arg.substr(0, colon);
    if (l->path.empty()) {
        error = "--m12: want PATH[:key=value,...]: \"" + arg + "\"";
        return false;
    }
    l->opt.seed = seed;
    if (colon != std::string::npos &&
        !parse_m12_options(split(arg.substr(colon + 1), ','), l->opt, error)) {
        error = "--m12 " + l->path + ": " + error;
        return false;
    }
    for (const auto &o : lines)
        if (o->path == l->path) {
            error = "--m12 " + l->path + ": given twice";
            return false;
        }
    if (!claim_path(l->path, error))
        return false;
    l->pulses = std::make_unique<M12Pulses>(l->opt);
    if (!l->opt.pps.empty() &&
        simpps_add_generator(l->opt.pps.c_str(), next_pulse, l.get(), PPS_CAPTUREASSERT | PPS_CAPTURECLEAR) != 0) {
        error = "--m12 " + l->path + ": pps=" + l->opt.pps + ": cannot set up the simulated device";
        return false;
    }
    if (lines.empty())
        atexit(remove_links);
    line *lp = l.get();
    lines.push_back(std::move(l));
    if (!open_terminal(*lp, error))
        return false;
    lp->rx = std::make_unique<M12Receiver>(
        lp->opt, [lp](const std::string &s) { write_line(*lp, s); }, [](unsigned, int64_t, double) {});
    return true;
}

void m12_line_start(evContext ctx)
{
    for (const auto &l : lines) {
        struct timespec now = simclock_true();
        l->start_sec = now.tv_sec;
        int64_t wait = (NS_PER_SEC + HA_LATENCY_NS - now.tv_nsec) % NS_PER_SEC;
        struct timespec due = evAddTime(evNowTime(), from_ns(wait));
        if (evSetTimer(ctx, second_timer, l.get(), due, evConsTime(1, 0), &l->tid) < 0 ||
            evConfigTimer(ctx, l->tid, "rate", 1) < 0 ||
            evSetTimer(ctx, service_timer, l.get(), evNowTime(), evConsTime(0, SERVICE_NS), &l->service) < 0 ||
            evConfigTimer(ctx, l->service, "rate", 1) < 0)
            err(1, "evSetTimer(--m12 %s)", l->path.c_str());
    }
}

void m12_line_summary(FILE *f)
{
    for (const auto &l : lines) {
        int64_t at = l->rx->configured_at();
        if (at < 0)
            fprintf(f, "m12_time_to_sync_wait: never\n");
        else
            fprintf(f, "m12_time_to_sync_wait: %lld\n", static_cast<long long>(at - l->start_sec));
        fprintf(f, "m12_configurations: %d\n", l->rx->configurations());
        fprintf(f, "m12_almanac_pages_uploaded: %d\n", l->rx->almanac_pages_uploaded());
        fprintf(f, "m12_bad_commands: %d\n", l->rx->bad_commands());
    }
}
