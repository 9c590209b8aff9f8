/* Opening files named by operators without being held by what they name. */
#ifndef HORLO_MAIN_REGULAR_FILE_H
#define HORLO_MAIN_REGULAR_FILE_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Null for a regular file's mode, else why such a file is refused. */
const char *not_regular(mode_t mode);
/* Opens path for reading without blocking (a FIFO without writer would hold
 * the whole loop) and accepts only a regular file: a directory, FIFO,
 * device or socket is refused (a device like /dev/zero never ends).
 * Returns the descriptor, or -1 with *why saying what is wrong. */
int open_regular(const char *path, const char **why);
/* The same as a stream for reading; null with *why. */
FILE *fopen_regular(const char *path, const char **why);

#ifdef __cplusplus
}
#endif
#endif
