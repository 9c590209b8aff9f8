// The simulator keeps off the machine's system log: a day of simulated
// debug output would flood it in a fraction of a second, stamped with the
// wrong times.  Log handles keep their other destinations (standard output
// and error, the log terminal), which the msg command sets as in horlod.
#include <stdarg.h>
#include <syslog.h>

extern "C" {

void openlog(const char *, int, int) {}
void closelog(void) {}
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
// The names a fortified build calls instead.
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}

} // extern "C"
