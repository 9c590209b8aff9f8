/* Serial ports of the receiver modules.  A port is opened by path with the
 * settings of the receiver's line, watched for reading with evSelectFD like
 * any descriptor, and read, written and closed only through these calls:
 * they go through the daemon's platform table, so the simulator can stand a
 * receiver model behind the path and run it in simulated time.
 *
 *     static const struct serial_settings line = {4800, 8, 'N', 1, 0};
 *     const char *failed;
 *     int fd = SerialOpen(path, &line, &failed);
 *     if (fd < 0)
 *         fprintf(f, "%s(%s): %s", failed, path, strerror(errno));
 *     ...
 *     ssize_t n = SerialRead(fd, buf, sizeof buf);   in the read callback
 *     if (n < 0)                                      the line is gone
 *         ... evDeselectFD, SerialClose(fd) ...
 */
#ifndef HORLO_SERIALPORT_H
#define HORLO_SERIALPORT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A port is always raw (no processing of input or output, no echo, no flow
 * control), ignores the modem lines and is non-blocking; these are the
 * settings in which receivers differ. */
struct serial_settings {
    unsigned baud;            /* bits per second: 1200, 2400, 4800, 9600, 19200,
                                 38400, 57600, 115200 or 230400 */
    unsigned data_bits;       /* 5 ... 8 */
    char parity;              /* 'N' none, 'E' even, 'O' odd */
    unsigned stop_bits;       /* 1 or 2 */
    unsigned read_timeout_ds; /* VTIME of a blocking read, tenths of a second */
};

/* Opens and sets up the port at `path`: its descriptor, or -1 with errno
 * set and *failed naming the step that failed ("open", "tcgetattr",
 * "cfsetspeed" for a rate the port does not have, "tcsetattr"). */
int SerialOpen(const char *path, const struct serial_settings *s, const char **failed);
/* The bytes that have arrived, at most n (> 0); 0 when none has; -1 when
 * the line is gone -- hung up, unplugged, closed at its far end: errno is
 * the error then, or 0 at end of file.  A line that is gone stays readable
 * for ever: unwatch and close it. */
ssize_t SerialRead(int fd, void *buf, size_t n);
/* As write(2) on a non-blocking descriptor: a full line takes part or none. */
ssize_t SerialWrite(int fd, const void *buf, size_t n);
int SerialClose(int fd);

#ifdef __cplusplus
}
#endif
#endif
