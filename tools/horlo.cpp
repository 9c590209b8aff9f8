// horlo: the console client of horlod.  "horlo COMMAND..." runs one command
// on the daemon's console and prints its answer; without a command it is an
// interactive session on the terminal (the terminal's own line editing).
//
// The console speaks lines of text and ends every answer with a prompt
// "N> " (N the session's descriptor in the daemon).  The client waits for
// the first prompt before it sends anything: the daemon checks the owner of
// the connecting socket when it accepts it, and a client must still be
// there, established, for that check.  It never half-closes its socket.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr const char *DEFAULT_ADDRESS = "127.0.0.1";
constexpr int DEFAULT_PORT = 123;
constexpr int DEFAULT_TIMEOUT_S = 10;
constexpr int EXIT_FAILED = 1;   // the daemon answered that the command failed
constexpr int EXIT_NO_DAEMON = 2; // no console answered, or usage
constexpr const char *REFUSED = "telnet: session refused: ";

// How the daemon's answers say that a command failed: its interpreter's own
// words, and those its modules put first in a complaint.
constexpr const char *FAILURE_STARTS[] = {
    "Error: ", "Failed to find a match for ", "need more to make complete command",
    "Not found", "more than 16 prefix words", "Specify ", "Unknown parameter",
    "Invalid numerical argument", "unrecognized: ", "missing ", "open(", "load failed",
    "DNS resolver failed", "XXX:", "non-numeric or illegal", "Illegal parameter",
};
constexpr const char *FAILURE_PARTS[] = {" not numeric", ": no such instance",
                                         "is not an IPv4 address"};

void usage(FILE *f)
{
    fputs("Usage: horlo [-a address] [-p port] [-w seconds] [command ...]\n"
          "  Runs one command on the console of horlod and prints the answer;\n"
          "  without a command, an interactive session (\"close\" or end of input ends it).\n"
          "  -a address  the console's IPv4 address (default 127.0.0.1)\n"
          "  -p port     its TCP port (default 123)\n"
          "  -w seconds  how long to wait for the daemon (default 10)\n"
          "  -h          this text\n"
          "  -V          the version\n"
          "Exit status: 0 done, 1 the daemon answered that the command failed,\n"
          "2 no daemon answered (none running, or the session was refused).\n",
          f);
}

