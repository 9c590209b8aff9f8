// horlosim: horlod's subsystems and built-in modules, started the way horlod
// starts them, but on the simulated platform table (simclock, simpps) and in
// the event library's simulated time, as fast as the machine allows.  What
// the daemon writes with kern_freq and pllstep acts on the simulated clock;
// the machine's clock, its PPS devices, its LEDs and the network are out of
// reach by construction.
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "evsim.h"
#include "guard.h"
#include "internal.h"
#include "leapseconds.h"
#include "m12line.h"
#include "nmealine.h"
#include "ntpclient.h"
#include "ntpserver.h"
#include "output_guard.h"
#include "plot_output.h"
#include "ppsclock.h"
#include "regular_file.h"
#include "scenario.h"
#include "shmem.h"
#include "signals.h"
#include "simclock.h"
#include "simnet.h"
#include "simplatform.h"
#include "trace.h"

namespace {

// Any value serves as the monotonic origin; away from zero, because a due
// time of zero means "now" to the event library.
const struct timespec mono_origin = {1000000, 0};

// The private directory behind the default status file.
std::string private_dir;
std::string status_path;
bool own_status_file;
std::string leap_list;  // the run's leap-second list, "" for none

void remove_private_files()
{
    if (own_status_file)
        unlink(status_path.c_str());
    if (!leap_list.empty())
        unlink(leap_list.c_str());
    if (!private_dir.empty())
        rmdir(private_dir.c_str());
}

void make_private_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/horlosim.XXXXXX";
    if (!mkdtemp(templ.data()))
        err(1, "mkdtemp(%s)", templ.c_str());
    private_dir = templ;
    atexit(remove_private_files);
}

struct observer {
    trace_file trace;
    plot_output plot;
    run_summary summary;
    double duration;
    struct timespec start;
    int leaps_seen = 0;  // the kernel's leap seconds at the sample before
    explicit observer(double d, struct timespec s) : summary(d), duration(d), start(s) {}
};

trace_sample observe(long elapsed, const struct timespec &start)
{
    trace_sample s{};
    s.elapsed = elapsed;
    leap_utc u = leap_utc_of(start.tv_sec, start.tv_sec + elapsed);
    s.utc = {u.utc, start.tv_nsec};
    s.leap_second = u.inserted;
    s.offset = simclock_utc_offset();
    s.freq = simclock_kernel_freq();
    s.state = state_name(clk_state);
    s.source = selsrc ? selsrc->name : "";
    s.utc_lock = clk_state == UTC_LOCK;
    s.coast = clk_state == COAST;
    s.pll_stage = pll_state.st;
    s.pll_locked = pll_locked;
    return s;
}

// Runs at every whole simulated second since the start.
void sample_timer(evContext, void *uap, struct timespec, struct timespec)
{
    auto *obs = static_cast<observer *>(uap);
    struct timespec e = evSimElapsed();
    long elapsed = e.tv_sec + (e.tv_nsec >= 500000000 ? 1 : 0);
    if (elapsed >= obs->duration)
        return;
    trace_sample s = observe(elapsed, obs->start);
    s.leap = simclock_leap_seconds() - obs->leaps_seen;
    obs->leaps_seen += s.leap;
    obs->trace.write(s);
    obs->plot.add(s);
    obs->summary.add(s);
}

// Someone else steps the system clock.
void jump_timer(evContext, void *uap, struct timespec, struct timespec)
{
    simclock_jump(static_cast<const scenario::clock_jump *>(uap)->by);
}

void arm_jumps(evContext ctx, const scenario &sc)
{
    for (const scenario::clock_jump &j : sc.jumps) {
        if (evSetTimer(ctx, jump_timer, const_cast<scenario::clock_jump *>(&j),
                       evAddTime(mono_origin, evSecTime(j.at)), evConsTime(0, 0), nullptr) < 0)
            err(1, "evSetTimer(jump_timer)");
    }
}

// What each source reported last, against the truth: its state and how far
// its latest offset lies from the true offset of the clock (against UTC) at
// the end.
void print_sources(FILE *f)
{
    for (const struct source_link *l = sources; l; l = l->next) {
        const struct source *s = l->src;
        fprintf(f, "source_%s_state: %s\n", s->name, ref_name(static_cast<enum src_state_e>(s->state)));
        fprintf(f, "source_%s_error: %.9e\n", s->name, s->last_delta - simclock_utc_offset());
    }
}

