// Leap seconds: what the sources announce and what the leap-second list of
// the time zone data says, decided once a tick, armed in the kernel (which
// inserts or deletes the second at the end of the UTC day) on the last day of
// the month the leap ends, and served to NTP clients as the leap indicator.
// A valid list settles what sources disagree on; without one a leap needs
// the followed source and the majority of the sources that vote.
#include "internal.h"
#include "regular_file.h"

#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr time_t DAY = 86400;
constexpr time_t NTP_UNIX = 2208988800;   // NTP era 0 minus the POSIX epoch
constexpr size_t MAX_LIST = 64 * 1024;    // the list is some 5 KB
constexpr time_t HEARD_FOR = DAY;         // an announcement counts this long
constexpr const char *USAGE = "leapfile $path";

struct word {
    const struct source *src;
    int leap;
    time_t end;
    time_t heard;
};

struct list_leap {
    time_t at;    // the UTC second right after the leap
    int leap;
};

struct leap_state {
    std::string list_path;
    bool list_ok = false;
    time_t expires = 0;
    std::vector<list_leap> list;
    std::vector<word> words;
    // The decision of the latest tick.
    int leap = 0;
    time_t end = 0;
    std::string by;
    bool armed = false;
    time_t last_end = 0;  // the end of the day of the latest leap armed
    int last_leap = 0;    // and its sign
};

leap_state ls;
bool registered = false; // the command is

// The first second of the month after the one of `t`.
time_t month_end(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mon += 1;
    return timegm(&tm);
}

std::string utc_text(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

time_t now_utc() { return evUTCTime().tv_sec; }

// ---- the list ----

const char *untrusted(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return strerror(errno);
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "not written by root or the daemon's user alone";
    if (st.st_size > off_t(MAX_LIST))
        return "too large for a leap-second list";
    return nullptr;
}

bool whole_number(const char *p, const char **end, long long *v)
{
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    char *e = nullptr;
    errno = 0;
    *v = strtoll(p, &e, 10);
    *end = e;
    return errno == 0;
}

// Parses the list of the time zone data; null when fine, else why not.
const char *parse_list(const std::string &text, std::vector<list_leap> *leaps, time_t *expires)
{
    leaps->clear();
    *expires = 0;
    long long prev_offset = -1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        const char *end = nullptr;
        long long ntp, offset;
        if (line.compare(0, 2, "#@") == 0) {
            if (!whole_number(line.c_str() + 2, &end, &ntp))
                return "an expiry date that does not parse";
            *expires = time_t(ntp - NTP_UNIX);
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (!whole_number(line.c_str(), &end, &ntp) || !whole_number(end, &end, &offset) ||
            (*end && *end != ' ' && *end != '\t' && *end != '#'))
            return "a line that does not parse";
        const time_t at = time_t(ntp - NTP_UNIX);
        if (!leaps->empty() && at <= leaps->back().at)
            return "dates out of order";
        if (prev_offset >= 0) {
            const long long step = offset - prev_offset;
            if (step != 1 && step != -1)
                return "a step other than one second";
            leaps->push_back({at, int(step)});
        }
        prev_offset = offset;
    }
    if (prev_offset < 0)
        return "no leap seconds in it";
    if (*expires == 0)
        return "no expiry date";
    return nullptr;
}

// Why a list is not used: the answer of the command that named it, or,
// for the list read at start, a warning in the log.
void refuse_list(FILE *answer, const std::string &why)
{
    const std::string line = "leap-second list " + ls.list_path + ": " + why;
    if (answer)
        fprintf(answer, "%s\n", line.c_str());
    else
        Log(Lwarn, "%s", line.c_str());
}

void read_list(FILE *answer)
{
    ls.list_ok = false;
    ls.list.clear();
    if (ls.list_path.empty())
        return;
    const char *path = ls.list_path.c_str();
    const char *why = nullptr;
    int fd = open_regular(path, &why);
    if (fd < 0) {
        refuse_list(answer, std::string(why) + ", not used");
        return;
    }
    std::string text;
    if (!(why = untrusted(fd))) {
        std::vector<char> buf(MAX_LIST + 1);
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0)
            why = strerror(errno);
        else if (size_t(n) > MAX_LIST)
            why = "too large for a leap-second list";
        else
            text.assign(buf.data(), size_t(n));
    }
    close(fd);
    if (!why)
        why = parse_list(text, &ls.list, &ls.expires);
    if (why) {
        refuse_list(answer, std::string(why) + ", not used");
        ls.list.clear();
        return;
    }
    ls.list_ok = true;
    if (ls.expires <= now_utc())
        refuse_list(answer, "expired on " + utc_text(ls.expires) + " UTC, not used: install a newer one");
}

