// Simulated PPS devices.  Pulse edges come from a feed in true time; the
// first fetch after an edge's true time has passed captures it, stamped with
// the simulated system clock at that true instant, and advances the flank's
// sequence number -- as the kernel does, only for the flanks the parameters
// capture.  Descriptors of simulated devices are real descriptors on
// /dev/null, so they stay valid and unique beside the process's others;
// everything not simulated falls through to the Linux calls.
#include "simpps.h"

#include "platform.h"
#include "simclock.h"
#include "nstime.h"
#include "ppsline.h"
#include "simrng.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int FULL_CAPS = PPS_CAPTUREBOTH | PPS_ECHOASSERT | PPS_ECHOCLEAR;
// Every simulated device delivers timespec stamps and could wait.
constexpr int ALWAYS_CAPS = PPS_TSFMT_TSPEC | PPS_CANWAIT;
// Pulses captured by one fetch at most, so a feed that does not move
// forward cannot hold the caller; the rest follow at the next fetch.
constexpr int MAX_PULSES_PER_FETCH = 1 << 20;
// Consecutive dropped pulses after which a 1 PPS output counts as dead.
constexpr int MAX_DROPOUTS = 1000000;

// A 1 PPS output: a pulse at every true second from the first one after
// the output is first consulted.
class PulseOutput {
public:
    PulseOutput(double width, double jitter, double dropout, unsigned long seed)
        : width_ns_(std::llround(width * 1e9)), jitter_(jitter), dropout_(dropout), rng_(seed, 0x632BE59BD9B4E019ULL)
    {
    }

    int next(struct timespec *a, struct timespec *c)
    {
        if (dropout_ >= 1)
            return -1;  // a dead output
        if (!started_) {
            second_ = simclock_true().tv_sec + 1;
            started_ = true;
        }
        for (int i = 0; i < MAX_DROPOUTS; i++) {
            int64_t sec = second_++;
            // Both draws for every second, so that a seed gives the same
            // jitter for a second whatever the dropout.
            double jitter = jitter_ * rng_.gauss();
            bool dropped = rng_.uniform() <= dropout_;
            if (dropped || in_gap(sec))
                continue;
            int64_t start = sec * NS_PER_SEC + delay_ns_ + std::llround(jitter * 1e9);
            *a = from_ns(start);
            *c = from_ns(start + width_ns_);
            return 0;
        }
        return -1;
    }

    static int next_cb(void *priv, struct timespec *a, struct timespec *c)
    {
        return static_cast<PulseOutput *>(priv)->next(a, c);
    }

    void add_gap(int64_t from_sec, int64_t to_sec) { gaps_.emplace_back(from_sec, to_sec); }
    void set_delay(double delay) { delay_ns_ = std::llround(delay * 1e9); }

private:
    bool in_gap(int64_t sec) const
    {
        for (const auto &[from, to] : gaps_)
            if (sec >= from && sec < to)
                return true;
        return false;
    }

    int64_t width_ns_;
    int64_t delay_ns_ = 0;  // of the leading edge after the true second
    double jitter_, dropout_;
    SimRng rng_;
    bool started_ = false;
    int64_t second_ = 0;
    std::vector<std::pair<int64_t, int64_t>> gaps_; // true seconds [from, to) without pulses
};

// One line of an edge file: both edges in true time, with the sequence
// numbers the line gives.
struct FileEvent {
    int64_t assert_ns;
    pps_seq_t assert_seq;
    int64_t clear_ns;
    pps_seq_t clear_seq;
};

struct Device {
    int caps = 0;
    pps_params_t params{};
    pps_info_t info{};

    // Generator feed.
    simpps_next_t *next = nullptr;
    void *priv = nullptr;
    std::unique_ptr<PulseOutput> pulse;
    bool pending = false;       // a pulse fetched from the feed, not yet complete
    bool assert_done = false;
    int64_t pending_assert = 0, pending_clear = 0;
    bool exhausted = false;

    // File feed.
    std::vector<FileEvent> events;
    size_t released = 0;
    bool from_file = false;
};

struct Registry {
    std::map<std::string, std::shared_ptr<Device>> by_path;
    std::map<int, std::shared_ptr<Device>> by_fd;
    std::set<pps_handle_t> handles;
};

Registry reg;

Device *device_of_fd(int fd)
{
    auto it = reg.by_fd.find(fd);
    return it == reg.by_fd.end() ? nullptr : it->second.get();
}

Device *device_of_handle(pps_handle_t h) { return reg.handles.count(h) ? device_of_fd(h) : nullptr; }

bool simulated_handle(pps_handle_t h) { return reg.by_fd.count(h) != 0; }

