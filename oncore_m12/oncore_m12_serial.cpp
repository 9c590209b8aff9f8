// The serial side of an M12: opening the port, cutting the byte stream
// into messages by their catalogued lengths, checking checksum and line
// end, recording every frame outcome, and framing outgoing commands.
//
// Frame, both directions: "@@", two identifier letters, the payload, the
// XOR of identifier and payload, CR LF.
#include "oncore_m12.h"

#include <err.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace oncore_m12 {

namespace {

constexpr int MIN_FRAME = 7;        // "@@", identifier, checksum, CR LF

// The receiver's line: 9600 baud, 8 data bits, no parity, 1 stop bit; a
// blocking read would wait 2 s.
constexpr struct serial_settings M12_LINE = {9600, 8, 'N', 1, 20};

int open_port(FILE *f, const char *path)
{
    const char *failed = "open";
    int fd = SerialOpen(path, &M12_LINE, &failed);
    if (fd < 0)
        fprintf(f, "%s(%s): %s", failed, path, strerror(errno));
    return fd;
}

// Drops the first n buffered bytes.
void consume(struct instance *ip, int n)
{
    ip->serial_idx -= n;
    memmove(ip->serial_buf, ip->serial_buf + n, static_cast<size_t>(ip->serial_idx));
}

// Bytes up to and including the first line feed, or all of them.
int bytes_to_line_feed(const struct instance *ip)
{
    const void *lf = memchr(ip->serial_buf, '\n', static_cast<size_t>(ip->serial_idx));
    if (!lf)
        return ip->serial_idx;
    return static_cast<int>(static_cast<const unsigned char *>(lf) - ip->serial_buf) + 1;
}

void resynchronise(struct instance *ip)
{
    const unsigned char *b = ip->serial_buf;
    int n = bytes_to_line_feed(ip);
    record("M12_DISC", static_cast<int>(ip->unit), b, n);
    Log(lm12_serial, "%02x %02x %02x %02x skipping %d chars\n", b[0], b[1], b[2], b[3], n);
    consume(ip, n);
}

// Checks and hands on the n-byte frame at the start of the buffer.
void frame(evContext ctx, struct instance *ip, struct oncore_msg *mp, int n)
{
    const unsigned char *b = ip->serial_buf;
    int unit = static_cast<int>(ip->unit);
    unsigned char x = xor_of(b + 2, n - 4);
    if (x != 0) {
        Log(lm12_serial, "wrong XOR at end of %4.4s (%02x/%02x)", mp->rs_format, b[n - 3], x);
        record("M12_XOR", unit, b, n);
    } else if (b[n - 2] != '\r') {
        Log(lm12_serial, "no CR at end of %4.4s (%02x)", mp->rs_format, b[n - 2]);
        record("M12_CR", unit, b, n);
    } else if (b[n - 1] != '\n') {
        Log(lm12_serial, "no LF at end of %4.4s (%02x)", mp->rs_format, b[n - 1]);
        record("M12_LF", unit, b, n);
    } else {
        record("M12_OK", unit, b, n);
        Log(lm12_serial, "Rcv: %4.4s[%d]", reinterpret_cast<const char *>(b), n);
        if (mp->handler)
            mp->handler(ctx, ip, mp);
        if (ip->state == ST_LISTEN)
            oncore_state(ctx, ip, ST_CONTACT);
        if (ip->state == ST_SYNC_WAIT || ip->state == ST_SYNC)
            oncore_reset_timer(ctx, ip);
    }
    consume(ip, n);
}

void parse_buffer(evContext ctx, struct instance *ip)
{
    while (ip->serial_idx >= MIN_FRAME) {
        const unsigned char *b = ip->serial_buf;
        struct oncore_msg *mp = oncore_lookup(b + 2);
        if (b[0] != '@' || b[1] != '@' || !mp || mp->rs_len == 0) {
            resynchronise(ip);
            continue;
        }
        if (ip->serial_idx < mp->rs_len)
            return;
        frame(ctx, ip, mp, mp->rs_len);
    }
}

// End of file or a hard read error: the device is gone (unplugged, the
// far end of a pseudo-terminal closed).  Such a descriptor stays readable
// for ever; unwatch and close it, and let the watchdog and a new "serial"
// line take it from here.
void port_lost(evContext ctx, struct instance *ip, int error)
{
    if (error == 0)
        Log(Lwarn, "m12 %u serial %s: end of file, port closed", ip->unit,
            ip->serial ? ip->serial : "");
    else
        Log(Lwarn, "m12 %u serial %s: %s, port closed", ip->unit, ip->serial ? ip->serial : "",
            strerror(error));
    m12_serial_close(ctx, ip);
}

// Lost or partial writes are left to the state machine's watchdogs.
void put(int fd, const void *p, size_t n)
{
    if (SerialWrite(fd, p, n) < 0)
        return;
}

} // namespace

