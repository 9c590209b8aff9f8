/* The module interface of horlod.  A module -- built in or loaded as a
 * plug-in -- includes this one header and meets the daemon only through the
 * functions and variables declared here. */
#ifndef HORLO_H
#define HORLO_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <netdb.h>
#include <sys/timepps.h>

#include "eventlib.h"
#include "timestamp.h"
#include "shmem.h"
#include "source.h"
#include "pll.h"
#include "serialport.h"

/* Identifies the version of this interface; only the first 32 bytes count. */
#define HORLO_MAGIC "4357406e13d9b9abe4d43fb75946fc10"

#ifdef __cplusplus
extern "C" {
#endif

/* Module initialisation: returns the module's interface magic, or NULL. */
typedef const char *ref_init_t(evContext ctx);
/* Module finalisation, which a plug-in may export beside its initialisation
 * ("fini", or "<name>_fini"): releases all the module holds (instances,
 * descriptors, timers, sources, commands, log handles), after which the
 * daemon closes the plug-in. */
typedef void ref_fini_t(evContext ctx);

/* The symbol a plug-in exports for the loader. */
#define HORLO_EXPORT __attribute__((visibility("default")))

/* ---- reporting functions and debug levels ---- */
extern int dopt;
extern int Dopt;
void WarnV(FILE *f, int error, const char *fmt, va_list ap);
int Warn(FILE *f, int error, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void Err(FILE *f, int error, const char *fmt, ...)
    __attribute__((format(printf, 3, 4), noreturn));
int update_string(FILE *f, char **p, const char *q);
void fhexdump(FILE *f, unsigned len, const void *p);

/* ---- command interpreter ---- */
/* Flag bits handed to every command handler. */
#define CFG_HELP   1
#define CFG_NEGATE 2
#define CFG_SHOW   4

typedef int conffunc_t(evContext ctx, FILE *f, void *priv, char **tok, int flag);

struct config {
    const char *keyword; /* not copied */
    const char *help;    /* not copied */
    conffunc_t *func;
    struct config *next;
};

struct configlist {
    struct config *head; /* most recently added first */
};

struct configlist *ConfigCreate(void);
void ConfigDestroy(struct configlist *cfl);
int ConfigAdd(struct configlist *cfl, const char *keyword, conffunc_t *func, const char *help);
void ConfigDel(struct configlist *cfl, const char *keyword);
int ConfigCall(struct configlist *cfl, evContext ctx, FILE *f, void *priv, char **tok, int flag);
void ConfigHelp(FILE *f, const char *text);
void ConfigSource(evContext ctx, FILE *fo, FILE *fi, int fd, int flags);

/* ---- log tree ---- */
#define LOG_F_PRIO   0x07U
#define LOG_F_ENABLE 0x08U
#define LOG_F_SYSLOG 0x10U
#define LOG_F_STDOUT 0x20U
#define LOG_F_STDERR 0x40U
#define LOG_F_TERM   0x80U

struct logh {
    struct logh *next;   /* sibling */
    struct logh *list;   /* first child, newest first */
    const char *name;    /* not copied */
    struct logh *parent;
    unsigned flags;
};

extern struct logh *Lerror;
extern struct logh *Lwarn;
extern struct logh *Linfo;
extern struct logh *Ldebug;

struct logh *LogNewHandle(struct logh *parent, const char *name);
void LogDeleteHandle(struct logh *h);
int LogActive(struct logh *h);
void Log(struct logh *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void LogErr(struct logh *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void LogAssert(const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5), noreturn));
#define LOGASSERT(...) LogAssert(__FILE__, __func__, __LINE__, __VA_ARGS__)

/* Rate limit for a warning that outside input can trigger (a peer, a
 * device, a local user), so that nobody can flood the logs through it.
 * One `struct lograte` per cause, static or in an instance record, set up
 * with LOGRATE_INIT("what is counted"):
 *
 *     static struct lograte refused = LOGRATE_INIT("refused sessions");
 *     if (LogRate(&refused, Lwarn))
 *         Log(Lwarn, "refused session from %s", peer);
 *
 * LogRate lets LOGRATE_BURST lines of the cause through in any one second.
 * Beyond that the cause is quiet: its lines are only counted, and the first
 * call LOGRATE_QUIET seconds after the first suppressed line writes
 * "%u more %s suppressed" and lets the cause start over.  A steady flood
 * thus costs a burst and one summary line a minute.  The summary goes to
 * the handle `h`, or with a null `h` to standard error as warnx(3) writes
 * (for causes reported with warn(3)).  Time is the event library's
 * (evNowTime).  errno is kept, so LogErr and warn can follow.  Returns 1
 * when the caller may write its line now, 0 when the line is suppressed
 * (also when `h` is not enabled). */
#define LOGRATE_BURST 3
#define LOGRATE_QUIET 60
struct lograte {
    const char *what;     /* the cause, as the summary names it; not copied */
    long long second;     /* the second whose lines are being counted */
    unsigned lines;       /* lines let through in that second */
    unsigned suppressed;  /* lines held back since the last summary */
    long long summary_at; /* second from which the summary is written */
};
#define LOGRATE_INIT(what) { (what), 0, 0, 0, 0 }
int LogRate(struct lograte *r, struct logh *h);

/* ---- asynchronous resolver ---- */
typedef void resfunc_t(evContext ctx, void *priv, int error, struct addrinfo *res, FILE *f);
int resolver(evContext ctx, const char *host, const char *port, int protofam,
             int socktype, int flags, resfunc_t *func, void *priv, FILE *f);

/* ---- data recording ---- */
void record(const char *id, int unit, const void *p, int len);
int rrrdupdate(const char *file, const char *tmpl, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- PPS-API devices ---- */
struct ppsdev {
    int fd;
    char *name;
    pps_handle_t handle;
    int flank;   /* epoch flank: 1 assert, 2 clear, 0 unconfigured */
    int flanks;  /* flanks the owner uses: 1 or 2 */
    int mode;    /* capabilities */
    pps_params_t params;
    pps_info_t event;
    FILE *simulate;
    struct lograte fetch_rate; /* failed fetches: a missing device fails at every poll */
};

int PpsCreate(struct ppsdev **ppp, int flanks);
int PpsConfig(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int PpsPickup(struct ppsdev **pp, struct ts *ts, int flanks);
/* Releases the pulse input of a slot (device, simulation file, record) and
 * empties the slot; an empty slot is left as it is. */
void PpsRelease(struct ppsdev **pp);

/* ---- built-in modules ---- */
const char *oncore_m12_init(evContext ctx);
const char *dcf77_init(evContext ctx);
const char *ntpv4_init(evContext ctx);
const char *nmea_init(evContext ctx);
const char *shm_init(evContext ctx);
const char *pps_init(evContext ctx);

#ifdef __cplusplus
}
#endif
#endif
