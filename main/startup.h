/* Start-up of horlod beyond the subsystems: detaching from the caller once
 * the start-up files have run, and running as another user. */
#ifndef HORLO_MAIN_STARTUP_H
#define HORLO_MAIN_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forks; the parent waits until the child reports that start-up is done
 * (exit 0) or the child ends (its exit status), and never returns.  The
 * child returns in a new session, its standard streams still the
 * caller's, so the start-up files report where the caller can see. */
void detach_begin(void);
/* In the child: standard input, output and error go to /dev/null and the
 * waiting parent exits 0.  From here on messages reach the system log
 * only. */
void detach_finish(void);

/* Becomes user `name` (its group and supplementary groups), keeping only
 * the capabilities to set the clock and to bind ports below 1024, and
 * never gaining privileges again.  Ends the process with status 1 and a
 * message when that fails. */
void drop_privileges(const char *name);

/* 1 when the process may set the clock (CAP_SYS_TIME in its effective
 * set), as a service user given that capability may. */
int may_set_clock(void);

#ifdef __cplusplus
}
#endif
#endif
