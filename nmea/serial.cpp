// The serial side: opening the port at the receiver's rate (8N1, raw),
// reading what has arrived, cutting it into sentences, checking each, and
// closing the port with a warning when the line is gone.  A flood of bytes
// costs one bounded read per event; garbage is dropped up to the next "$".
#include <err.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "nmea.h"

namespace nmea {

namespace {

bool known_rate(unsigned b)
{
    for (unsigned r : {4800u, 9600u, 19200u, 38400u, 57600u, 115200u})
        if (b == r)
            return true;
    return false;
}

void serial_input(evContext ctx, void *uap, int fd, int);

// Opens the port with the instance's settings and watches it; -1 with errno
// and *failed on failure.
int open_port(evContext ctx, instance *ip, const char *path, unsigned baud, const char **failed)
{
    const struct serial_settings line_settings = {baud, 8, 'N', 1, 0};
    int fd = SerialOpen(path, &line_settings, failed);
    if (fd < 0)
        return -1;
    if (evSelectFD(ctx, fd, EV_READ | EV_EXCEPT, serial_input, ip, &ip->fid) < 0)
        err(1, "evSelectFD(%s)", path);
    ip->fd = fd;
    ip->framer.reset();
    return fd;
}

void close_port(evContext ctx, instance *ip)
{
    if (ip->fd < 0)
        return;
    evDeselectFD(ctx, ip->fid);
    SerialClose(ip->fd);
    ip->fd = -1;
    ip->framer.reset();
}

void stop_reopening(evContext ctx, instance *ip)
{
    if (ip->reopen_armed)
        evClearTimer(ctx, ip->reopen_tid);
    ip->reopen_armed = false;
}

void reopen(evContext ctx, void *uap, struct timespec, struct timespec)
{
    auto *ip = static_cast<instance *>(uap);
    const char *failed = "open";
    if (open_port(ctx, ip, ip->serial.c_str(), ip->baud, &failed) < 0)
        return;
    stop_reopening(ctx, ip);
    Log(Lwarn, "nmea %lu serial %s: port open again", ip->unit, ip->serial.c_str());
}

// The line is gone (hung up, unplugged): closed with one warning, and tried
// again every REOPEN_SECONDS until it opens or the operator names another.
void port_lost(evContext ctx, instance *ip, int error)
{
    Log(Lwarn, "nmea %lu serial %s: %s, port closed, trying it every %ld s", ip->unit,
        ip->serial.c_str(), error ? strerror(error) : "end of file", REOPEN_SECONDS);
    close_port(ctx, ip);
    struct timespec every = evConsTime(REOPEN_SECONDS, 0);
    if (evSetTimer(ctx, reopen, ip, evAddTime(evNowTime(), every), every, &ip->reopen_tid) < 0)
        LOGASSERT("evSetTimer(nmea reopen)");
    ip->reopen_armed = true;
}

void line(evContext ctx, instance *ip, std::string_view text, bool too_long,
          struct timespec arrival)
{
    Sentence s;
    Verdict v = too_long ? Verdict::TOO_LONG : parse_sentence(text, &s);
    if (v != Verdict::OK) {
        ip->rejected[static_cast<int>(v)]++;
        Log(lnmea_serial, "nmea_%lu %s: %.*s", ip->unit, verdict_name(v),
            static_cast<int>(text.size()), text.data());
        return;
    }
    Log(lnmea_serial, "nmea_%lu %.*s", ip->unit, static_cast<int>(text.size()), text.data());
    take_sentence(ctx, ip, s, arrival);
}

void serial_input(evContext ctx, void *uap, int fd, int)
{
    auto *ip = static_cast<instance *>(uap);
    char buf[READ_CHUNK];
    ssize_t n = SerialRead(fd, buf, sizeof buf);
    if (n == 0)
        return;
    if (n < 0) {
        port_lost(ctx, ip, errno);
        return;
    }
    // Every sentence in this read arrived by now; the read comes soon after
    // the line's last byte, which is what the sentence time refers to.
    struct timespec arrival = evUTCTime();
    ip->framer.feed(buf, static_cast<size_t>(n), [&](std::string_view text, bool too_long) {
        if (ip->fd >= 0)
            line(ctx, ip, text, too_long, arrival);
    });
}

} // namespace

int nmea_serial(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip || (!tok[0] && !(flag & (CFG_SHOW | CFG_NEGATE)))) {
        ConfigHelp(f, "nmea $unit serial $path [baud $rate]");
        return (flag & CFG_HELP) || !ip ? 0 : -1;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "nmea %lu serial %s baud %u\n", ip->unit,
                ip->serial.empty() ? "(none)" : ip->serial.c_str(), ip->baud);
        return 0;
    }
    if (flag & CFG_NEGATE) {
        nmea_serial_close(ctx, ip);
        ip->serial.clear();
        return 0;
    }
    unsigned baud = DEFAULT_BAUD;
    if (tok[1]) {
        char *end = nullptr;
        errno = 0;
        unsigned long b = strcmp(tok[1], "baud") == 0 && tok[2] ? strtoul(tok[2], &end, 10) : 0;
        if (!end || *end != '\0' || errno != 0 || !known_rate(static_cast<unsigned>(b)) ||
            b > MAX_BAUD || tok[3]) {
            fprintf(f, "nmea serial: baud is one of 4800, 9600, 19200, 38400, 57600, 115200\n");
            return -1;
        }
        baud = static_cast<unsigned>(b);
    }
    // A second port for the same receiver replaces the first, once it is open.
    int old_fd = ip->fd;
    evFileID old_fid = ip->fid;
    ip->fd = -1;
    const char *failed = "open";
    if (open_port(ctx, ip, tok[0], baud, &failed) < 0) {
        fprintf(f, "%s(%s): %s\n", failed, tok[0], strerror(errno));
        ip->fd = old_fd;
        ip->fid = old_fid;
        return -1;
    }
    if (old_fd >= 0) {
        evDeselectFD(ctx, old_fid);
        SerialClose(old_fd);
    }
    stop_reopening(ctx, ip);
    ip->serial = tok[0];
    ip->baud = baud;
    return 0;
}

void nmea_serial_close(evContext ctx, instance *ip)
{
    stop_reopening(ctx, ip);
    close_port(ctx, ip);
}

} // namespace nmea
