/*
 * Runs a program in a forked child and gathers its two output streams through pipes until both end
 * or the time is up. The exec functions belong in that child and never return: they leave with 127
 * on failure, so a status of 127 can also mean that the program never started.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace harness {

void exec_argv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv() does not search PATH, so argv[0] has to be a path.
    execv(argv[0], argv.data());
    _exit(127);
}

void exec_program(const std::vector<std::string> &args, int out, int err,
                  const std::vector<std::string> &env)
{
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    for (const auto &e : env) {
        // Splits at the first '=': "A=b=c" sets A to "b=c".
        const size_t eq = e.find('=');
        if (eq == std::string::npos || setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1) < 0)
            _exit(127);
    }
    exec_argv(args);
}

namespace {

// Appends what is ready on fd; false once it reached end of file.
bool drain(int fd, std::string &to)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        to.append(buf, static_cast<size_t>(n));
        return true;
    }
    // An interrupted read keeps the stream open; any other error counts as its end.
    return n < 0 && errno == EINTR;
}

} // namespace

ProgramResult run_program(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
                          const std::vector<std::string> &env)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0)
        exec_program(argv, out[1], err[1], env);
    // The parent's copies of the write ends must go, or the pipes would never reach end of file.
    close(out[1]);
    close(err[1]);

    ProgramResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *to[2] = {&r.out, &r.err};
    // Both pipes are read together, so the program cannot stall on a full one. poll() skips a
    // descriptor of -1, which marks a finished stream.
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !drain(p[i].fd, *to[i])) {
                close(p[i].fd);
                p[i].fd = -1;
            }
        }
    }
    for (auto &q : p)
        if (q.fd >= 0)
            close(q.fd);
    int st = 0;
    // Reaps the child on every way out of the loop; after a death by signal the status stays -1.
    waitpid(pid, &st, 0);
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
}

} // namespace harness
