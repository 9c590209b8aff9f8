/*
 * Answers HTTP requests from a single thread built around poll(). A connection passes through
 * three phases, kept in its flags: reading until the request head is complete, writing the answer,
 * then draining input until the client closes. The loop in httpd_serve picks the step for each
 * connection from its phase and the poll events, and one deadline covers all three phases. The
 * request handler runs inside the loop, so the other connections wait while it works.
 */
#include "httpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Holds the socket as a plain number with no destructor to close it: drop() and the end of
// httpd_serve do that. At most one of writing and draining is set; with neither, the request is
// still being read.
struct connection {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool writing = false;
    bool draining = false;  // answered: reading the rest until the client closes
    long long deadline = 0; // ms on the monotonic clock
};

// Monotonic, so setting the system time neither cuts a connection short nor prolongs it.
long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    }
    return "Error";
}

// Converts ASCII letters only, independent of the locale, which is enough for comparing header
// names.
std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    // Lines are split at '\n', so the '\r' of a CRLF ending is left over at the end and goes here.
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string response_text(const http_response &r, bool head)
{
    std::string t = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    t += "Content-Type: " + (r.content_type.empty() ? std::string("text/plain; charset=utf-8") : r.content_type) + "\r\n";
    // The body's size is given even when the body is left out, since the headers for HEAD should
    // match those for GET.
    t += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // There is one request per connection; the client is told not to send another.
    t += "Connection: close\r\n\r\n";
    if (!head)
        t += r.body;
    return t;
}

http_response plain(int status, const std::string &text) { return {status, "", text + "\n"}; }

// The answer to a complete request head (request line and header lines).
std::string answer(const std::string &head, const http_handler &handler)
{
    size_t eol = head.find('\n');
    std::string line = trim(head.substr(0, eol));
    // The target is what lies between the first and the last space. With a single space, as in
    // "GET /metrics", both positions are equal and the line is refused for lack of a version.
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a)
        return response_text(plain(400, "bad request line"), false);
    http_request req;
    req.method = line.substr(0, a);
    std::string target = line.substr(a + 1, b - a - 1);
    std::string version = line.substr(b + 1);
    // "HTTP/2.0" gets 505 because it is at least an HTTP version; anything else, such as
    // "FTP/1.0", gets 400.
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return response_text(plain(version.rfind("HTTP/", 0) == 0 ? 505 : 400, "unsupported protocol"), false);
    const bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) {
        http_response r = plain(405, "only GET");
        return response_text(r, false);
    }
    // Without a '?' find returns npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics".
    req.path = target.substr(0, target.find('?'));
    // pos stands on the newline before the next header line. A request without headers has no
    // newline, so eol is npos and the loop is skipped.
    for (size_t pos = eol; pos != std::string::npos && pos + 1 < head.size();) {
        size_t next = head.find('\n', pos + 1);
        std::string h = head.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        size_t colon = h.find(':');
        // Header names are compared without regard to case. If Accept occurs more than once, the
        // last one counts.
        if (colon != std::string::npos && lower(trim(h.substr(0, colon))) == "accept")
            req.accept = trim(h.substr(colon + 1));
        pos = next;
    }
    // The handler does its full work for HEAD too, as its body is needed for the length.
    return response_text(handler(req), head_only);
}

// The end of the request head, or npos while it is incomplete.
size_t head_end(const std::string &in)
{
    size_t a = in.find("\r\n\r\n");
    size_t b = in.find("\n\n");
    // npos is the largest size_t, so the minimum is the earlier of the two endings, or the only
    // one found, or npos if there is none.
    return std::min(a, b);
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false when the connection is finished with.
bool on_readable(connection &c, const http_handler &handler)
{
    char buf[2048];
    for (;;) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // 0 means that the client closed before its request was complete, so there is nothing to
        // answer.
        if (r <= 0)
            return false;
        c.in.append(buf, static_cast<size_t>(r));
        // Searches everything received so far, since the blank line may arrive split over several
        // reads. Bytes after it are ignored.
        size_t end = head_end(c.in);
        // A head that ends at or beyond the limit falls through to the size check, which then
        // holds: at least two more bytes follow the position found. The buffer never grows past
        // 8192 + 2048 bytes.
        if (end != std::string::npos && end < HTTPD_MAX_REQUEST) {
            c.out = answer(c.in.substr(0, end), handler);
            c.writing = true;
            return true;
        }
        if (c.in.size() > HTTPD_MAX_REQUEST) {
            c.out = response_text(plain(431, "request too large"), false);
            c.writing = true;
            return true;
        }
    }
}

// Sends what the socket takes; false when done or broken.
bool on_writable(connection &c)
{
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        ssize_t r = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        // The socket is full for now; sent remembers the position, and the next POLLOUT continues
        // from there.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (r < 0)
            return false;
        c.sent += static_cast<size_t>(r);
    }
    // All sent.  Closing with unread bytes from the client would reset the
    // connection and could take the answer with it: read them away first.
    shutdown(c.fd, SHUT_WR);
    // The connection stays in the list for draining, until the client closes or the deadline
    // passes.
    c.writing = false;
    c.draining = true;
    return true;
}

// Discards what the client still sends; false once it has closed.
bool on_drain(connection &c)
{
    char buf[2048];
    // A few reads a turn, so that a client that keeps sending cannot hold
    // the loop; its deadline ends it.
    for (int i = 0; i < 16; i++) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (r <= 0)
            return false;
    }
    // Stops after at most 16 * 2048 = 32768 bytes; if more is waiting, poll reports the socket
    // again on the next turn.
    return true;
}

