/*
 * Gives tests an isolated place to run, starts the daemon as a child process and talks to it over
 * pipes or a pseudo-terminal. The namespaces are entered once per process, and children started
 * afterwards inherit them. A Daemon gathers its child's standard output and error in two buffers
 * that pump fills, so the waiting methods work by calling pump until a match, a deadline or the
 * child's end. The remaining helpers handle files, sockets and plain descriptors with the same
 * kind of deadline where they wait.
 */
#include "harness.h"
#include "program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

namespace {

bool g_entered = false;

// Reads errno, so nothing that could change it may come between the failed call and this one.
void die(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

void loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        die("socket");
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that the write back adds two bits and keeps the others.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        die("SIOCGIFFLAGS");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
        die("SIOCSIFFLAGS");
    close(s);
}

// Binds the top directory of `path` below the old /tmp (reached through
// `oldtmp`) to the same place in the new /tmp; paths elsewhere need nothing.
void rebind_below_tmp(int oldtmp, const std::string &path)
{
    const std::string prefix = "/tmp/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return;
    // Only the first component counts: /tmp/ci/horlo/build gives top "ci", and all of /tmp/ci is
    // bound.
    std::string top = path.substr(prefix.size());
    top = top.substr(0, top.find('/'));
    if (top.empty())
        return;
    std::string target = prefix + top;
    // EEXIST is expected when the build and source directories share their first component.
    if (mkdir(target.c_str(), 0755) < 0 && errno != EEXIST)
        die("mkdir below /tmp");
    // The new tmpfs already hides the old /tmp, so the source is named through the open
    // descriptor.
    std::string source = "/proc/self/fd/" + std::to_string(oldtmp) + "/" + top;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        die("bind below /tmp");
}

using clk = std::chrono::steady_clock;

} // namespace

// unshare moves the calling thread, and only threads and children made later inherit the result,
// so call this before starting a Daemon that is to run inside. It needs the privilege to create
// namespaces. The flag is set last, so a call that threw does not count as done.
void enter_namespaces()
{
    if (g_entered)
        return;
    // SysV IPC too: the NTP shared-memory segments of a test are its own.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) < 0)
        die("unshare");
    // Without this, mounts made below could propagate back to the namespace the process came from.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        die("mount private");
    // The tree may itself live below /tmp (a CI checkout, say): keep a handle
    // on the old /tmp and bind those directories back over the fresh tmpfs.
    int oldtmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldtmp < 0)
        die("open /tmp");
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") < 0)
        die("mount tmpfs");
    for (const char *dir : {HORLO_BUILD_DIR, HORLO_SOURCE_DIR})
        rebind_below_tmp(oldtmp, dir);
    close(oldtmp);
    loopback_up();
    g_entered = true;
}

namespace {

std::string g_status_dir, g_status_file;

void remove_status_file()
{
    unlink(g_status_file.c_str());
    // rmdir takes only an empty directory, so the file goes first.
    rmdir(g_status_dir.c_str());
}

} // namespace

// The first call makes the directory and later calls return the same path. The file itself is not
// created here.
const char *private_status_file()
{
    if (g_status_file.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/horlo-test.XXXXXX";
        if (!mkdtemp(templ.data()))
            die("mkdtemp for the status file");
        g_status_dir = templ;
        g_status_file = g_status_dir + "/horlo.shmem";
        atexit(remove_status_file);
    }
    return g_status_file.c_str();
}

std::string write_file(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Matches may overlap, since the search resumes one character on: "aa" occurs twice in "aaa".
size_t count(const std::string &s, const std::string &needle, size_t from)
{
    size_t n = 0;
    for (size_t at = s.find(needle, from); at != std::string::npos; at = s.find(needle, at + 1))
        n++;
    return n;
}

std::string horlod_path() { return HORLOD_PATH; }
std::string build_dir() { return HORLO_BUILD_DIR; }

Daemon::Daemon(std::vector<std::string> args, bool use_pty)
{
    int inp[2], outp[2], errp[2];
    int master = -1, slave = -1;
    if (use_pty) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            die("openpty");
    } else if (pipe2(inp, O_CLOEXEC) < 0) {
        die("pipe");
    }
    // Close-on-exec drops the child's spare pipe ends at exec, while the dup2 copies on 0, 1 and 2
    // do not carry the flag and stay. A child that kept the write end of its own input would never
    // see it end.
    if (pipe2(outp, O_CLOEXEC) < 0 || pipe2(errp, O_CLOEXEC) < 0)
        die("pipe");

    std::vector<std::string> argv{horlod_path(), "-D"};
    argv.insert(argv.end(), args.begin(), args.end());

    pid_ = fork();
    if (pid_ < 0)
        die("fork");
    if (pid_ == 0) {
        if (use_pty) {
            // Only a session leader without a terminal can take the slave as its controlling
            // terminal, so setsid comes first.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
        } else {
            dup2(inp[0], 0);
        }
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        exec_argv(argv);
    }
    if (use_pty) {
        close(slave);
        in_ = master;
    } else {
        close(inp[0]);
        in_ = inp[1];
    }
    // While the parent held these write ends, the reads in pump would never report end of stream.
    close(outp[1]);
    close(errp[1]);
    out_fd_ = outp[0];
    err_fd_ = errp[0];
}

Daemon::~Daemon()
{
    kill_now();
    if (in_ >= 0)
        close(in_);
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Daemon::send(const std::string &text) { write_all(in_, text); }

void Daemon::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    // Keeps the destructor from closing the number again after it may have been reused.
    in_ = -1;
}

