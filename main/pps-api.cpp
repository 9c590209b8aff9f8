// PPS-API devices: the pulse inputs of the reference-clock modules.
//
// A module owns one struct ppsdev per instance; it creates it once, lets
// the operator configure it with the {pps_params} words and polls it for
// new pulses.  Every call towards the capture device goes through the
// platform seam, so tests and the simulator can stand in for the kernel.
#include "internal.h"
#include "platform.h"
#include "ppsline.h"
#include "regular_file.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Longest line of a simulation file, without its newline.

const char *path_of(const struct ppsdev *pp) { return pp->name ? pp->name : "(none)"; }

// ---- the descriptor and handle of a device ----

struct Opened {
    int fd = -1;
    pps_handle_t handle = 0;
    int mode = 0;
};

void release(int fd, pps_handle_t handle)
{
    platform->pps_destroy(handle);
    platform->pps_close(fd);
}

void release_device(struct ppsdev *pp)
{
    if (pp->fd >= 0)
        release(pp->fd, pp->handle);
    pp->fd = -1;
    pp->handle = 0;
    free(pp->name);
    pp->name = nullptr;
}

// Opens `path` and checks it can serve this device; on failure prints why,
// releases what it opened and returns false.
bool open_device(FILE *f, const struct ppsdev *pp, const char *path, Opened *out)
{
    int fd = platform->pps_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(f, "cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    pps_handle_t h;
    if (platform->pps_create(fd, &h) < 0) {
        fprintf(f, "%s: does not support PPS-API.\n", path);
        platform->pps_close(fd);
        return false;
    }
    int mode = 0;
    if (platform->pps_getcap(h, &mode) < 0) {
        fprintf(f, "%s: time_pps_getcap() failed\n", path);
        release(fd, h);
        return false;
    }
    if (pp->flanks == 2 && !(mode & PPS_CAPTUREASSERT)) {
        fprintf(f, "%s: device can not capture assert flank.\n", path);
        release(fd, h);
        return false;
    }
    if (pp->flanks == 2 && !(mode & PPS_CAPTURECLEAR)) {
        fprintf(f, "%s: device can not capture clear flank.\n", path);
        release(fd, h);
        return false;
    }
    out->fd = fd;
    out->handle = h;
    out->mode = mode;
    return true;
}

// "device $filename": the previous device stays until the new one passed
// every check.
int word_device(FILE *f, struct ppsdev *pp, const char *path)
{
    if (path == nullptr) {
        fprintf(f, "missing device argument to pps\n");
        return -1;
    }
    char *name = strdup(path);
    if (name == nullptr)
        return ENOMEM;
    Opened o;
    if (!open_device(f, pp, name, &o)) {
        free(name);
        return -1;
    }
    release_device(pp);
    pp->name = name;
    pp->fd = o.fd;
    pp->handle = o.handle;
    pp->mode = o.mode;
    // A failing read may leave garbage behind (Linux copies its
    // uninitialised buffer): the parameters of the new device stay unknown,
    // zero, rather than a mix of the old device's and that garbage.
    pps_params_t params{};
    int r = platform->pps_getparams(pp->handle, &params);
    pp->params = r < 0 ? pps_params_t{} : params;
    if (r < 0) {
        fprintf(f, "%s: time_pps_getparams() failed\n", path_of(pp));
        return -1;
    }
    return 0;
}

// "simulate $filename": a file that cannot be opened leaves the device
// without simulation source, and the command goes on.
int word_simulate(FILE *f, struct ppsdev *pp, const char *file)
{
    if (file == nullptr) {
        fprintf(f, "missing simulate argument to pps\n");
        return -1;
    }
    if (pp->simulate != nullptr)
        fclose(pp->simulate);
    // Read at every pickup: a FIFO or a device would hold or spin the loop.
    const char *why = nullptr;
    pp->simulate = fopen_regular(file, &why);
    if (pp->simulate == nullptr)
        fprintf(f, "could not open pps simulate file %s: %s\n", file, why);
    return 0;
}

struct Capability {
    const char *word;
    int need;      // capability bit required
    int add;       // mode bits requested
    int epoch;     // epoch flank chosen, 0 = unchanged
    const char *missing;
};

constexpr Capability CAPABILITIES[] = {
    {"assert", PPS_CAPTUREASSERT, PPS_CAPTUREASSERT, 1, "%s: device can not capture assert flank.\n"},
    {"clear", PPS_CAPTURECLEAR, PPS_CAPTURECLEAR, 2, "%s: device can not capture clear flank.\n"},
    {"echoassert", PPS_ECHOASSERT, PPS_ECHOASSERT, 0, "%s: device can not echo assert flank.\n"},
    {"echoclear", PPS_ECHOCLEAR, PPS_ECHOCLEAR, 0, "%s: device can not echo clear flank.\n"},
};

const Capability *find_capability(const char *word)
{
    for (const Capability &c : CAPABILITIES)
        if (strcmp(word, c.word) == 0)
            return &c;
    return nullptr;
}

void show(FILE *f, const struct ppsdev *pp)
{
    fprintf(f, "%-20.20s %s\n", "device:", path_of(pp));
    fprintf(f, "%-20.20s %d\n", "flanks:", pp->flanks);
    fprintf(f, "%-20.20s %s (%d)\n", "epoch:", pp->flank == 2 ? "clear" : "assert", pp->flank);
}

// Processes the words; fills the requested mode bits and epoch flank.
int apply_words(FILE *f, struct ppsdev *pp, char **tok, int *n, int *e)
{
    for (char **t = tok; t && *t; t++) {
        if (strcmp(*t, "device") == 0) {
            int r = word_device(f, pp, t[1]);
            if (r != 0)
                return r;
            t++;
        } else if (strcmp(*t, "simulate") == 0) {
            int r = word_simulate(f, pp, t[1]);
            if (r != 0)
                return r;
            t++;
        } else if (const Capability *c = find_capability(*t)) {
            if (!(pp->mode & c->need)) {
                fprintf(f, c->missing, path_of(pp));
                return -1;
            }
            *n |= c->add;
            if (c->epoch)
                *e = c->epoch;
        } else {
            fprintf(f, "unrecognized: \"%s\"\n", *t);
            return -1;
        }
    }
    return 0;
}

// The kernel calls need a device; without one they fail as on a closed
// descriptor instead of reaching whatever descriptor the zeroed handle names.
int device_setparams(struct ppsdev *pp)
{
    if (pp->fd < 0) {
        errno = EBADF;
        return -1;
    }
    return platform->pps_setparams(pp->handle, &pp->params);
}

int device_fetch(struct ppsdev *pp, pps_info_t *info)
{
    if (pp->fd < 0) {
        errno = EBADF;
        return -1;
    }
    const struct timespec zero = {0, 0};
    return platform->pps_fetch(pp->handle, PPS_TSFMT_TSPEC, info, &zero);
}

// ---- pickup ----

enum class LineRead { ok, eof, bad };

// Reads one line of at most PPS_SIM_LINE_MAX characters; a longer line is
// consumed whole so that its tail is not taken for the next event.
LineRead read_line(FILE *fp, std::string *line)
{
    line->clear();
    int c;
    bool any = false;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line->size() <= PPS_SIM_LINE_MAX)
            line->push_back(static_cast<char>(c));
    }
    if (!any)
        return LineRead::eof;
    return line->size() > PPS_SIM_LINE_MAX ? LineRead::bad : LineRead::ok;
}

