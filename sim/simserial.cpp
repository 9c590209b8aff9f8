// Simulated serial lines.  Each direction of a line is a queue of bursts:
// the characters of one write, which leave back to back from the instant
// the line is free.  Character i of a burst arrives (i + 1) character
// times after the burst's start, computed from the start so that no
// rounding adds up over a run.
#include "simserial.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "evbackend.h"
#include "nstime.h"
#include "platform.h"

namespace {

// A tty's buffers: what the host has not read yet, and what it has written
// that has not left yet.
constexpr size_t INPUT_BUFFER = 4096;
constexpr size_t OUTPUT_BUFFER = 4096;

// The text stays whole while it is read and only `taken` advances, so a character's index, and
// with it its arrival time, never shifts after a partial read.
struct burst {
    int64_t start;      // ns, evNowTime scale
    std::string bytes;
    size_t taken = 0;   // read so far
};

// One way along a line. `send` appends bursts whose starts never overlap, `take` consumes from the
// front, and the front burst always has at least one unread character, because `take` drops a
// burst as soon as it is used up.
class direction {
public:
    direction(int64_t bits_ns, int64_t baud) : bits_ns_(bits_ns), baud_(baud) {}

    int64_t arrival(const burst &b, size_t i) const
    {
        // The multiplication comes before the division, so rounding stays below 1 ns for any
        // character. At 9600 baud 8N1, `bits_ns_` is 10e9 and the first three characters arrive
        // 1041666, 2083333 and 3125000 ns after the start.
        return b.start + static_cast<int64_t>(i + 1) * bits_ns_ / baud_;
    }
    // Queues n characters behind what is on the wire.
    void send(int64_t now, const char *p, size_t n)
    {
        // A burst sent while the line is busy starts when the previous one ends; on an idle line
        // it starts now.
        const int64_t start = free_ > now ? free_ : now;
        queue_.push_back({start, std::string(p, n)});
        queued_ += n;
        // n must be at least 1, or n - 1 wraps around; both callers return early when there is
        // nothing to send.
        free_ = arrival(queue_.back(), n - 1);
    }
    // Characters that have arrived by `now`, at most n, into out.
    size_t take(int64_t now, char *out, size_t n)
    {
        size_t got = 0;
        while (got < n && !queue_.empty()) {
            burst &b = queue_.front();
            while (got < n && b.taken < b.bytes.size() && arrival(b, b.taken) <= now)
                out[got++] = b.bytes[b.taken++];
            // The rest of this burst is either still on the wire or beyond n, and later bursts
            // arrive later still, so the search ends here.
            if (b.taken < b.bytes.size())
                break;
            queue_.pop_front();
        }
        queued_ -= got;
        return got;
    }
    bool arrived(int64_t now) const
    {
        // Indexing with `taken` is valid because an exhausted burst never stays at the front.
        return !queue_.empty() && arrival(queue_.front(), queue_.front().taken) <= now;
    }
    // The arrival of the first character still on the wire after `now`.
    bool next_after(int64_t now, int64_t &at) const
    {
        for (const burst &b : queue_) {
            // A burst whose last character is already in holds nothing to wait for, even if it is
            // still unread.
            if (arrival(b, b.bytes.size() - 1) <= now)
                continue;
            // Arrival times rise with the index, so a binary search finds the first one after
            // `now`. With three characters at 9600 baud 8N1 from start 0 and `now` 2083333, mid 1
            // has arrived, lo becomes 2 and the answer is 3125000.
            size_t lo = b.taken, hi = b.bytes.size() - 1;
            while (lo < hi) {
                size_t mid = (lo + hi) / 2;
                if (arrival(b, mid) <= now)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            at = arrival(b, lo);
            return true;
        }
        return false;
    }
    // Counts everything not yet taken, whether it has arrived or is still on the wire; `in_flight`
    // counts only the latter.
    size_t queued() const { return queued_; }
    // Characters not yet arrived at `now`.
    size_t in_flight(int64_t now) const
    {
        size_t n = 0;
        for (const burst &b : queue_)
            for (size_t i = b.taken; i < b.bytes.size(); i++)
                if (arrival(b, i) > now)
                    n++;
        return n;
    }
    int64_t free_at() const { return free_; }
    // `free_` is kept, so a later burst still starts no earlier than the dropped characters would
    // have ended.
    void clear() { queue_.clear(), queued_ = 0; }

private:
    int64_t bits_ns_;   // bits per character times 1e9
    int64_t baud_;
    std::deque<burst> queue_;
    size_t queued_ = 0;
    int64_t free_ = 0;
};

// A line's number is its index in `lines`. Entries are only appended until a reset empties the
// whole vector, so numbers held by hosts and callers stay valid until then.
struct line {
    std::string path;
    struct serial_settings settings;
    direction to_host, to_far;
    int hosts = 0;          // descriptors open on it
    bool hung_up = false;
    int64_t hung_up_at = 0; // when the last character sent before it has arrived
    unsigned long lost = 0;
    line(const char *p, const struct serial_settings &s)
        : path(p), settings(s), to_host(int64_t(serial_char_bits(&s)) * NS_PER_SEC, s.baud),
          to_far(int64_t(serial_char_bits(&s)) * NS_PER_SEC, s.baud)
    {
    }
};

struct host {
    int line;
    bool garbled;   // settings other than the line's
};

std::vector<std::unique_ptr<line>> lines;
std::map<int, host> hosts;  // by descriptor, so readiness is reported in order

int64_t now_ns() { return to_ns(evNowTime()); }

bool same(const struct serial_settings &a, const struct serial_settings &b)
{
    return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity && a.stop_bits == b.stop_bits;
}

line *line_of(int n) { return n >= 0 && static_cast<size_t>(n) < lines.size() ? lines[size_t(n)].get() : nullptr; }

host *host_of(int fd)
{
    auto it = hosts.find(fd);
    return it == hosts.end() ? nullptr : &it->second;
}

// End of file counts as readable too, so that the loop wakes up and reads the 0 that reports the
// hang-up.
bool readable(const line &l, int64_t now)
{
    return l.to_host.arrived(now) || (l.hung_up && now >= l.hung_up_at);
}

int fail(const char *step, int error, const char **failed)
{
    *failed = step;
    errno = error;
    return -1;
}

} // namespace

int simserial_add(const char *path, const struct serial_settings *s)
{
    if (!serial_rate_known(s->baud) || !serial_framing_valid(s))
        return -1;
    for (const auto &l : lines)
        if (l->path == path)
            return -1;
    lines.push_back(std::make_unique<line>(path, *s));
    return static_cast<int>(lines.size() - 1);
}

void simserial_send(int n, const void *p, size_t len)
{
    line *l = line_of(n);
    if (!l || l->hung_up || len == 0)
        return;
    const int64_t now = now_ns();
    if (l->hosts == 0) {
        l->lost += len;
        return;
    }
    // Characters still on the wire already occupy the buffer. With 4000 queued, a send of 200
    // keeps the first 96 and counts 104 as lost.
    size_t room = l->to_host.queued() < INPUT_BUFFER ? INPUT_BUFFER - l->to_host.queued() : 0;
    size_t keep = len < room ? len : room;
    l->lost += len - keep;
    if (keep)
        l->to_host.send(now, static_cast<const char *>(p), keep);
}

void simserial_receive(int n, std::string &out)
{
    line *l = line_of(n);
    if (!l)
        return;
    char buf[1024];
    // Drains in pieces of up to 1024 characters until `take` finds nothing more that has arrived.
    for (size_t got; (got = l->to_far.take(now_ns(), buf, sizeof buf)) > 0;)
        out.append(buf, got);
}

void simserial_hang_up(int n)
{
    line *l = line_of(n);
    if (!l || l->hung_up)
        return;
    l->hung_up = true;
    const int64_t now = now_ns();
    // End of file waits for the last character on the wire, so the host can read everything sent
    // earlier before it sees the hang-up.
    l->hung_up_at = l->to_host.free_at() > now ? l->to_host.free_at() : now;
    l->to_far.clear();
}

unsigned long simserial_lost(int n)
{
    line *l = line_of(n);
    return l ? l->lost : 0;
}

void simserial_reset(void)
{
    for (const auto &[fd, h] : hosts)
        close(fd);
    hosts.clear();
    lines.clear();
}

int simserial_owns(int fd) { return host_of(fd) ? 1 : 0; }

int simserial_post_ready(evContext ctx)
{
    const int64_t now = now_ns();
    int taken = 0;
    for (const auto &[fd, h] : hosts)
        if (readable(*lines[size_t(h.line)], now))
            taken += evPostReady(ctx, fd, EV_READ);
    return taken;
}

int simserial_next_ready(struct timespec *at)
{
    const int64_t now = now_ns();
    bool found = false;
    int64_t best = 0;
    for (const auto &[fd, h] : hosts) {
        const line &l = *lines[size_t(h.line)];
        int64_t t;
        // Only future arrivals count here; characters already waiting are reported by
        // `simserial_post_ready`. The hang-up is considered only once no character is left on the
        // wire, since it never comes before the last arrival.
        bool has = l.to_host.next_after(now, t);
        if (!has && l.hung_up && l.hung_up_at > now) {
            t = l.hung_up_at;
            has = true;
        }
        if (has && (!found || t < best)) {
            best = t;
            found = true;
        }
    }
    if (found)
        *at = from_ns(best);
    return found ? 1 : 0;
}

int simserial_open(const char *path, const struct serial_settings *s, const char **failed)
{
    int n = -1;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i]->path == path)
            n = static_cast<int>(i);
    if (n < 0)
        return fail("open", ENOENT, failed);
    line &l = *lines[size_t(n)];
    if (l.hung_up)
        return fail("open", EIO, failed);
    if (!serial_rate_known(s->baud))
        return fail("cfsetspeed", EINVAL, failed);
    if (!serial_framing_valid(s))
        return fail("tcsetattr", EINVAL, failed);
    // A descriptor of its own keeps the number from being handed out twice;
    // nothing ever makes it readable.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return fail("open", errno, failed);
    // The comparison is made once, at open, and holds for this descriptor until it is closed; two
    // hosts on one line can differ in it.
    hosts[fd] = host{n, !same(*s, l.settings)};
    l.hosts++;
    return fd;
}

