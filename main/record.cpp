// Data recording: record datagrams and remote RRD updates to collectors on
// the network, over one shared non-blocking UDP socket, plus the periodic
// resource-usage report.
#include "byteorder.h"
#include "internal.h"
#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// The clamp in record() keeps a payload within this size, so its length always fits the header's
// 16-bit length field.
constexpr int REC_MAXLEN = 20000;
constexpr size_t REC_IDLEN = 8;
// The header holds a sequence number (4 bytes), the id (REC_IDLEN, 8), the time (4), the unit (2)
// and the payload length (2), integers in big-endian order. record() writes to fixed offsets, so
// they must change together with this size.
constexpr size_t REC_HDRLEN = 20;

// Both destinations send through this one descriptor; -1 means it has not been created. It is an
// IPv4 socket, which is why the lookups below ask for PF_INET.
int recsock = -1;

struct sockaddr_storage sa;
socklen_t salen = 0; // 0: recording off
uint32_t seq = 0;

struct sockaddr_storage rrrd_sa;
socklen_t rrrd_salen = 0; // 0: remote RRD off
char *rrrd_host = nullptr;
char *rrrd_port = nullptr;
char *rrrd_prefix = nullptr;

// Holds a usable timer only while resource_running is true.
evTimerID resource_tid;
struct timespec resource_period = {60, 0}; // as init_record was given
bool resource_running = false;
bool started = false; // the commands are registered

// The names must stay in the same order and number as the values resource_timer() formats, since
// the two are matched by position only.
const char rusage_template[] =
    "brk:sbrk:utime:stime:maxrss:ixrss:idrss:isrss:minflt:majflt:nswap:"
    "inblock:oublock:msgsnd:msgrcv:nsignals:nvcsw:nivcsw";

struct free_delete {
    void operator()(char *p) const { free(p); }
};
using heap_text = std::unique_ptr<char, free_delete>;

// Closes the descriptor unless released: a half-built socket never leaks.
struct socket_guard {
    int fd;
    ~socket_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it.
    int release()
    {
        int r = fd;
        fd = -1;
        return r;
    }
};

// Creates the shared socket on first use.  The messages carry no newline.
int record_socket(FILE *f)
{
    if (recsock >= 0)
        return 0;
    socket_guard s{socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        fprintf(f, "socket failed for record: %s", strerror(errno));
        return -1;
    }
    int fl = fcntl(s.fd, F_GETFL);
    if (fl < 0) {
        fprintf(f, "fcntl F_GETFL record socket: %s", strerror(errno));
        return -1;
    }
    // Adds the flag to those already set. Sending runs on the event loop, so a full socket buffer
    // must make a send fail rather than hold the loop.
    if (fcntl(s.fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        fprintf(f, "fcntl F_SETFL record socket: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a free local port.
    any.sin_port = 0;
    if (bind(s.fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) < 0) {
        fprintf(f, "bind failed on record socket: %s", strerror(errno));
        return -1;
    }
    // Only a fully prepared socket is published. After any earlier failure recsock stays -1, and
    // the next command starts over.
    recsock = s.release();
    return 0;
}

// Copies the first address of a finished lookup into a destination.
void take_address(struct sockaddr_storage *dst, socklen_t *dstlen, const struct addrinfo *res)
{
    // An unusable result sets the length to 0, which switches this destination off. A usable one
    // must be copied, because the resolver frees the list once the callback returns.
    if (!res || !res->ai_addr || res->ai_addrlen > sizeof *dst) {
        *dstlen = 0;
        return;
    }
    memcpy(dst, res->ai_addr, res->ai_addrlen);
    *dstlen = res->ai_addrlen;
}

// A failed lookup leaves the previous destination in use, as nothing is changed before the error
// check.
void record_resolved(evContext, void *, int error, struct addrinfo *res, FILE *f)
{
    if (error) {
        fprintf(f, "failed to resolve address for record (%d %s)\n", error, gai_strerror(error));
        return;
    }
    take_address(&sa, &salen, res);
}

void rrrd_resolved(evContext, void *, int error, struct addrinfo *res, FILE *f)
{
    if (error) {
        fprintf(f, "failed to resolve address for record (%d %s)\n", error, gai_strerror(error));
        return;
    }
    take_address(&rrrd_sa, &rrrd_salen, res);
}

int record_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, "record <host> [<port>]");
        return 0;
    }
    // Negation only clears the length: the socket stays open because remote RRD updates may still
    // need it.
    if (flag & CFG_NEGATE) {
        salen = 0;
        return 0;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "XXX: record SHOW\n");
        return 0;
    }
    if (!tok[0]) {
        fprintf(f, "need dst-host argument\n");
        return -1;
    }
    if (record_socket(f) < 0)
        return -1;
    const char *port = tok[1] ? tok[1] : "6778";
    // Success here means only that the lookup has started. The destination changes later, when
    // record_resolved() runs, and records go to the old one until then.
    if (resolver(ctx, tok[0], port, PF_INET, SOCK_DGRAM, AI_CANONNAME, record_resolved, nullptr,
                 f) < 0) {
        fprintf(f, "Failed...\n");
        return -1;
    }
    return 0;
}

