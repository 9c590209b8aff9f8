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
/* Tokenises and runs one line as the source would. */
void config_source_line(struct cfgsrc *src, char *line);

#ifdef __cplusplus
}
#endif
#endif