void capture(Device *d, int flank, int64_t true_ns)
{
    if (!(d->params.mode & flank))
        return;
    struct timespec stamp = simclock_system_at(from_ns(true_ns));
    if (flank == PPS_CAPTUREASSERT) {
        d->info.assert_sequence++;
        d->info.assert_timestamp = stamp;
    } else {
        d->info.clear_sequence++;
        d->info.clear_timestamp = stamp;
    }
}

void advance_generator(Device *d, int64_t now)
{
    for (int i = 0; i < MAX_PULSES_PER_FETCH; i++) {
        if (!d->pending) {
            if (d->exhausted)
                return;
            struct timespec a, c;
            if (d->next(d->priv, &a, &c) != 0) {
                d->exhausted = true;
                return;
            }
            d->pending = true;
            d->assert_done = false;
            d->pending_assert = to_ns(a);
            // A pulse ends no earlier than it starts.
            d->pending_clear = std::max(to_ns(c), d->pending_assert);
        }
        if (!d->assert_done) {
            if (d->pending_assert > now)
                return;
            capture(d, PPS_CAPTUREASSERT, d->pending_assert);
            d->assert_done = true;
        }
        if (d->pending_clear > now)
            return;
        capture(d, PPS_CAPTURECLEAR, d->pending_clear);
        d->pending = false;
    }
}

void advance_file(Device *d, int64_t now)
{
    while (d->released < d->events.size()) {
        const FileEvent &e = d->events[d->released];
        if (std::max(e.assert_ns, e.clear_ns) > now)
            return;
        if (d->params.mode & PPS_CAPTUREASSERT) {
            d->info.assert_sequence = e.assert_seq;
            d->info.assert_timestamp = simclock_system_at(from_ns(e.assert_ns));
        }
        if (d->params.mode & PPS_CAPTURECLEAR) {
            d->info.clear_sequence = e.clear_seq;
            d->info.clear_timestamp = simclock_system_at(from_ns(e.clear_ns));
        }
        d->released++;
    }
}

void advance(Device *d)
{
    int64_t now = to_ns(simclock_true());
    if (d->from_file)
        advance_file(d, now);
    else
        advance_generator(d, now);
}

std::shared_ptr<Device> new_device(int caps)
{
    auto d = std::make_shared<Device>();
    d->caps = caps | ALWAYS_CAPS;
    d->params.api_version = PPS_API_VERS;
    d->params.mode = PPS_TSFMT_TSPEC | (caps & PPS_CAPTUREBOTH);
    return d;
}

int add_device(const char *path, std::shared_ptr<Device> d)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (reg.by_path.count(path)) {
        errno = EEXIST;
        return -1;
    }
    reg.by_path[path] = std::move(d);
    return 0;
}

// ---- edge files ----

bool parse_event(const std::string &line, FileEvent *e)
{
    pps_info_t info;
    if (!pps_sim_line_parse(line.c_str(), &info))
        return false;
    *e = {to_ns(info.assert_timestamp), info.assert_sequence, to_ns(info.clear_timestamp),
          info.clear_sequence};
    return true;
}

// Reads every line; a line the format does not fit rejects the file.
bool read_events(FILE *fp, std::vector<FileEvent> *out)
{
    std::string line;
    auto take = [&]() {
        FileEvent e;
        if (line.size() > PPS_SIM_LINE_MAX || !parse_event(line, &e))
            return false;
        out->push_back(e);
        line.clear();
        return true;
    };
    for (;;) {
        int c = getc(fp);
        if (c == EOF)
            return !ferror(fp) && (line.empty() || take());
        if (c == '\n') {
            if (!take())
                return false;
        } else if (line.size() <= PPS_SIM_LINE_MAX) {
            line.push_back(static_cast<char>(c));
        }
    }
}

} // namespace