bool failed_answer(const std::string &answer)
{
    size_t at = 0;
    while (at < answer.size()) {
        size_t nl = answer.find('\n', at);
        std::string line = answer.substr(at, nl == std::string::npos ? nl : nl - at);
        for (const char *s : FAILURE_STARTS)
            if (line.rfind(s, 0) == 0)
                return true;
        for (const char *s : FAILURE_PARTS)
            if (line.find(s) != std::string::npos)
                return true;
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return false;
}

long ms_left(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

struct timespec deadline_in(int seconds)
{
    struct timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    d.tv_sec += seconds;
    return d;
}

class Console {
public:
    Console(const char *addr, int port, int wait_s) : addr_(addr), port_(port), wait_s_(wait_s) {}
    ~Console()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Connects and reads up to the first prompt; false after a message.
    bool open()
    {
        struct sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port_));
        if (inet_pton(AF_INET, addr_, &sin.sin_addr) != 1) {
            fprintf(stderr, "horlo: \"%s\" is not an IPv4 address\n", addr_);
            return false;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) < 0) {
            fprintf(stderr, "horlo: no daemon answers on %s port %d: %s\n", addr_, port_,
                    strerror(errno));
            return false;
        }
        std::string first;
        if (!read_to_prompt(first, true)) {
            std::string said = first.substr(0, first.find('\n'));
            if (said.rfind(REFUSED, 0) == 0)
                fprintf(stderr, "horlo: the daemon refused the session: %s\n",
                        said.c_str() + strlen(REFUSED));
            else
                fprintf(stderr, "horlo: no console prompt from %s port %d%s%s\n", addr_, port_,
                        said.empty() ? "" : ": ", said.c_str());
            return false;
        }
        // Whatever came before the prompt (a log line) is shown.
        fputs(first.c_str(), stdout);
        return true;
    }

    // Sends one line and returns the answer up to the next prompt; false
    // when the daemon went away or did not answer in time.
    bool run(const std::string &line, std::string &answer, bool ends = false)
    {
        ends_ = ends;
        std::string out = line + "\n";
        for (size_t done = 0; done < out.size();) {
            ssize_t n = send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fprintf(stderr, "horlo: sending to the daemon: %s\n", strerror(errno));
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return read_to_prompt(answer, false);
    }

    const std::string &prompt() const { return prompt_; }
    int fd() const { return fd_; }
    // What arrived outside an answer (log lines); false once the daemon closed.
    bool pass_through()
    {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n > 0)
            fwrite(buf, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
        return n > 0 || errno == EAGAIN || errno == EINTR;
    }

private:
    // Reads until the text ends with the prompt; the first time, any "N> "
    // at the end is the prompt.  The prompt is cut off the text.
    bool read_to_prompt(std::string &text, bool first)
    {
        const struct timespec deadline = deadline_in(wait_s_);
        for (;;) {
            if (first) {
                // The first prompt is digits and "> " at the end of what came.
                size_t end = buffer_.size();
                size_t start = end >= 2 && buffer_.compare(end - 2, 2, "> ") == 0 ? end - 2 : 0;
                size_t digits = start;
                while (digits > 0 && buffer_[digits - 1] >= '0' && buffer_[digits - 1] <= '9')
                    digits--;
                if (start > 0 && digits < start && (digits == 0 || buffer_[digits - 1] == '\n')) {
                    prompt_ = buffer_.substr(digits);
                    text = buffer_.substr(0, digits);
                    buffer_.clear();
                    return true;
                }
            } else {
                // An answer without a line end runs into the prompt.
                size_t at = buffer_.find(prompt_);
                if (at != std::string::npos) {
                    text = buffer_.substr(0, at);
                    if (!text.empty() && text.back() != '\n')
                        text += '\n';
                    buffer_.erase(0, at + prompt_.size());
                    return true;
                }
            }
            long left = ms_left(deadline);
            struct pollfd p = {fd_, POLLIN, 0};
            int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                text = buffer_;
                if (!first)
                    fprintf(stderr, "horlo: no answer from the daemon within %d s\n", wait_s_);
                return false;
            }
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                text = buffer_;
                if (ends_)
                    return true;
                if (!first)
                    fprintf(stderr, "horlo: the daemon closed the session\n");
                return false;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    const char *addr_;
    int port_;
    int wait_s_;
    int fd_ = -1;
    std::string buffer_;
    std::string prompt_;
    bool ends_ = false; // the line sent ends the session ("close")
};

// "close", also with "help"/"show" before it or "?" after: the session ends.
bool closes(const std::string &line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
        size_t end = line.find_first_of(" \t\r", at);
        words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    for (const std::string &w : words)
        if (w == "close")
            return true;
    return false;
}

int one_command(Console &c, const std::string &line)
{
    std::string answer;
    if (!c.run(line, answer, closes(line)))
        return EXIT_NO_DAEMON;
    if (failed_answer(answer)) {
        fputs(answer.c_str(), stderr);
        return EXIT_FAILED;
    }
    fputs(answer.c_str(), stdout);
    return 0;
}

// Lines from the terminal, answers and the daemon's unasked lines (a log
// terminal's) as they come.
int interactive(Console &c)
{
    const bool tty = isatty(STDIN_FILENO);
    std::string pending;
    for (;;) {
        if (tty) {
            fputs(c.prompt().c_str(), stdout);
            fflush(stdout);
        }
        std::string line;
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                break;
            }
            struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {c.fd(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return EXIT_NO_DAEMON;
            }
            if (p[1].revents && !c.pass_through()) {
                fputs("horlo: the daemon closed the session\n", stderr);
                return 0;
            }
            if (p[0].revents) {
                char buf[1024];
                ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) {
                    std::string bye;
                    c.run("close", bye, true);
                    return 0;
                }
                pending.append(buf, static_cast<size_t>(n));
            }
        }
        std::string answer;
        const bool last = closes(line);
        if (!c.run(line, answer, last))
            return EXIT_NO_DAEMON;
        fputs(answer.c_str(), stdout);
        fflush(stdout);
        if (last)
            return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *addr = DEFAULT_ADDRESS;
    int port = DEFAULT_PORT;
    int wait_s = DEFAULT_TIMEOUT_S;
    int ch;
    // "+": options end at the command, whose own words may begin with "-".
    while ((ch = getopt(argc, argv, "+a:p:w:hV")) != -1) {
        switch (ch) {
        case 'a': addr = optarg; break;
        case 'p':
            port = atoi(optarg);
            if (port <= 0 || port > 65535) {
                fprintf(stderr, "horlo: -p %s: not a port\n", optarg);
                return EXIT_NO_DAEMON;
            }
            break;
        case 'w':
            wait_s = atoi(optarg);
            if (wait_s <= 0) {
                fprintf(stderr, "horlo: -w %s: not a number of seconds\n", optarg);
                return EXIT_NO_DAEMON;
            }
            break;
        case 'h': usage(stdout); return 0;
        case 'V': printf("horlo %s\n", HORLO_VERSION); return 0;
        default: usage(stderr); return EXIT_NO_DAEMON;
        }
    }
    std::string line;
    for (int i = optind; i < argc; i++) {
        if (strchr(argv[i], '\n')) {
            fputs("horlo: a command is one line\n", stderr);
            return EXIT_NO_DAEMON;
        }
        line += (line.empty() ? "" : " ") + std::string(argv[i]);
    }
    Console c(addr, port, wait_s);
    if (!c.open())
        return EXIT_NO_DAEMON;
    int rc = optind < argc ? one_command(c, line) : interactive(c);
    fflush(stdout);
    return rc;
}
