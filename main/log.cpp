// Placeholder until this subsystem is built.
#include "internal.h"
#include <stdlib.h>
extern "C" {
struct logh *top, *Lerror, *Lwarn, *Linfo, *Ldebug;
int term_fd = -1;
void init_log(evContext) {}
struct logh *LogNewHandle(struct logh *, const char *) { return nullptr; }
void LogDeleteHandle(struct logh *) {}
int LogActive(struct logh *) { return 0; }
void Log(struct logh *, const char *, ...) {}
void LogErr(struct logh *, const char *, ...) {}
void LogAssert(const char *, const char *, int, const char *, ...) { abort(); }
void log_close(int) {}
}