ssize_t simserial_read(int fd, void *buf, size_t n)
{
    host *h = host_of(fd);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    line &l = *lines[size_t(h->line)];
    const int64_t now = now_ns();
    size_t got = l.to_host.take(now, static_cast<char *>(buf), n);
    // Nothing to read means EAGAIN while the line is up or its last characters are still coming.
    // Once the hang-up time has passed, the function goes on and returns 0, which is end of file.
    if (got == 0 && !(l.hung_up && now >= l.hung_up_at)) {
        errno = EAGAIN;
        return -1;
    }
    // Only the content is replaced; count and timing are those of the real characters.
    if (h->garbled)
        std::fill_n(static_cast<char *>(buf), got, '\0');
    return static_cast<ssize_t>(got);
}

ssize_t simserial_write(int fd, const void *buf, size_t n)
{
    host *h = host_of(fd);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    line &l = *lines[size_t(h->line)];
    if (l.hung_up) {
        errno = EIO;
        return -1;
    }
    const int64_t now = now_ns();
    // Characters that have reached the far end no longer take up room, even if the model has not
    // collected them, so a far end that never receives does not block the host.
    size_t waiting = l.to_far.in_flight(now);
    size_t room = waiting < OUTPUT_BUFFER ? OUTPUT_BUFFER - waiting : 0;
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    // A write may be cut short as on a tty: with 4000 characters in flight, a write of 200 takes
    // 96 and returns 96.
    size_t put = n < room ? n : room;
    // Reached with n of 0, which `send` must not be given.
    if (put == 0)
        return 0;
    if (h->garbled)
        l.to_far.send(now, std::string(put, '\0').data(), put);
    else
        l.to_far.send(now, static_cast<const char *>(buf), put);
    return static_cast<ssize_t>(put);
}

int simserial_close(int fd)
{
    host *h = host_of(fd);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    line &l = *lines[size_t(h->line)];
    // Input is shared by all hosts of the line, so unread characters are discarded only when the
    // last one closes.
    if (--l.hosts == 0)
        l.to_host.clear();
    hosts.erase(fd);
    return close(fd);
}

bool simserial_line_arg(const char *option, const std::string &arg, std::string &path,
                        std::vector<std::string> &items, std::string &error)
{
    // The first colon ends the path, so a path cannot contain one. Without a colon, `substr` gives
    // the whole argument and the item list stays empty.
    size_t colon = arg.find(':');
    path = arg.substr(0, colon);
    items.clear();
    if (path.empty()) {
        error = std::string(option) + ": want PATH[:key=value,...]: \"" + arg + "\"";
        return false;
    }
    if (colon == std::string::npos)
        return true;
    std::stringstream in(arg.substr(colon + 1));
    // "a,,b" gives an empty middle item, while a trailing comma adds none; checking the items is
    // left to the caller.
    for (std::string item; std::getline(in, item, ',');)
        items.push_back(item);
    return true;
}