// Erasing moves the later elements down, so references to them and their indices are no longer
// valid afterwards.
void drop(std::vector<connection> &conns, size_t i)
{
    close(conns[i].fd);
    conns.erase(conns.begin() + static_cast<long>(i));
}

// A new client; when all places are taken the one closest to its deadline
// makes room, so a crowd of idle connections cannot lock everyone out.
void accept_one(int lfd, std::vector<connection> &conns)
{
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The client may have gone away between poll and here, which is no reason to stop serving.
    if (fd < 0)
        return;
    if (conns.size() >= static_cast<size_t>(HTTPD_MAX_CLIENTS)) {
        size_t oldest = 0;
        for (size_t i = 1; i < conns.size(); i++)
            if (conns[i].deadline < conns[oldest].deadline)
                oldest = i;
        drop(conns, oldest);
    }
    connection c;
    c.fd = fd;
    // Set once and never extended, so sending a byte now and then does not keep a place occupied.
    c.deadline = now_ms() + HTTPD_DEADLINE_MS;
    conns.push_back(std::move(c));
}

} // namespace

int httpd_listen(const std::string &addr_port, std::string &error)
{
    // The last colon, because an IPv6 address contains colons itself: "[::1]:9123" splits into
    // "[::1]" and "9123".
    size_t colon = addr_port.rfind(':');
    if (colon == std::string::npos || colon + 1 == addr_port.size()) {
        error = "listen address \"" + addr_port + "\": want ADDR:PORT";
        return -1;
    }
    std::string host = addr_port.substr(0, colon);
    const std::string port_text = addr_port.substr(colon + 1);
    char *end;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would look
    // like a bad port.
    errno = 0;
    unsigned long port = strtoul(port_text.c_str(), &end, 10);
    // strtoul accepts a sign, and a negative number wraps around and could land in the valid
    // range, so signs are refused separately.
    if (*end || errno || port > 65535 || port_text[0] == '-' || port_text[0] == '+') {
        error = "listen address \"" + addr_port + "\": bad port";
        return -1;
    }
    // Large enough and suitably aligned for either address family.
    struct sockaddr_storage ss {};
    socklen_t len;
    int family;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        family = a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        // inet_pton takes numeric addresses and looks up no names. A failure is marked with family
        // -1 and reported below for both families.
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
            family = -1;
        len = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        family = a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
            family = -1;
        len = sizeof *a4;
    }
    if (family < 0) {
        error = "listen address \"" + addr_port + "\": not a numeric address";
        return -1;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    // Allows a restart to bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) < 0 || listen(fd, 16) < 0) {
        // The message is built before close(), which could change errno.
        error = addr_port + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void httpd_serve(int lfd, const http_handler &handler, const volatile sig_atomic_t *stop)
{
    // Otherwise accept could block the whole loop if a client disappeared after poll had reported
    // it.
    set_nonblock(lfd);
    std::vector<connection> conns;
    std::vector<struct pollfd> fds;
    while (!*stop) {
        // Rebuilt on every turn: entry 0 is the listening socket and entry i + 1 belongs to
        // conns[i].
        fds.clear();
        fds.push_back({lfd, POLLIN, 0});
        long long next = -1;
        for (const connection &c : conns) {
            fds.push_back({c.fd, static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
            if (next < 0 || c.deadline < next)
                next = c.deadline;
        }
        // With no connections there is no deadline, and -1 waits until a client arrives or a
        // signal interrupts the poll.
        int wait = -1;
        // A deadline 200 ms in the past would give -200, which poll takes as no timeout at all, so
        // the wait is at least 0.
        if (next >= 0)
            wait = static_cast<int>(std::max(0LL, next - now_ms()));
        int n = poll(fds.data(), fds.size(), wait);
        // An interrupted poll goes on, so that the loop condition gets to look at *stop.
        if (n < 0 && errno != EINTR)
            break;
        const long long now = now_ms();
        // Back to front, so that dropping one leaves the indices before it.
        for (size_t i = conns.size(); i-- > 0;) {
            connection &c = conns[i];
            // After a timeout or an interruption there are no events to use, but the deadlines
            // below are still checked.
            const short ev = n > 0 ? fds[i + 1].revents : 0;
            bool keep = true;
            if (ev & (POLLERR | POLLNVAL))
                keep = false;
            else if (ev & (POLLIN | POLLHUP) && c.draining)
                keep = on_drain(c);
            else if (ev & (POLLIN | POLLHUP) && !c.writing)
                keep = on_readable(c, handler);
            // A new answer has sent == 0 and is tried at once, in the turn that read the request,
            // without waiting for POLLOUT. The socket is non-blocking, so an early attempt costs
            // nothing but a call.
            if (keep && c.writing && (ev & POLLOUT || c.sent == 0))
                keep = on_writable(c);
            // Checked for every connection, busy or idle, after its events have been handled.
            if (keep && now >= c.deadline)
                keep = false;
            if (!keep)
                drop(conns, i);
        }
        // Comes after the loop because accepting can add or drop a connection, and fds would no
        // longer match conns. Further waiting clients are reported by the next poll.
        if (n > 0 && fds[0].revents & POLLIN)
            accept_one(lfd, conns);
    }
    // Closes the client sockets only; the listening socket remains the caller's to close.
    for (connection &c : conns)
        close(c.fd);
}
