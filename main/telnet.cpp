// Telnet console: a TCP listener on port 123 whose every connection becomes
// an interactive command source.  There is no login, so the listener binds
// the loopback address unless the operator names another IPv4 address, and
// a session from a socket on this machine is accepted only when that socket
// belongs to root or to the daemon's own user, whatever address it came to:
// anyone else could load code into the daemon.  Only the owner of a client
// on another machine cannot be known.
#include "internal.h"
#include "peer_owner.h"

#include <arpa/inet.h>
#include <err.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char *DEFAULT_ADDRESS = "127.0.0.1";
// The services table of Debian lists "ntp" for UDP only, so a stream
// lookup of the name fails; the port number is the same service.
constexpr const char *TELNET_SERVICE = "123";
constexpr int TELNET_BACKLOG = 10;

int telnetsock = -1; // -1: console disabled
evConnID cid;
// The listener is on a loopback address, where every client is on this
// machine and must have a known owner.
bool owner_checked = false;

// A set-up lookup is running; a "no telnet" meanwhile cancels its outcome.
bool setup_pending = false;
bool setup_cancelled = false;
bool started = false; // the command is registered

// Any local user can connect as fast as the kernel accepts: the warnings of
// refused sessions must not become a flood of the logs.
struct lograte refused_rate = LOGRATE_INIT("refused console sessions");

void refuse(int fd, const char *why)
{
    std::string line = std::string("telnet: session refused: ") + why + "\n";
    (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A client on another machine (possible only on a listener with another
// address) has no owner the kernel knows and passes; a client on this
// machine passes only while its socket is alive and owned by root or us.
bool owner_allowed(int fd, const char *peer, unsigned port)
{
    uid_t uid;
    if (peer_owner(fd, &uid) < 0) {
        if (!owner_checked && !peer_is_local(fd))
            return true;
        int e = errno;
        refuse(fd, "the owner of the connecting socket is unknown");
        errno = e;
        if (LogRate(&refused_rate, Lwarn))
            LogErr(Lwarn, "telnet: refused session from %s:%u, owner unknown", peer, port);
        return false;
    }
    if (uid == 0 || uid == geteuid())
        return true;
    refuse(fd, "only root may use the console");
    if (LogRate(&refused_rate, Lwarn))
        Log(Lwarn, "telnet: refused session from %s:%u owned by uid %u", peer, port,
            static_cast<unsigned>(uid));
    return false;
}

void telnet_connection(evContext ctx, void *, int fd, const void *, int, const void *ra,
                       int ralen)
{
    char peer[INET_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (ra && ralen >= static_cast<int>(sizeof(struct sockaddr_in))) {
        struct sockaddr_in sin;
        memcpy(&sin, ra, sizeof sin);
        if (sin.sin_family == AF_INET) {
            inet_ntop(AF_INET, &sin.sin_addr, peer, sizeof peer);
            port = ntohs(sin.sin_port);
        }
    }
    if (!owner_allowed(fd, peer, port)) {
        close(fd);
        return;
    }
    // Sessions have no login: every one is recorded.
    Log(Linfo, "telnet session %d from %s:%u", fd, peer, port);
    ConfigSource(ctx, nullptr, nullptr, fd, 1);
}

// Set-up failures of the socket are warnings on standard error.
void setup_warn(const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", progname, what, strerror(errno));
}

bool is_loopback(const struct sockaddr *sa)
{
    if (sa->sa_family != AF_INET)
        return false;
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    return (ntohl(sin.sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
}

void telnet_setup(evContext ctx, void *, int error, struct addrinfo *res, FILE *f)
{
    setup_pending = false;
    if (setup_cancelled) {
        setup_cancelled = false;
        return;
    }
    if (error || !res) {
        fprintf(f, "telnet: failed to resolve listening address (%d %s)\n", error,
                gai_strerror(error));
        return;
    }
    int s = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (s < 0) {
        setup_warn("socket failed for telnet");
        return;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        setup_warn("setsockopt(SO_REUSEADDR) failed");
    if (bind(s, res->ai_addr, res->ai_addrlen) < 0) {
        setup_warn("bind failed");
        close(s);
        telnetsock = -1;
        return;
    }
    if (evListen(ctx, s, TELNET_BACKLOG, telnet_connection, nullptr, &cid) < 0) {
        close(s);
        err(1, "evListen failed");
    }
    telnetsock = s;
    owner_checked = is_loopback(res->ai_addr);
    if (!owner_checked)
        Log(Lwarn, "telnet: listening on a non-loopback address: the owner of a client on "
                   "another machine cannot be known, every such client gets the console");
}

void telnet_disable(evContext ctx)
{
    if (setup_pending)
        setup_cancelled = true;
    if (telnetsock < 0)
        return;
    if (evCancelConn(ctx, cid) < 0)
        LOGASSERT("evCancelConn(telnet)");
    close(telnetsock);
    telnetsock = -1;
}

// The listening address: the loopback address by default, otherwise the
// one dotted IPv4 address the operator names.  Null after a complaint.
const char *listen_address(FILE *f, char **tok)
{
    if (!tok[0])
        return DEFAULT_ADDRESS;
    if (tok[1]) {
        fprintf(f, "telnet: expected at most one IPv4 address\n");
        return nullptr;
    }
    struct in_addr a;
    if (inet_pton(AF_INET, tok[0], &a) != 1) {
        fprintf(f, "telnet: \"%s\" is not an IPv4 address\n", tok[0]);
        return nullptr;
    }
    return tok[0];
}

int telnet_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, "telnet [$address]");
        return 0;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "Telnet server on port 123 is %s\n", telnetsock >= 0 ? "enabled" : "disabled");
        return 0;
    }
    if (flag & CFG_NEGATE) {
        telnet_disable(ctx);
        return 0;
    }
    if (telnetsock >= 0) {
        fprintf(f, "telnet server already enabled\n");
        return 0;
    }
    if (setup_pending) {
        setup_cancelled = false;
        fprintf(f, "telnet server set-up already in progress\n");
        return 0;
    }
    const char *addr = listen_address(f, tok);
    if (!addr)
        return -1;
    if (resolver(ctx, addr, TELNET_SERVICE, PF_INET, SOCK_STREAM, AI_PASSIVE | AI_CANONNAME,
                 telnet_setup, nullptr, f) < 0) {
        fprintf(f, "DNS resolver failed\n");
        return -1;
    }
    setup_pending = true;
    return 0;
}

} // namespace

extern "C" void fini_telnet(evContext ctx)
{
    telnet_disable(ctx);
    setup_pending = setup_cancelled = false;
    owner_checked = false;
    if (started)
        ConfigDel(nullptr, "telnet");
    started = false;
}

extern "C" void init_telnet(evContext)
{
    started = true;
    // Sessions and the log terminal write to sockets whose peer may be gone;
    // that must cost the write, not the daemon.
    signal(SIGPIPE, SIG_IGN);
    if (ConfigAdd(nullptr, "telnet", telnet_cmd, "enable telnet server") < 0)
        Err(stderr, ENOMEM, "malloc failed");
}
