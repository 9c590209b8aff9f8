// The drift file: the frequency the loop has learned and the stage it had
// reached, so that a restarted daemon goes on from there instead of learning
// the oscillator again.  Written once an hour while locked and at a clean
// exit, through a fresh temporary file in the same directory that is synced
// and renamed over the old one, so a crash or a full disk leaves the old file
// whole; read at start only from a regular file of root or the daemon's user
// that is recent and plausible.
#include "internal.h"
#include "platform.h"
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr double DEFAULT_MAX_AGE = 7 * 86400.0;
constexpr double MAX_FREQ = 500e-6;         // what the kernel can steer
constexpr size_t MAX_FILE = 4096;           // a drift file is some hundred bytes
constexpr time_t SAVE_INTERVAL = 3600;
constexpr const char *MAGIC = "horlod drift 1";
constexpr const char *USAGE = "driftfile $path [maxage $seconds]";

struct drift_state {
    std::string path;
    double max_age = DEFAULT_MAX_AGE;
    evContext ctx{};
    evTimerID tid{};
    bool timer = false;
    bool read_once = false;   // the file is read at start only
    time_t last_saved = 0;
};

drift_state drift;
bool started = false; // the command is registered

time_t now_utc()
{
    struct timespec ts;
    return plat_clock_gettime(&ts) == 0 ? ts.tv_sec : time_t(-1);
}

// ---- reading ----

// Why a file the daemon is to trust is refused, or null.
const char *untrusted(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return strerror(errno);
    if (const char *why = not_regular(st.st_mode))
        return why;
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "not written by root or the daemon's user alone";
    if (st.st_size > off_t(MAX_FILE))
        return "too large for a drift file";
    return nullptr;
}

// The file's contents; with *why set when it cannot be had, *missing when
// there is none.
std::string read_file(const char *path, const char **why, bool *missing)
{
    *why = nullptr;
    *missing = false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
        return "";
    }
    std::string text;
    if (!(*why = untrusted(fd))) {
        char buf[MAX_FILE + 1];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0)
            *why = strerror(errno);
        else if (size_t(n) > MAX_FILE)
            *why = "too large for a drift file";  // it grew since
        else
            text.assign(buf, size_t(n));
    }
    close(fd);
    return text;
}

bool number(const std::string &text, double *v)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    *v = strtod(text.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(*v);
}

struct saved {
    double written, freq;
    struct pll_resume r;
};

// Parses and checks the contents; null when fine, else why not.
const char *parse(const std::string &text, saved *out)
{
    size_t eol = text.find('\n');
    if (text.compare(0, eol, MAGIC) != 0)
        return "not a drift file";
    std::map<std::string, double> v;
    for (size_t pos = eol; pos != std::string::npos && pos + 1 < text.size();) {
        size_t next = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, next == std::string::npos ? std::string::npos
                                                                          : next - pos - 1);
        pos = next;
        size_t sp = line.find(' ');
        double x;
        if (sp == std::string::npos || !number(line.substr(sp + 1), &x) ||
            !v.emplace(line.substr(0, sp), x).second)
            return "a line that does not parse";
    }
    for (const char *key : {"written", "frequency", "stage", "wa", "mj", "c", "wamin"})
        if (!v.count(key))
            return "an entry missing";
    out->written = v["written"];
    out->freq = v["frequency"];
    out->r.st = int(v["stage"]);
    out->r.wa = v["wa"];
    out->r.mj = v["mj"];
    out->r.c = v["c"];
    out->r.wamin = v["wamin"];
    if (!(std::fabs(out->freq) <= MAX_FREQ))
        return "a frequency beyond 500 ppm";
    if (v["stage"] != out->r.st || out->r.st < 0 || out->r.st > 5 || !(out->r.wa > 0) ||
        out->r.wa > 1 || !(out->r.mj >= 1) || out->r.mj > 1e12 || std::fabs(out->r.c) > 1e-9 ||
        out->r.wamin < 0 || out->r.wamin > 1)
        return "stage data out of range";
    return nullptr;
}

