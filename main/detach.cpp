// Detaching from the caller only once the start-up files have run: the
// caller waits for the child's word, so a configuration that fails is
// reported on the caller's standard error and ends the start with status
// 1, and a caller reading the daemon's output through a pipe sees it end.
#include "startup.h"
#include "internal.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char STARTED = 'S';

int report_fd = -1; // the child's end of the pipe to the waiting parent

[[noreturn]] void wait_for_child(pid_t child, int from_child)
{
    char word = 0;
    ssize_t n;
    do
        n = read(from_child, &word, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && word == STARTED)
        _exit(0);
    // The child ended before it was started: its status is the answer.
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            _exit(1);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void to_dev_null(int fd, int mode)
{
    int n = open("/dev/null", mode | O_CLOEXEC);
    if (n < 0)
        err(1, "open(/dev/null)");
    if (dup2(n, fd) < 0)
        err(1, "dup2(/dev/null)");
    close(n);
}

} // namespace

extern "C" {

void detach_begin(void)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        err(1, "pipe()");
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        err(1, "fork()");
    if (child > 0) {
        close(p[1]);
        wait_for_child(child, p[0]);
    }
    close(p[0]);
    report_fd = p[1];
    if (setsid() < 0)
        err(1, "setsid()");
}

void detach_finish(void)
{
    fflush(nullptr);
    to_dev_null(STDIN_FILENO, O_RDONLY);
    to_dev_null(STDOUT_FILENO, O_WRONLY);
    to_dev_null(STDERR_FILENO, O_WRONLY);
    if (report_fd >= 0) {
        while (write(report_fd, &STARTED, 1) < 0 && errno == EINTR)
            ;
        close(report_fd);
        report_fd = -1;
    }
}

} // extern "C"