void resource_timer(evContext, void *, struct timespec, struct timespec)
{
    uintmax_t brk0 = reinterpret_cast<uintptr_t>(sbrk(0));
    uintmax_t brk1 = reinterpret_cast<uintptr_t>(sbrk(0));
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) < 0)
        LOGASSERT("getrusage()");
    // Microseconds are padded to six digits, so 1 s and 5000 us print as 1.005000 and not 1.5000.
    // The result is ignored: with remote RRD off the timer keeps running and nothing is sent.
    rrrdupdate("rusage", rusage_template,
               "N:%ju:%ju:%d.%06d:%d.%06d:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld:%ld",
               brk0, brk1, static_cast<int>(ru.ru_utime.tv_sec),
               static_cast<int>(ru.ru_utime.tv_usec), static_cast<int>(ru.ru_stime.tv_sec),
               static_cast<int>(ru.ru_stime.tv_usec), ru.ru_maxrss, ru.ru_ixrss, ru.ru_idrss,
               ru.ru_isrss, ru.ru_minflt, ru.ru_majflt, ru.ru_nswap, ru.ru_inblock,
               ru.ru_oublock, ru.ru_msgsnd, ru.ru_msgrcv, ru.ru_nsignals, ru.ru_nvcsw,
               ru.ru_nivcsw);
}

// The comparison is exact and case-sensitive, so "off" is false but "Off" counts as true.
bool false_word(const char *v)
{
    static const char *const words[] = {"0", "off", "no", "false"};
    for (const char *w : words)
        if (strcmp(v, w) == 0)
            return true;
    return false;
}

// "resource" with a false value stops the report; any other value starts
// it unless it already runs, so there is never more than one timer.
void resource_switch(evContext ctx, const char *value)
{
    if (false_word(value)) {
        if (resource_running && evClearTimer(ctx, resource_tid) < 0)
            LOGASSERT("evClearTimer(resource_timer)");
        resource_running = false;
        return;
    }
    if (resource_running)
        return;
    // The period is read when the timer starts, so init_record() must set it before the report is
    // switched on.
    if (evSetTimer(ctx, resource_timer, nullptr, evNowTime(), resource_period,
                   &resource_tid) < 0)
        LOGASSERT("evSetTimer(resource_timer)");
    if (evConfigTimer(ctx, resource_tid, "rate", 1) < 0)
        LOGASSERT("evConfigTimer(resource_timer, rate)");
    resource_running = true;
}

// Pairs take effect as they are read, and an error does not undo earlier ones: "host a port"
// stores the host, then fails on the missing value.
int rrrd_pairs(evContext ctx, FILE *f, char **tok)
{
    for (; tok[0]; tok += 2) {
        if (!tok[1]) {
            fprintf(f, "need more arguments\n");
            return -1;
        }
        if (strcmp(tok[0], "host") == 0) {
            if (update_string(f, &rrrd_host, tok[1]) < 0)
                return -1;
        } else if (strcmp(tok[0], "port") == 0) {
            if (update_string(f, &rrrd_port, tok[1]) < 0)
                return -1;
        } else if (strcmp(tok[0], "prefix") == 0) {
            if (update_string(f, &rrrd_prefix, tok[1]) < 0)
                return -1;
        } else if (strcmp(tok[0], "resource") == 0) {
            resource_switch(ctx, tok[1]);
        } else {
            fprintf(f, "unknown argument\n");
            return -1;
        }
    }
    return 0;
}

int rrrd_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if ((flag & CFG_HELP) || !tok[0]) {
        ConfigHelp(f, "rrrd [host $host] [port $port] [prefix $prefix] [resource $bool]");
        return 0;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "rrrd host %s port %s prefix %s\n", rrrd_host ? rrrd_host : "(null)",
                rrrd_port, rrrd_prefix);
        return 0;
    }
    if (flag & CFG_NEGATE) {
        rrrd_salen = 0;
        return 0;
    }
    // The words are applied first so that the lookup below uses the new host and port. Any
    // accepted line repeats that lookup, even one that only changes the prefix or the report.
    if (rrrd_pairs(ctx, f, tok) < 0)
        return -1;
    if (record_socket(f) < 0)
        return -1;
    if (resolver(ctx, rrrd_host, rrrd_port, PF_INET, SOCK_DGRAM, AI_CANONNAME, rrrd_resolved,
                 nullptr, f) < 0) {
        fprintf(f, "Failed...\n");
        return -1;
    }
    return 0;
}