void load(void)
{
    const char *path = drift.path.c_str();
    const char *why = nullptr;
    bool missing = false;
    std::string text = read_file(path, &why, &missing);
    if (why) {
        if (missing)
            Log(Linfo, "driftfile %s: none yet, the loop starts cold", path);
        else
            Log(Lwarn, "driftfile %s: %s, not used", path, why);
        return;
    }
    saved s{};
    if ((why = parse(text, &s))) {
        Log(Lwarn, "driftfile %s: %s, not used", path, why);
        return;
    }
    const double age = double(now_utc()) - s.written;
    if (!(std::fabs(age) <= drift.max_age)) {
        Log(Lwarn, "driftfile %s: written %.0f s %s, beyond %g s, not used", path,
            std::fabs(age), age < 0 ? "ahead of the clock" : "ago", drift.max_age);
        return;
    }
    pll_warm_start(s.freq, &s.r);
    Log(Linfo, "driftfile %s: frequency %.3f ppm, stage %d, written %.0f s ago", path,
        s.freq * 1e6, s.r.st, age);
}

// ---- writing ----

bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::string contents(time_t now)
{
    struct pll_resume r;
    pll_resume_data(&r);
    char buf[512];
    snprintf(buf, sizeof buf,
             "%s\nwritten %ld\nfrequency %.9e\nstage %d\nwa %.9e\nmj %.9e\nc %.9e\nwamin %.9e\n",
             MAGIC, long(now), pll_base() + pll_state.b, r.st, r.wa, r.mj, r.c, r.wamin);
    return buf;
}

// What the loop knows is worth keeping once its frequency integrator runs.
bool learned() { return pll_state.st >= 3; }

void save(void)
{
    if (Dopt)
        return;  // a loop that steers nothing has learned nothing
    const char *path = drift.path.c_str();
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        Log(Lwarn, "driftfile %s: %s, not replaced", path,
            S_ISLNK(st.st_mode) ? "a symbolic link" : not_regular(st.st_mode));
        return;
    }
    const char *slash = strrchr(path, '/');
    std::string tmp = (slash ? std::string(path, size_t(slash - path + 1)) : std::string()) +
                      ".horlod-drift.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        LogErr(Lwarn, "driftfile %s: cannot create %s", path, tmp.c_str());
        return;
    }
    const time_t now = now_utc();
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, contents(now)) && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        Log(Lwarn, "driftfile %s: %s, the old file is kept", path, strerror(e));
        return;
    }
    drift.last_saved = now;
}

void save_timer(evContext, void *, struct timespec, struct timespec)
{
    if ((clk_state == UTC_LOCK || clk_state == FRAC_LOCK) && learned())
        save();
}

void stop_timer(void)
{
    if (drift.timer)
        evClearTimer(drift.ctx, drift.tid);
    drift.timer = false;
}

void start_timer(evContext ctx)
{
    stop_timer();
    drift.ctx = ctx;
    const struct timespec every = evConsTime(SAVE_INTERVAL, 0);
    if (evSetTimer(ctx, save_timer, nullptr, evAddTime(evNowTime(), every), every, &drift.tid) != 0)
        LOGASSERT("evSetTimer(driftfile)");
    drift.timer = true;
}

// ---- the command ----

void show(FILE *f)
{
    if (drift.path.empty())
        fprintf(f, "no driftfile");
    else if (drift.last_saved == 0)
        fprintf(f, "driftfile %s, maxage %g s, not written yet", drift.path.c_str(), drift.max_age);
    else
        fprintf(f, "driftfile %s, maxage %g s, last written at %ld", drift.path.c_str(),
                drift.max_age, long(drift.last_saved));
    fprintf(f, "; frequency base %.3f ppm\n", pll_base() * 1e6);
}

int driftfile_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, USAGE);
        return 0;
    }
    if (flag & CFG_SHOW) {
        show(f);
        return 0;
    }
    if (flag & CFG_NEGATE) {
        stop_timer();
        drift.path.clear();
        return 0;
    }
    double max_age = DEFAULT_MAX_AGE;
    if (!tok[0] || !*tok[0] ||
        (tok[1] && (strcmp(tok[1], "maxage") != 0 || !number(tok[2] ? tok[2] : "", &max_age) ||
                    max_age <= 0 || tok[3]))) {
        ConfigHelp(f, USAGE);
        return -1;
    }
    drift.path = tok[0];
    drift.max_age = max_age;
    start_timer(ctx);
    if (!drift.read_once) {
        drift.read_once = true;
        load();
    }
    return 0;
}

} // namespace

extern "C" {

void init_drift(evContext)
{
    drift = drift_state{};
    started = true;
    ConfigAdd(nullptr, "driftfile", driftfile_cmd, "keep the loop's frequency across restarts");
}

void fini_drift(evContext)
{
    if (!drift.path.empty() && learned())
        save();
    stop_timer();
    drift = drift_state{};
    if (started)
        ConfigDel(nullptr, "driftfile");
    started = false;
}

} // extern "C"
