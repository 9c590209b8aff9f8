/* One line of a PPS simulation file: "%u .%ld %u %u .%ld %u" -- assert
 * seconds, a dot and nanoseconds (read as a whole number), assert sequence,
 * then the same for the clear flank.  Shared by the daemon's simulate input
 * and the simulator's edge-file feed. */
#ifndef HORLO_PPSLINE_H
#define HORLO_PPSLINE_H

#include <sys/timepps.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line, without its newline. */
#define PPS_SIM_LINE_MAX 199

/* 1 and the event when the line holds six numbers in range -- seconds and
 * sequences 0 to 4294967295, nanoseconds 0 to 999999999, no minus sign --
 * else 0. */
int pps_sim_line_parse(const char *line, pps_info_t *info);

#ifdef __cplusplus
}
#endif
#endif