// The later of a simulated pulse's two flanks.
struct timespec pulse_end(const pps_info_t &info)
{
    return evCmpTime(info.assert_timestamp, info.clear_timestamp) < 0 ? info.clear_timestamp
                                                                       : info.assert_timestamp;
}

// The next line of the simulation file.  A device that captures both
// flanks is polled for its pulses, as the DCF77 receiver is: its line is
// handed out only once the system clock has passed the pulse, as a kernel
// would show it, and a line read early is read again at the next poll
// (until then the device reports its last event again, nothing new).  A
// one-flank device is asked once for each pulse it is told of, and takes
// the next line at each pickup.
int next_simulated(struct ppsdev *pp, pps_info_t *info)
{
    long at = ftell(pp->simulate);
    std::string line;
    LineRead r = read_line(pp->simulate, &line);
    if (r == LineRead::eof) {
        Log(Lerror, "EOF on pps simulate file");
        exit(1);
    }
    if (r == LineRead::bad || !pps_sim_line_parse(line.c_str(), info)) {
        Log(Lerror, "format error in pps simulate file");
        return -1;
    }
    if (pp->flanks == 2 && at >= 0 && evCmpTime(evUTCTime(), pulse_end(*info)) < 0 &&
        fseek(pp->simulate, at, SEEK_SET) == 0)
        *info = pp->event;
    return 0;
}

// Candidate event from the simulation file or the kernel: 0 or -1.
int next_event(struct ppsdev *pp, pps_info_t *info)
{
    if (pp->simulate != nullptr)
        return next_simulated(pp, info);
    if (device_fetch(pp, info) < 0) {
        if (LogRate(&pp->fetch_rate, nullptr))
            warn("time_pps_fetch() failed");
        return -1;
    }
    return 0;
}

