// The terminal of -d: its descriptors are shared with the shell that
// started the daemon, so what the daemon changes on them goes back when it
// ends, and its output waits in queues instead of being written blocking
// or lost.
#include "terminal.h"
#include "internal.h"
#include "outq.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int TERMINAL_FDS = 3;
// What is still queued at exit gets this long to reach a slow reader.
constexpr int EXIT_DRAIN_MS = 2000;
constexpr int FATAL_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};

int saved_flags[TERMINAL_FDS] = {-1, -1, -1};
bool queued = false;
// The process's own standard streams, behind the queues while they serve.
FILE *plain_stdout = nullptr;
FILE *plain_stderr = nullptr;

void restore_flags()
{
    for (int fd = 0; fd < TERMINAL_FDS; fd++)
        if (saved_flags[fd] >= 0)
            fcntl(fd, F_SETFL, saved_flags[fd]);
}

// The queues' streams go back to the process's own, whose output then
// follows without a queue, and are closed (which frees the queues).
void unqueue()
{
    FILE *out = stdout, *err = stderr;
    if (plain_stdout && out != plain_stdout) {
        stdout = plain_stdout;
        fclose(out);
    }
    if (plain_stderr && err != plain_stderr) {
        stderr = plain_stderr;
        fclose(err);
    }
    queued = false;
}

void at_exit()
{
    if (queued) {
        fflush(stdout);
        fflush(stderr);
        outq_drain_all(EXIT_DRAIN_MS);
        unqueue();
    }
    restore_flags();
}

// Only async-signal-safe calls: the flags go back, then the signal does
// what it would have done.
void on_fatal_signal(int sig)
{
    restore_flags();
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

extern "C" {

void terminal_keep_flags(void)
{
    for (int fd = 0; fd < TERMINAL_FDS; fd++)
        saved_flags[fd] = fcntl(fd, F_GETFL);
    atexit(at_exit);
    for (int sig : FATAL_SIGNALS) {
        struct sigaction sa{};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

void terminal_queue_output(evContext ctx)
{
    // glibc lets a program replace its standard streams.
    plain_stdout = stdout;
    plain_stderr = stderr;
    if (FILE *out = outq_terminal(ctx, STDOUT_FILENO))
        stdout = out;
    if (FILE *err = outq_terminal(ctx, STDERR_FILENO))
        stderr = err;
    queued = true;
}

} // extern "C"
