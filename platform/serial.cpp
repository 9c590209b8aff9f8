// Serial ports through the platform table: the module calls of
// serialport.h, with the one reading of a line that hung up.
#include "platform.h"

#include <errno.h>

extern "C" {

// Checks and measures serial settings and forwards the serial module calls to the table `platform`
// points at when each call is made. With 8N1 a character takes 1 + 8 + 0 + 1 = 10 bits.
unsigned serial_char_bits(const struct serial_settings *s)
{
    return 1 + s->data_bits + (s->parity == 'N' ? 0 : 1) + s->stop_bits;
}

int serial_rate_known(unsigned baud)
{
    static constexpr unsigned RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (unsigned r : RATES)
        if (r == baud)
            return 1;
    return 0;
}

int serial_framing_valid(const struct serial_settings *s)
{
    return s->data_bits >= 5 && s->data_bits <= 8 && (s->stop_bits == 1 || s->stop_bits == 2) &&
           (s->parity == 'N' || s->parity == 'E' || s->parity == 'O');
}

int SerialOpen(const char *path, const struct serial_settings *s, const char **failed)
{
    return platform->serial_open(path, s, failed);
}

ssize_t SerialRead(int fd, void *buf, size_t n)
{
    // Answered before the backend is asked, because a zero-byte read returning 0 would be taken
    // for a hang-up below.
    if (n == 0)
        return 0;
    ssize_t got = platform->serial_read(fd, buf, n);
    if (got > 0)
        return got;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // End of file becomes -1 with errno 0, which tells a hang-up from a real error, while 0 means
    // no data yet.
    if (got == 0)
        errno = 0;
    return -1;
}

ssize_t SerialWrite(int fd, const void *buf, size_t n) { return platform->serial_write(fd, buf, n); }

int SerialClose(int fd) { return platform->serial_close(fd); }

} // extern "C"