unsigned char xor_of(const unsigned char *p, int len)
{
    unsigned char x = 0;
    for (int i = 0; i < len; i++)
        x ^= p[i];
    return x;
}

int m12_serial(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct instance *>(priv);
    if (!tok || !tok[0] || (flag & CFG_HELP)) {
        ConfigHelp(f, "m12 $instance serial $filename");
        return 0;
    }
    if (flag & CFG_NEGATE) {
        fprintf(f, "XXX: NOT m12 serial\n");
        return 0;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "m12 %u serial %s\n", ip->unit, ip->serial ? ip->serial : "(none)");
        return 0;
    }
    int fd = open_port(f, tok[0]);
    if (fd < 0)
        return -1;
    char *path = strdup(tok[0]);
    if (!path) {
        SerialClose(fd);
        return ENOMEM;
    }
    // A second port for the same receiver replaces the first.
    m12_serial_close(ctx, ip);
    if (evSelectFD(ctx, fd, EV_READ | EV_EXCEPT, serial_input, ip, &ip->serial_fid) < 0)
        err(1, "evSelectFD(%s)", path);
    ip->serial_fd = fd;
    free(ip->serial);
    ip->serial = path;
    ip->serial_idx = 0;
    oncore_state(ctx, ip, ST_CONFIG);
    return 0;
}

void m12_serial_close(evContext ctx, struct instance *ip)
{
    if (ip->serial_fd < 0)
        return;
    evDeselectFD(ctx, ip->serial_fid);
    SerialClose(ip->serial_fd);
    ip->serial_fd = -1;
    ip->serial_idx = 0;
}

void serial_input(evContext ctx, void *uap, int fd, int)
{
    auto *ip = static_cast<struct instance *>(uap);
    size_t room = sizeof ip->serial_buf - static_cast<size_t>(ip->serial_idx);
    // Every catalogued message is shorter than the buffer, so parsing always
    // leaves room; a read of 0 bytes would look like end of file.
    if (room == 0)
        LOGASSERT("m12 %u: serial buffer full", ip->unit);
    ssize_t n = SerialRead(fd, ip->serial_buf + ip->serial_idx, room);
    if (n == 0)
        return;
    if (n < 0) {
        port_lost(ctx, ip, errno);
        return;
    }
    ip->serial_idx += static_cast<int>(n);
    parse_buffer(ctx, ip);
}

void m12_sendmsg(struct instance *ip, const void *p, int len)
{
    const auto *b = static_cast<const unsigned char *>(p);
    Log(lm12_serial, "Xmt: @@%2.2s[%d]", reinterpret_cast<const char *>(b), len + 5);
    if (ip->serial_fd < 0)
        return;
    const unsigned char head[2] = {'@', '@'};
    const unsigned char sum = xor_of(b, len);
    const unsigned char tail[2] = {'\r', '\n'};
    put(ip->serial_fd, head, sizeof head);
    put(ip->serial_fd, b, static_cast<size_t>(len));
    put(ip->serial_fd, &sum, 1);
    put(ip->serial_fd, tail, sizeof tail);
}

} // namespace oncore_m12