void usage_error(const char *prog, const std::string &message)
{
    fprintf(stderr, "%s: %s\n", prog, message.c_str());
    print_usage_line(stderr, prog);
    fprintf(stderr, "%s -h lists the scenario options.\n", prog);
    exit(2);
}

void start_sim_clock(const scenario &sc)
{
    platform_use(&sim_platform);
    struct simclock_config cfg = {};
    cfg.start = sc.start;
    cfg.offset = sc.offset;
    cfg.freq = sc.freq;
    cfg.wander = sc.wander;
    cfg.seed = sc.seed;
    simclock_init(&cfg);
    simclock_set_timebase(evSimElapsed);
    evSimEnable(mono_origin);
}

void register_inputs(const char *prog, const scenario &sc)
{
    unsigned long n = 0;
    for (const auto &in : sc.inputs) {
        std::string error;
        // Each input its own random stream, all fixed by the one seed.
        unsigned long seed = sc.seed * 1000003UL + ++n;
        if (!signal_register(in, seed, error))
            usage_error(prog, error);
    }
}

// An earlier status file starts with the header of its identity chunk.
std::string status_file_signature()
{
    struct shmem_hdr hdr {};
    hdr.tag = SHMEM_TAG_ID;
    hdr.length = sizeof(struct shmem_hdr) + sizeof(struct horlo_id);
    return std::string(reinterpret_cast<const char *>(&hdr), 8);
}

void register_receivers(const char *prog, const scenario &sc)
{
    unsigned long n = 0;
    for (const auto &arg : sc.m12) {
        std::string error;
        if (!m12_line_add(arg, sc.seed * 1000033UL + ++n, error))
            usage_error(prog, error);
    }
    for (const auto &arg : sc.nmea) {
        std::string error;
        if (!nmea_line_add(arg, sc.seed * 1000033UL + ++n, error))
            usage_error(prog, error);
    }
}

// The NTP servers and the client on the simulated network; each server its
// own random stream.
void register_hosts(const char *prog, const scenario &sc)
{
    unsigned long n = 0;
    for (const auto &arg : sc.ntp) {
        std::string error;
        if (!ntp_server_add(arg, sc.seed * 1000037UL + ++n, error))
            usage_error(prog, error);
    }
    std::string error;
    if (!sc.ntp_client.empty() && !ntp_client_add(sc.ntp_client, error))
        usage_error(prog, error);
}

// A name lookup completes before the loop goes on, so that its answer comes
// at the same simulated instant in every run: the worker's job runs in the
// caller, and a thread that ends at once stands in for the worker, for the
// resolver to join.
void *no_work(void *) { return nullptr; }

int lookup_at_once(pthread_t *thread, const pthread_attr_t *attr, void *(*work)(void *), void *arg)
{
    work(arg);
    return pthread_create(thread, attr, no_work, nullptr);
}

// The run's leaps as the daemon's leap-second list, valid well past the run.
void write_leap_list(const scenario &sc, struct daemon_settings &settings)
{
    constexpr time_t VALID_AFTER = 180 * 86400;
    const std::string path = private_dir + "/leap-seconds.list";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        err(1, "%s", path.c_str());
    leap_list = path;
    const std::string text =
        leap_list_text(sc.start.tv_sec + static_cast<time_t>(sc.duration) + VALID_AFTER);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0)
        err(1, "%s", path.c_str());
    settings.leap_list_path = leap_list.c_str();
}