// ---- the decision ----

bool listed(const struct source *s)
{
    for (const struct source_link *l = sources; l; l = l->next)
        if (l->src == s)
            return true;
    return false;
}

// What the list says of the month of `now`; false when it cannot tell.
bool from_list(time_t now, int *leap, time_t *end)
{
    if (!ls.list_ok || ls.expires <= now)
        return false;
    *leap = 0;
    *end = month_end(now);
    for (const list_leap &l : ls.list)
        if (l.at == *end)
            *leap = l.leap;
    return true;
}

// The followed source's word, when the sources that vote side with it.
bool from_sources(time_t now, int *leap, time_t *end, std::string *by)
{
    const word *followed = nullptr;
    for (const word &w : ls.words)
        if (w.src == sync_source && now - w.heard <= HEARD_FOR)
            followed = &w;
    if (!followed || followed->leap == 0)
        return false;
    const time_t want = followed->end ? followed->end : month_end(now);
    int agree = 0, voters = 0;
    for (const word &w : ls.words) {
        if (now - w.heard > HEARD_FOR || !listed(w.src) || w.src->votes <= 0)
            continue;
        voters++;
        if (w.leap == followed->leap && (w.end ? w.end : month_end(now)) == want)
            agree++;
    }
    if (voters > 0 && 2 * agree <= voters)
        return false;
    *leap = followed->leap;
    *end = want;
    *by = followed->src->name;
    return true;
}

// Whether the leap armed still stands while no source is followed (the tick
// after a step, a switch of sources): the source that announced it says so
// still.  Losing the followed source for a moment withdraws nothing.
bool still_announced(time_t now)
{
    if (!ls.armed || sync_source)
        return false;
    for (const word &w : ls.words)
        if (now - w.heard <= HEARD_FOR && ls.by == w.src->name && w.leap == ls.leap &&
            (w.end ? w.end : month_end(now)) == ls.end)
            return true;
    return false;
}

// Whether the system clock is known to be on UTC: in the states entered
// only once a sample of a source of UTC found it within the step threshold
// (<src_switch> and the states that serve time), in which it is not stepped
// again.  The kernel inserts or deletes the second at the system clock's own
// midnight: armed before the clock is set, it would act at the wrong moment,
// and the samples a second off after it would pass for a source that did not
// apply the leap.
bool clock_on_utc(void)
{
    switch (clk_state) {
    case SRC_SWITCH:
    case UTC_LOCK:
    case COAST:
    case FRAC_LOCK:
        return true;
    case NOSRC:
    case FRAC_SWITCH:
    case FRAC_TRACK:
    case UTC_STEP:
        break;
    }
    return false;
}

void log_armed(void)
{
    // An inserted second follows 23:59:59; a deleted one is 23:59:59.
    Log(Linfo, "leap second armed: %s %s UTC (announced by %s)",
        ls.leap > 0 ? "insert after" : "delete", utc_text(ls.end - 1).c_str(), ls.by.c_str());
}

} // namespace