struct Flank {
    pps_seq_t seq;
    struct timespec time;
};

Flank flank_of(const pps_info_t &info, int flank)
{
    if (flank == 2)
        return {info.clear_sequence, info.clear_timestamp};
    return {info.assert_sequence, info.assert_timestamp};
}

void store(struct ts *t, const struct timespec &tv)
{
    memset(t, 0, sizeof *t);
    t->fmt = TS_TIMESPEC;
    t->ts.ts.sec = static_cast<int32_t>(tv.tv_sec);
    t->ts.ts.nsec = static_cast<int32_t>(tv.tv_nsec);
}

} // namespace

extern "C" {

int PpsCreate(struct ppsdev **ppp, int flanks)
{
    if (flanks != 1 && flanks != 2)
        err(1, "Wrong number of flanks to PpsCreate: %d", flanks);
    if (*ppp != nullptr)
        return 0;
    auto *pp = static_cast<struct ppsdev *>(calloc(1, sizeof(struct ppsdev)));
    if (pp == nullptr)
        return ENOMEM;
    pp->fd = -1;
    pp->flanks = flanks;
    pp->fetch_rate = LOGRATE_INIT("time_pps_fetch() failures");
    *ppp = pp;
    return 0;
}

void PpsRelease(struct ppsdev **ppp)
{
    struct ppsdev *pp = *ppp;
    if (pp == nullptr)
        return;
    release_device(pp);
    if (pp->simulate != nullptr)
        fclose(pp->simulate);
    free(pp);
    *ppp = nullptr;
}

int PpsConfig(evContext, FILE *f, void *priv, char **tok, int flag)
{
    if (tok == nullptr || tok[0] == nullptr || (flag & CFG_HELP))
        ConfigHelp(f, "{pps_params} = device $filename [assert] [clear] [echoassert] [echoclear]");
    auto **slot = static_cast<struct ppsdev **>(priv);
    if (slot == nullptr || *slot == nullptr)
        err(1, "PpsConfig on NULL");
    struct ppsdev *pp = *slot;

    if (flag & CFG_SHOW) {
        show(f, pp);
        return 0;
    }
    if (flag != 0) {
        fprintf(f, "XXX: pps_config flag %d\n", flag);
        return -1;
    }

    int n = pp->flanks == 2 ? PPS_CAPTUREBOTH : 0;
    int e = pp->flank;
    int r = apply_words(f, pp, tok, &n, &e);
    if (r != 0)
        return r;

    pp->params.mode |= n;
    if (!(pp->params.mode & PPS_CAPTUREBOTH))
        pp->params.mode |= pp->mode & PPS_CAPTUREBOTH;
    pp->flank = e ? e : 1;

    // Pulses replayed from a file need no kernel device: nothing to set.
    if (pp->fd < 0 && pp->simulate)
        return 0;
    if (device_setparams(pp) < 0) {
        fprintf(f, "%s: time_pps_setparams() failed\n", path_of(pp));
        return -1;
    }
    if (device_fetch(pp, &pp->event) < 0) {
        fprintf(f, "%s: time_pps_fetch() failed\n", path_of(pp));
        return -1;
    }
    return 0;
}

int PpsPickup(struct ppsdev **ppp, struct ts *ts, int flanks)
{
    if (ppp == nullptr || *ppp == nullptr) {
        Log(Lerror, "PpsPickup(NULL)");
        return 0;
    }
    struct ppsdev *pp = *ppp;
    pps_info_t e;
    if (next_event(pp, &e) < 0)
        return -1;

    // An unconfigured epoch flank counts as assert, like the configuration
    // default.
    int epoch = pp->flank == 2 ? 2 : 1;
    Flank start = flank_of(e, epoch);
    if (flanks == 1) {
        if (start.seq == flank_of(pp->event, epoch).seq)
            return 0;
        store(&ts[0], start.time);
        pp->event = e;
        return pp->flanks;
    }

    int other = epoch == 2 ? 1 : 2;
    Flank end = flank_of(e, other);
    if (end.seq == flank_of(pp->event, other).seq)
        return 0;
    store(&ts[0], start.time);
    store(&ts[1], end.time);
    // The end flank seen belongs to the previous pulse: look at this pair
    // again at the next poll.
    if (evCmpTime(end.time, start.time) < 0)
        return 0;
    pp->event = e;
    return pp->flanks;
}

} // extern "C"