void place_files(const scenario &sc, struct daemon_settings &settings)
{
    if (!sc.status_file.empty()) {
        // Only an earlier status file is replaced; and without its status
        // file the daemon would run without sources, so it is made here.
        std::string error;
        if (!claim_output(sc.status_file, status_file_signature(), error))
            errx(1, "--status-file %s", error.c_str());
        int fd = create_output(sc.status_file);
        if (fd < 0)
            err(1, "--status-file %s", sc.status_file.c_str());
        close(fd);
    }
    make_private_dir();
    if (sc.status_file.empty()) {
        status_path = private_dir + "/horlo.shmem";
        own_status_file = true;
    } else {
        status_path = sc.status_file;
    }
    settings.status_file = status_path.c_str();
    // The simulator drives no LED: none is opened, none is warned about.
    settings.led_dev_dir = nullptr;
    settings.led_sys_dir = nullptr;
    // Nor the machine's leap-second list: a run's leaps are its own, and
    // the daemon reads a list of them if asked.
    settings.leap_list_path = nullptr;
    if (sc.leap_list)
        write_leap_list(sc, settings);
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "horlosim";
    scenario sc;
    std::string error;
    switch (parse_scenario(argc, argv, sc, error)) {
    case PARSE_HELP: print_usage(stdout, prog); return 0;
    case PARSE_ERROR: usage_error(prog, error); break;
    case PARSE_RUN: break;
    }

    if (!guard_real_clock(error))
        fprintf(stderr, "%s: no kernel guard for the real clock (%s); the simulated platform "
                        "table alone keeps the daemon off it\n", prog, error.c_str());
    if (!guard_real_network(error))
        fprintf(stderr, "%s: no kernel guard for the real network (%s); the simulated network's "
                        "socket calls alone keep the daemon off it\n", prog, error.c_str());

    // Log lines to standard output keep their order with the summary.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    progname = prog;
    // Not a dry run unless asked: the daemon is to steer the simulated clock.
    dopt = sc.dopt;
    Dopt = sc.Dopt;

    leap_table_use(sc.leaps.data(), static_cast<int>(sc.leaps.size()));
    start_sim_clock(sc);
    register_inputs(prog, sc);
    register_receivers(prog, sc);
    register_hosts(prog, sc);

    FILE *config = nullptr;
    const char *why = nullptr;
    if (!sc.config.empty() && !(config = fopen_regular(sc.config.c_str(), &why)))
        errx(1, "%s: %s", sc.config.c_str(), why);

    observer obs(sc.duration, sc.start);
    if (!sc.trace.empty() && !obs.trace.open(sc.trace, error))
        errx(1, "--trace %s", error.c_str());
    if (!sc.plot.empty() && !obs.plot.open(sc.plot, sc, error))
        errx(1, "--plot %s", error.c_str());

    struct daemon_settings settings;
    place_files(sc, settings);
    settings.resolver_thread_create = lookup_at_once;

    evContext ctx;
    if (evCreate(&ctx) < 0)
        err(1, "evCreate()");
    if (evSetOption(nullptr, "monotime", 1) < 0)
        err(1, "evSetOption(NULL, monotime,1)");

    init_subsystems(ctx, &settings);
    ppsclock_init(ctx);
    m12_line_start(ctx);
    nmea_line_start(ctx);
    ntp_client_start(ctx);

    if (!sc.drift_file.empty()) {
        std::string word = "driftfile";
        char *tok[] = {word.data(), sc.drift_file.data(), nullptr};
        ConfigCall(nullptr, ctx, stderr, nullptr, tok, 0);
    }
    if (config)
        ConfigSource(ctx, stderr, config, -1, 0);
    if (sc.read_stdin)
        ConfigSource(ctx, stderr, stdin, -1, 1);
    if (dopt > 1)
        evSetDebug(ctx, dopt - 1, stdout);
    run_shmem();

    evTimerID tid;
    if (evSetTimer(ctx, sample_timer, &obs, evNowTime(), evConsTime(1, 0), &tid) < 0)
        err(1, "evSetTimer(sample_timer)");
    if (evConfigTimer(ctx, tid, "rate", 1) < 0)
        err(1, "evConfigTimer(sample_timer)");
    arm_jumps(ctx, sc);

    if (evSimRunUntil(ctx, evAddTime(mono_origin, evSecTime(sc.duration))) < 0)
        err(1, "evSimRunUntil()");

    if (!obs.trace.close(error))
        errx(1, "--trace %s", error.c_str());
    if (!obs.plot.close(error))
        errx(1, "--plot %s", error.c_str());
    obs.summary.print(stdout, simclock_steps());
    printf("leap_seconds: %d\n", simclock_leap_seconds());
    print_sources(stdout);
    m12_line_summary(stdout);
    nmea_line_summary(stdout);
    ntp_server_summary(stdout);
    ntp_client_summary(stdout);
    fflush(stdout);
    fini_subsystems(ctx);  // the daemon's clean exit
    evDestroy(ctx);
    ntp_client_reset();
    ntp_server_reset();
    simnet_reset();
    return 0;
}
