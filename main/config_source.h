/* Command sources: the descriptors the command language is read from. */
#ifndef HORLO_MAIN_CONFIG_SOURCE_H
#define HORLO_MAIN_CONFIG_SOURCE_H

#include "internal.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cfgsrc;

/* Marks the most recently attached source writing to f as closing. */
void config_source_mark_closing(FILE *f);

/* ConfigSource, returning the new source; with watch 0 no descriptor watch
 * is set up and the caller delivers readiness with config_source_ready().
 * Returns NULL when the record could not be allocated. */
struct cfgsrc *config_source_attach(evContext ctx, FILE *fo, FILE *fi, int fd, int flags,
                                    int watch);
/* One readiness event of the source's descriptor: reads one chunk and runs
 * its complete lines.  Returns 1 while the source lives, 0 once it ended. */
int config_source_ready(struct cfgsrc *src);
/* How many "file" commands led to the source whose line is running: 0 for
 * the configuration file, the terminal and sessions, 0 outside a line. */
int config_source_nesting(void);
/* A file of commands named name: the answer of a line that fails carries
 * "name:line: " before each of its lines.  Its output is fo, or the
 * output fo stands for while a line of another file runs. */
struct cfgsrc *config_source_file(evContext ctx, FILE *fo, FILE *fi, const char *name,
                                  int watch);
/* Reads an unwatched source to its end at once, with the files its lines
 * read; returns the number of lines that failed. */
int config_source_run(struct cfgsrc *src);
/* 1 while config_source_run is reading. */
int config_source_running_to_end(void);
/* The stream a handler's answer ends up on: f, or for the stream a line
 * of a file answers through while it runs, that file's output. */
FILE *config_source_output(FILE *f);
/* Tokenises and runs one line as the source would. */
void config_source_line(struct cfgsrc *src, char *line);
/* Has fn(ctx, arg) called once the source's input has ended (not when the
 * source is closed by a command or by config_source_end_all). */
void config_source_at_eof(struct cfgsrc *src, void (*fn)(evContext ctx, void *arg), void *arg);
/* Ends every source, as their end of input would (fini_config). */
void config_source_end_all(void);

#ifdef __cplusplus
}
#endif
#endif
