// Test harness: private namespaces for the test process and the real horlod
// started in them (always with -D, so the machine's clock is never touched).
#ifndef HORLO_TEST_HARNESS_H
#define HORLO_TEST_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// True in a sanitizer build: a daemon's resident memory then holds the
// sanitizer's quarantine of freed blocks, so it does not show whether the
// daemon itself grows.
constexpr bool SANITIZED = HORLO_SANITIZED;

// Moves this process into new mount and network namespaces: a private tmpfs
// on /tmp and the loopback interface up.  Daemons started afterwards inherit
// them, so the status file, port 123 and /tmp are the test's own.  Idempotent;
// call before starting threads.
void enter_namespaces();

// A status file of this test program's own, for init_shmem: its path in a
// private directory below $TMPDIR (else /tmp), made on the first call and
// removed when the program exits.  Needs neither root nor namespaces.
const char *private_status_file();

// Writes a file and returns its path.
std::string write_file(const std::string &path, const std::string &content);

// The program `path` (say "usr/sbin/chronyd") of a test peer: unpacked from
// its Debian package into build/peers/<package>/ by scripts/peers.sh, or
// installed on the machine as /<path>.  Empty when neither is there.
std::string peer_program(const std::string &package, const std::string &path);
std::string read_file(const std::string &path);

// Counts the occurrences of `needle` in `s` from `from` on, overlapping ones
// too.
size_t count(const std::string &s, const std::string &needle, size_t from = 0);

class Daemon {
public:
    // Starts horlod with "-D" and the given arguments; standard input is a
    // pipe unless use_pty is set (then a pseudo-terminal serves stdin).
    explicit Daemon(std::vector<std::string> args, bool use_pty = false);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const { return pid_; }
    // Writes text to the daemon's standard input.
    void send(const std::string &text);
    void close_stdin();
    // Reads from stdout/stderr until `needle` appears or the timeout passes;
    // returns everything read from that stream so far.
    std::string wait_stdout(const std::string &needle,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string wait_stderr(const std::string &needle,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Collects output for a while without waiting for anything in particular.
    void drain(std::chrono::milliseconds d);
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // Waits for exit; returns the wait status, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void kill_now();

private:
    bool pump(std::chrono::milliseconds timeout);
    std::string wait_for(std::string &buf, const std::string &needle,
                         std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    bool exited_ = false;
    int status_ = 0;
};

// Types `line` at the daemon's terminal (its standard input) and returns the
// answer on its standard error from `seen` up to the next "0> " prompt,
// moving `seen` past that prompt.  When no prompt comes within five seconds
// it adds a test failure and returns all from `seen`.
std::string terminal_answer(Daemon &d, size_t &seen, const std::string &line);

// Path of the built horlod and of the build directory.
std::string horlod_path();
std::string build_dir();

// Connects a TCP client to addr:port (IPv4) and returns the socket, or -1.
int tcp_connect(const std::string &addr, int port, std::chrono::milliseconds timeout = std::chrono::seconds(3));
// Reads from fd until `needle` appears or the timeout passes.
std::string read_until(int fd, const std::string &needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

// How read_into ended: `done` held, the other end closed (or reading
// failed), or the time was up.
enum class ReadEnd { DONE, CLOSED, TIME_UP };
// Appends what arrives on fd to `to` until done(to) holds, the other end
// closes or `limit` passes; done is asked before every wait.
ReadEnd read_into(int fd, std::string &to, std::chrono::milliseconds limit,
                  const std::function<bool(const std::string &)> &done);
// A `done` for read_into that never holds: everything within the limit.
inline bool never(const std::string &) { return false; }
// Writes all of `text` to fd, again after a signal; false when writing fails.
bool write_all(int fd, const std::string &text);

} // namespace harness

#endif