// A host called "ntp1" gives "ntp1/". If the name cannot be read the prefix is empty, and updates
// carry the bare file name.
std::string host_prefix()
{
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) < 0)
        return "";
    // gethostname() need not terminate a name it had to cut short.
    name[HOST_NAME_MAX] = '\0';
    return std::string(name) + "/";
}

} // namespace

extern "C" {

void record(const char *id, int unit, const void *p, int len)
{
    // Counted before the check for a destination, so numbers advance while recording is off and a
    // collector sees a gap for records it was not sent. The count wraps to 0 after 2^32 records.
    seq++;
    if (salen == 0 || recsock < 0)
        return;
    if (len < 0)
        len = 0;
    if (len > REC_MAXLEN)
        len = REC_MAXLEN;

    unsigned char hdr[REC_HDRLEN] = {};
    put_be32(hdr, seq);
    // Copies at most 8 bytes: a shorter id is padded with zeros, while one of 8 or more characters
    // fills the field with no terminator.
    if (id)
        strncpy(reinterpret_cast<char *>(hdr + 4), id, REC_IDLEN);
    put_be32(hdr + 12, static_cast<uint32_t>(plat_time()));
    // For example, unit 65537 is sent as 1 and unit -1 as 65535.
    put_be16(hdr + 16, static_cast<uint16_t>(unit)); // the lower 16 bits
    put_be16(hdr + 18, static_cast<uint16_t>(len));

    struct iovec iov[2];
    // Header and payload go out as one datagram, gathered from two buffers without first copying
    // the payload.
    iov[0].iov_base = hdr;
    iov[0].iov_len = sizeof hdr;
    iov[1].iov_base = const_cast<void *>(p);
    iov[1].iov_len = p ? static_cast<size_t>(len) : 0;
    struct msghdr msg {};
    msg.msg_name = &sa;
    msg.msg_namelen = salen;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // A record that cannot be sent is reported and dropped; there is no retry or queue.
    if (sendmsg(recsock, &msg, 0) < 0)
        fprintf(stderr, "%s: sendmsg (%d, %p, %d): %s\n", progname, recsock,
                static_cast<void *>(&msg), 0, strerror(errno));
}

// Formats the values, then builds one line around them, such as "00 ntp1/rusage brk:sbrk:...
// N:...", and sends it as one datagram. Returns the bytes sent, or -1 when switched off or on
// failure.
int rrrdupdate(const char *file, const char *tmpl, const char *fmt, ...)
{
    if (rrrd_salen == 0 || recsock < 0 || !fmt)
        return -1;
    char *values = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&values, fmt, ap);
    va_end(ap);
    // After a failure the pointer's content is undefined, so ownership passes to heap_text only
    // below this check.
    if (n < 0)
        return -1;
    heap_text v(values);
    char *text = nullptr;
    n = asprintf(&text, "00 %s%s %s %s", rrrd_prefix ? rrrd_prefix : "", file ? file : "",
                 tmpl ? tmpl : "", values);
    if (n < 0)
        return -1;
    heap_text t(text);
    // The length n leaves out the terminating null, so that byte is not sent.
    ssize_t sent = sendto(recsock, text, static_cast<size_t>(n), 0,
                          reinterpret_cast<struct sockaddr *>(&rrrd_sa), rrrd_salen);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

void init_record(evContext, struct timespec interval)
{
    started = true;
    resource_period = interval;
    // Port and prefix get defaults here, but the host has none. These run before the commands are
    // registered, so an operator's later settings replace them.
    if (update_string(stderr, &rrrd_port, "4444") < 0 ||
        update_string(stderr, &rrrd_prefix, host_prefix().c_str()) < 0)
        exit(1);
    if (ConfigAdd(nullptr, "rrrd", rrrd_cmd, "Remote RRD data logging") < 0 ||
        ConfigAdd(nullptr, "record", record_cmd, "data logging facility") < 0)
        Err(stderr, ENOMEM, "malloc failed");
}

void fini_record(evContext ctx)
{
    // The timer must stop while its context is still at hand, and before the socket and strings
    // its callback uses are gone.
    resource_switch(ctx, "off");
    if (started) {
        ConfigDel(nullptr, "record");
        ConfigDel(nullptr, "rrrd");
    }
    started = false;
    if (recsock >= 0)
        close(recsock);
    // Socket, lengths, sequence and strings all return to their initial values, so init_record()
    // can be called again afterwards.
    recsock = -1;
    salen = rrrd_salen = 0;
    seq = 0;
    for (char **p : {&rrrd_host, &rrrd_port, &rrrd_prefix}) {
        free(*p);
        *p = nullptr;
    }
}

} // extern "C"