// True only when bytes arrived; a timeout, a poll error or a mere end of stream gives false. Each
// call reads at most 4096 bytes per stream and leaves the rest for the next.
bool Daemon::pump(std::chrono::milliseconds timeout)
{
    struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(timeout.count()));
    if (n <= 0)
        return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
        // A closed pipe with nothing left may report POLLHUP alone, and the read is then what
        // finds the end. poll skips descriptors of -1.
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t r = read(p[i].fd, buf, sizeof buf);
        if (r > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
            any = true;
        } else {
            // end of stream: stop polling it
            if (i == 0) {
                close(out_fd_);
                out_fd_ = -1;
            } else {
                close(err_fd_);
                err_fd_ = -1;
            }
        }
    }
    return any;
}

// Returns the whole buffer whether or not the needle came, so callers must check. Text from before
// the call counts as a match too.
std::string Daemon::wait_for(std::string &buf, const std::string &needle,
                             std::chrono::milliseconds timeout)
{
    auto end = clk::now() + timeout;
    while (buf.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now());
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0))
            break;
        pump(std::min(left, std::chrono::milliseconds(100)));
    }
    return buf;
}

std::string Daemon::wait_stdout(const std::string &needle, std::chrono::milliseconds timeout)
{
    return wait_for(out_, needle, timeout);
}

std::string Daemon::wait_stderr(const std::string &needle, std::chrono::milliseconds timeout)
{
    return wait_for(err_, needle, timeout);
}

void Daemon::drain(std::chrono::milliseconds d)
{
    auto end = clk::now() + d;
    while (clk::now() < end && (out_fd_ >= 0 || err_fd_ >= 0))
        pump(std::chrono::milliseconds(20));
}

// Gives the raw waitpid status, not the exit code: exit(1) yields 256, death by SIGKILL yields 9.
// The status is kept because a child can be reaped only once.
int Daemon::wait_exit(std::chrono::milliseconds timeout)
{
    if (exited_)
        return status_;
    auto end = clk::now() + timeout;
    while (clk::now() < end) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = st;
            // Collects what the child wrote just before it ended and is still in the pipes.
            drain(std::chrono::milliseconds(50));
            return st;
        }
        // Reading on while waiting matters: a child blocked on a full pipe would never exit.
        pump(std::chrono::milliseconds(20));
    }
    return -1;
}

void Daemon::kill_now()
{
    // A reaped pid may belong to another process, so it is never signalled again.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        exited_ = true;
        status_ = st;
    }
}

// Waits up to 250 rounds of 20 ms, about 5 s. With seen at 10 and the prompt at 42, the answer is
// characters 10 to 41 and seen becomes 45, past the three characters of the prompt. Without a
// prompt the test fails and seen stays where it was.
std::string terminal_answer(Daemon &d, size_t &seen, const std::string &line)
{
    d.send(line + "\n");
    size_t at = std::string::npos;
    for (int i = 0; i < 250 && at == std::string::npos; i++) {
        d.drain(std::chrono::milliseconds(20));
        at = d.err().find("0> ", seen);
    }
    if (at == std::string::npos) {
        ADD_FAILURE() << "no prompt after: " << line << "\n" << d.err();
        return d.err().substr(seen);
    }
    std::string answer = d.err().substr(seen, at - seen);
    seen = at + 3;
    return answer;
}

int tcp_connect(const std::string &addr, int port, std::chrono::milliseconds timeout)
{
    auto end = clk::now() + timeout;
    while (clk::now() < end) {
        // Each try gets a new socket, because one whose connect failed cannot portably be used
        // again. The retries let a caller start before the listener is up; the caller owns the
        // descriptor returned.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
        if (connect(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0)
            return s;
        close(s);
        usleep(50 * 1000);
    }
    return -1;
}

ReadEnd read_into(int fd, std::string &to, std::chrono::milliseconds limit,
                  const std::function<bool(const std::string &)> &done)
{
    const auto end = clk::now() + limit;
    char buf[65536];
    for (;;) {
        // Tested before each read, so text already in `to` can satisfy it without touching the
        // descriptor.
        if (done(to))
            return ReadEnd::DONE;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now());
        if (left.count() <= 0)
            return ReadEnd::TIME_UP;
        struct pollfd p = {fd, POLLIN, 0};
        // Waits in slices of at most 50 ms; an empty slice goes back to test the deadline.
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0)
            continue;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            return ReadEnd::CLOSED;
        to.append(buf, static_cast<size_t>(r));
    }
}

std::string read_until(int fd, const std::string &needle, std::chrono::milliseconds timeout)
{
    std::string buf;
    read_into(fd, buf, timeout,
              [&](const std::string &got) { return got.find(needle) != std::string::npos; });
    return buf;
}

// A short write advances off and the loop sends the rest; empty text succeeds without a write.
bool write_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Takes path without a leading slash: "usr/bin/x" of package "p" is sought as p/usr/bin/x below
// the peers directory, then as /usr/bin/x. An empty result means neither is executable.
std::string peer_program(const std::string &package, const std::string &path)
{
    const char *dir = getenv("HORLO_PEERS_DIR");
    std::string unpacked = std::string(dir ? dir : HORLO_SOURCE_DIR "/build/peers") + "/" +
                           package + "/" + path;
    if (access(unpacked.c_str(), X_OK) == 0)
        return unpacked;
    std::string installed = "/" + path;
    return access(installed.c_str(), X_OK) == 0 ? installed : std::string();
}

} // namespace harness
