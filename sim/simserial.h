/* Simulated serial lines: a device path the daemon opens, with the far end
 * of its line driven by a model in the same process, in simulated time.
 * Characters cross a line one after another at its rate (start bit, data,
 * parity and stop bits: 1.04 ms a character at 9600 baud 8N1), behind what
 * is still on the wire; a read returns what has arrived by then, and the
 * simulated event backend wakes the loop at the instant the next character
 * arrives.  No descriptor of the kernel carries a byte, so a run is the
 * same on any machine under any load.
 *
 * A host whose settings differ from the line's reads every character as a
 * NUL (a framing error in raw mode), and its characters reach the far end
 * so.  Characters sent while no host has the line open are lost, as are
 * those beyond a full input buffer. */
#ifndef HORLO_SIMSERIAL_H
#define HORLO_SIMSERIAL_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "eventlib.h"
#include "serialport.h"

/* A line at `path` whose far end talks `settings`: its number, or -1 when
 * the path is taken or the settings are none a UART has. */
int simserial_add(const char *path, const struct serial_settings *settings);
/* The far end sends: the characters arrive at the host's end. */
void simserial_send(int line, const void *p, size_t n);
/* Appends to `out` what the host's writes have delivered to the far end by
 * now. */
void simserial_receive(int line, std::string &out);
/* The far end hangs up: the host reads what was sent before, then end of
 * file; its writes and new opens fail with EIO. */
void simserial_hang_up(int line);
/* Characters lost so far on the way to the host (no host, full buffer). */
unsigned long simserial_lost(int line);
/* Forgets every line and closes what hosts left open. */
void simserial_reset(void);

/* The text of a receiver option such as --m12 or --nmea, "PATH[:key=value,...]",
 * split into the path and the items; false with error set (naming `option`)
 * when there is no path. */
bool simserial_line_arg(const char *option, const std::string &arg, std::string &path,
                        std::vector<std::string> &items, std::string &error);

/* ---- for the simulated event backend ---- */
/* 1 when fd is a host's end of a simulated line. */
int simserial_owns(int fd);
/* Reports every host end that is readable now to the loop of ctx; returns
 * how many a watch took. */
int simserial_post_ready(evContext ctx);
/* The next instant after now (evNowTime) at which a host end becomes
 * readable: 1 and *at, or 0 when none will without more input. */
int simserial_next_ready(struct timespec *at);

/* ---- platform_ops entries ---- */
int simserial_open(const char *path, const struct serial_settings *s, const char **failed);
ssize_t simserial_read(int fd, void *buf, size_t n);
ssize_t simserial_write(int fd, const void *buf, size_t n);
int simserial_close(int fd);

#endif