extern "C" {

int simpps_add_generator(const char *path, simpps_next_t *next, void *priv, int caps)
{
    if (next == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto d = new_device(caps);
    d->next = next;
    d->priv = priv;
    return add_device(path, std::move(d));
}

int simpps_add_pulse(const char *path, double width, double jitter, double dropout,
                     unsigned long seed)
{
    if (!(width >= 0) || !(jitter >= 0) || !(dropout >= 0 && dropout <= 1)) {
        errno = EINVAL;
        return -1;
    }
    auto d = new_device(FULL_CAPS);
    d->pulse = std::make_unique<PulseOutput>(width, jitter, dropout, seed);
    d->next = PulseOutput::next_cb;
    d->priv = d->pulse.get();
    return add_device(path, std::move(d));
}

int simpps_pulse_gap(const char *path, struct timespec from, struct timespec to)
{
    auto it = reg.by_path.find(path);
    if (it == reg.by_path.end() || !it->second->pulse) {
        errno = ENOENT;
        return -1;
    }
    // A pulse of second s starts at s (plus jitter): the gap covers the
    // pulses of the seconds from the first whole one at or after `from`.
    int64_t first = from.tv_sec + (from.tv_nsec > 0 ? 1 : 0);
    int64_t end = to.tv_sec + (to.tv_nsec > 0 ? 1 : 0);
    it->second->pulse->add_gap(first, end);
    return 0;
}

int simpps_pulse_delay(const char *path, double delay)
{
    auto it = reg.by_path.find(path);
    if (it == reg.by_path.end() || !it->second->pulse || !std::isfinite(delay)) {
        errno = it == reg.by_path.end() || !it->second->pulse ? ENOENT : EINVAL;
        return -1;
    }
    it->second->pulse->set_delay(delay);
    return 0;
}

int simpps_add_file(const char *path, const char *edges_file)
{
    FILE *fp = fopen(edges_file, "r");
    if (fp == nullptr)
        return -1;
    auto d = new_device(FULL_CAPS);
    d->from_file = true;
    bool ok = read_events(fp, &d->events);
    fclose(fp);
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return add_device(path, std::move(d));
}

void simpps_reset(void)
{
    for (auto &[fd, d] : reg.by_fd)
        close(fd);
    reg = Registry{};
}

int simpps_open(const char *path, int flags)
{
    auto it = path ? reg.by_path.find(path) : reg.by_path.end();
    if (it == reg.by_path.end())
        return platform_linux.pps_open(path, flags);
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    reg.by_fd[fd] = it->second;
    return fd;
}

int simpps_close(int fd)
{
    auto it = reg.by_fd.find(fd);
    if (it == reg.by_fd.end())
        return platform_linux.pps_close(fd);
    reg.handles.erase(fd);
    reg.by_fd.erase(it);
    return close(fd);
}

int simpps_create(int fd, pps_handle_t *handle)
{
    if (!reg.by_fd.count(fd))
        return platform_linux.pps_create(fd, handle);
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // As on Linux, the handle is the descriptor.
    reg.handles.insert(fd);
    *handle = fd;
    return 0;
}

int simpps_destroy(pps_handle_t handle)
{
    if (!simulated_handle(handle))
        return platform_linux.pps_destroy(handle);
    if (!reg.handles.erase(handle)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int simpps_getcap(pps_handle_t handle, int *mode)
{
    if (!simulated_handle(handle))
        return platform_linux.pps_getcap(handle, mode);
    Device *d = device_of_handle(handle);
    if (d == nullptr || mode == nullptr) {
        errno = d ? EFAULT : EBADF;
        return -1;
    }
    *mode = d->caps;
    return 0;
}

int simpps_getparams(pps_handle_t handle, pps_params_t *params)
{
    if (!simulated_handle(handle))
        return platform_linux.pps_getparams(handle, params);
    Device *d = device_of_handle(handle);
    if (d == nullptr || params == nullptr) {
        errno = d ? EFAULT : EBADF;
        return -1;
    }
    *params = d->params;
    return 0;
}

int simpps_setparams(pps_handle_t handle, const pps_params_t *params)
{
    if (!simulated_handle(handle))
        return platform_linux.pps_setparams(handle, params);
    Device *d = device_of_handle(handle);
    if (d == nullptr || params == nullptr) {
        errno = d ? EFAULT : EBADF;
        return -1;
    }
    // Like the kernel: modes the device lacks are refused whole.
    if (params->mode & ~d->caps) {
        errno = EINVAL;
        return -1;
    }
    advance(d);  // edges before the change follow the old modes
    d->params = *params;
    if (!(d->params.mode & (PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP)))
        d->params.mode |= PPS_TSFMT_TSPEC;
    d->params.api_version = PPS_API_VERS;
    return 0;
}

int simpps_fetch(pps_handle_t handle, int tsformat, pps_info_t *info,
                 const struct timespec *timeout)
{
    if (!simulated_handle(handle))
        return platform_linux.pps_fetch(handle, tsformat, info, timeout);
    Device *d = device_of_handle(handle);
    if (d == nullptr || info == nullptr) {
        errno = d ? EFAULT : EBADF;
        return -1;
    }
    if (tsformat != PPS_TSFMT_TSPEC) {
        errno = EINVAL;
        return -1;
    }
    // Simulated time does not move while the caller waits, so a fetch with
    // a timeout returns what is there at once.
    advance(d);
    *info = d->info;
    info->current_mode = d->params.mode;
    return 0;
}

} // extern "C"
