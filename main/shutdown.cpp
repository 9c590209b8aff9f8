// The daemon's orderly end.  SIGTERM (systemd's stop), SIGINT and, with -d,
// the end of the terminal's input finish every part with fini_subsystems():
// the loop then has nothing left to wait for, returns, and the daemon exits
// with status 0.  The kernel clock keeps the frequency last written.
#include "internal.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// The signal handler only writes a byte here; the loop does the rest.
int stop_pipe[2] = {-1, -1};
evFileID stop_fid;
bool watching = false;
bool stopping = false;
struct sigaction previous[sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]];

void on_signal(int)
{
    const int e = errno;
    const char byte = 0;
    if (write(stop_pipe[1], &byte, 1) < 0) {
        // The pipe is full: a stop is on its way already.
    }
    errno = e;
}

void close_pipe()
{
    for (int &fd : stop_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

// A second signal while the parts finish does what it did before: the
// terminal's flags go back and the process ends by it.
void restore_signals()
{
    for (size_t i = 0; i < sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]; i++)
        sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
}

void stop(evContext ctx)
{
    if (stopping)
        return;
    stopping = true;
    if (watching && evDeselectFD(ctx, stop_fid) < 0)
        LOGASSERT("evDeselectFD(stop)");
    watching = false;
    restore_signals();
    close_pipe();
    fini_subsystems(ctx);
}

void on_stop_pipe(evContext ctx, void *, int, int) { stop(ctx); }

void on_stop_timer(evContext ctx, void *, struct timespec, struct timespec) { stop(ctx); }

} // namespace

extern "C" {

void shutdown_on_signals(evContext ctx)
{
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        err(1, "pipe2(stop)");
    if (evSelectFD(ctx, stop_pipe[0], EV_READ, on_stop_pipe, nullptr, &stop_fid) < 0)
        err(1, "evSelectFD(stop)");
    watching = true;
    for (size_t i = 0; i < sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]; i++) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(STOP_SIGNALS[i], &sa, &previous[i]);
    }
}

// Called from inside the terminal source's end: the parts are finished
// from the loop's next turn, outside any source.
void shutdown_at_eof(evContext ctx, void *)
{
    evTimerID tid;
    if (evSetTimer(ctx, on_stop_timer, nullptr, evConsTime(0, 0), evConsTime(0, 0), &tid) < 0)
        LOGASSERT("evSetTimer(stop)");
}

} // extern "C"