extern "C" {

void SourceLeap(struct source *sid, int leap, time_t end)
{
    if (!sid || leap < -1 || leap > 1)
        return;
    const time_t now = now_utc();
    for (word &w : ls.words)
        if (w.src == sid) {
            w = {sid, leap, end, now};
            return;
        }
    ls.words.push_back({sid, leap, end, now});
}

void leap_tick(void)
{
    const time_t now = now_utc();
    // The word of a source that is gone goes with it.
    std::erase_if(ls.words, [](const word &w) { return !listed(w.src); });
    int leap = 0;
    time_t end = 0;
    std::string by = "the leap-second list";
    if (!from_list(now, &leap, &end) && !from_sources(now, &leap, &end, &by)) {
        leap = 0;
        if (still_announced(now)) {
            leap = ls.leap;
            end = ls.end;
            by = ls.by;
        }
    }
    // Armed during the last UTC day before the leap once the clock is on
    // UTC; the kernel inserts or deletes the second as that day ends, and
    // needs the bit until then.  Once armed it stays through the states
    // that follow a switch of sources, a lost source or a step: the clock
    // keeps its seconds through them, or is set from a source of UTC.
    const bool due = leap != 0 && now >= end - DAY && now < end;
    const bool same = ls.armed && leap == ls.leap && end == ls.end;
    const bool arm = due && (same || clock_on_utc());
    if (arm && !same) {
        ls.leap = leap;
        ls.end = end;
        ls.by = by;
        log_armed();
    } else if (!arm && ls.armed && now < ls.end) {
        Log(Linfo, "leap second disarmed: no longer announced");
    }
    if (ls.armed) {
        ls.last_end = ls.end;
        ls.last_leap = ls.leap;
    }
    ls.armed = arm;
    if (!arm) {
        ls.leap = leap;
        ls.end = end;
    }
}

bool leap_skip(double y)
{
    // A source that has not applied the leap yet (or applied it before the
    // kernel did) is a second off around it: such samples are not taken.
    // Once the second is over only the late source's side is: the clock
    // reads a second behind it after an inserted second, ahead after a
    // deleted one.  A clock a second off the other way missed the leap
    // itself, and that is not hidden.
    constexpr time_t BEFORE = 10, AFTER = 3600;
    if (!ls.last_end || std::fabs(std::fabs(y) - 1) > 0.5)
        return false;
    const time_t now = now_utc();
    if (now >= ls.last_end - BEFORE && now < ls.last_end)
        return true;  // the inserted second reads 23:59:59 again
    return now >= ls.last_end && now <= ls.last_end + AFTER && y * ls.last_leap < 0;
}

int leap_status(void)
{
    if (!ls.armed)
        return 0;
    return ls.leap > 0 ? STA_INS : STA_DEL;
}

int ClockLeapApplied(time_t end)
{
    if (Dopt)
        return 0;  // a dry run tells the kernel nothing
    if (ls.armed && ls.end == end)
        return ls.leap;
    return ls.last_end == end ? ls.last_leap : 0;
}

int ClockLeapIndicator(void)
{
    // The decision is the latest tick's, but a reply in the first fraction
    // of the new day, before the next tick, no longer warns of the leap.
    if (!ls.armed || now_utc() >= ls.end)
        return 0;
    return ls.leap > 0 ? 1 : 2;
}

static int leapfile_cmd(evContext, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, USAGE);
        return 0;
    }
    if (flag & CFG_SHOW) {
        if (ls.list_path.empty())
            fprintf(f, "no leapfile");
        else if (!ls.list_ok)
            fprintf(f, "leapfile %s: not used", ls.list_path.c_str());
        else
            fprintf(f, "leapfile %s: %s %s UTC", ls.list_path.c_str(),
                    ls.expires <= now_utc() ? "expired on" : "valid, expires",
                    utc_text(ls.expires).c_str());
        if (ls.armed)
            fprintf(f, "; leap second armed: %s %s UTC (announced by %s)",
                    ls.leap > 0 ? "insert after" : "delete", utc_text(ls.end - 1).c_str(),
                    ls.by.c_str());
        fprintf(f, "\n");
        return 0;
    }
    if (flag & CFG_NEGATE) {
        ls.list_path.clear();
        read_list(f);
        return 0;
    }
    if (!tok[0] || tok[1]) {
        ConfigHelp(f, USAGE);
        return -1;
    }
    ls.list_path = tok[0];
    read_list(f);
    return 0;
}

void init_leap(evContext, const char *list_path)
{
    ls = leap_state{};
    ls.list_path = list_path ? list_path : "";
    read_list(nullptr);
    ConfigAdd(nullptr, "leapfile", leapfile_cmd, "leap-second list");
    registered = true;
}

void fini_leap(evContext)
{
    if (registered)
        ConfigDel(nullptr, "leapfile");
    registered = false;
    ls = leap_state{};
}

} // extern "C"
