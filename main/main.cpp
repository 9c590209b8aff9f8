// Start-up and main loop of horlod.
#include "internal.h"
#include "config_source.h"
#include "regular_file.h"
#include "terminal.h"
#include "startup.h"

#include <err.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <unistd.h>

#include <string>

extern "C" {
int dopt = 0;
int Dopt = 0;
const char *progname = "horlod";
}

extern "C" void init_subsystems(evContext ctx, const struct daemon_settings *s)
{
    init_config(ctx);
    init_log(ctx);
    init_shmem(ctx, s->status_file);
    init_load(ctx);
    init_pll(ctx);
    init_pllmath(ctx);
    init_pllstep(ctx);
    init_drift(ctx);
    init_leap(ctx, s->leap_list_path);
    init_record(ctx, s->resource_interval);
    init_telnet(ctx);
    init_source(ctx);
    init_watch(ctx, s->led_dev_dir, s->led_sys_dir);
    init_builtin_modules(ctx);
    // Lookups start from commands, which come only after this.
    init_resolver(ctx, s->resolver_thread_create);
}

// What runs at run time goes first: the lookups in flight (so no answer
// reaches a finished part) and the plug-ins (which use every subsystem).
extern "C" void fini_subsystems(evContext ctx)
{
    fini_resolver(ctx);
    fini_plugins(ctx);
    fini_builtin_modules(ctx);
    fini_watch(ctx);
    fini_source(ctx);
    fini_telnet(ctx);
    fini_record(ctx);
    fini_leap(ctx);
    fini_drift(ctx);
    fini_pllstep(ctx);
    fini_pllmath(ctx);
    fini_pll(ctx);
    fini_load(ctx);
    fini_shmem(ctx);
    fini_log(ctx);
    fini_config(ctx);
}

namespace {

constexpr const char *OPTIONS = "dDf:S:tu:hV";
constexpr int EXIT_USAGE = 2;

void usage(FILE *f, const char *argv0)
{
    fprintf(f, "Usage: %s [-d] [-D] [-t] [-f config-file] [-S status-file] [-u user] [-h] [-V]\n",
            argv0);
    fputs("  -d       stay in the foreground and read commands from the terminal\n"
          "           (twice: the event library's debug output as well)\n"
          "  -D       dry run: never change the kernel frequency, never step the clock\n"
          "  -f file  run the commands of file at start-up; a line that fails ends\n"
          "           the start with file:line: and the answer, and status 1\n"
          "  -S file  the status file (default /tmp/horlo.shmem)\n"
          "  -t       only check the configuration: run the start-up files without\n"
          "           touching the clock or the status file, then exit\n"
          "  -u user  (root only) become user once the ports, the status file and\n"
          "           the start-up files are open, keeping only the rights to set\n"
          "           the clock and bind port 123\n"
          "  -h       this text\n"
          "  -V       the version\n",
          f);
}

// A check must not disturb a daemon that runs: its status file is a
// private one, removed at once, and as root its ports are those of a
// network of its own.
void private_world_for_check(std::string &dir, std::string &status_file)
{
    char tmpl[] = "/tmp/horlod-check.XXXXXX";
    if (!mkdtemp(tmpl))
        err(1, "mkdtemp(%s)", tmpl);
    dir = tmpl;
    status_file = dir + "/horlo.shmem";
    if (getuid() == 0 && unshare(CLONE_NEWNET) < 0)
        warn("unshare(CLONE_NEWNET): the check shares the machine's ports");
}

// Runs the configuration file to its end, with the files it reads;
// returns the number of lines that failed.
int run_startup_file(evContext ctx, const char *config)
{
    const char *why = nullptr;
    FILE *f = fopen_regular(config, &why);
    if (!f)
        errx(1, "%s: %s", config, why);
    struct cfgsrc *s = config_source_file(ctx, stderr, f, config, 0);
    return s ? config_source_run(s) : 0;
}

} // namespace

extern "C" int horlod_main(int argc, char **argv)
{
    const char *config = nullptr;
    const char *user = nullptr;
    bool check = false;
    struct daemon_settings settings;
    evContext ctx;
    int ch;

    setvbuf(stdout, nullptr, _IONBF, 0);
    // A telnet peer or log terminal that goes away must cost a write error,
    // not the daemon.
    signal(SIGPIPE, SIG_IGN);
    // Our warnings carry the same name as those of err(3).
    progname = program_invocation_short_name;

    while ((ch = getopt(argc, argv, OPTIONS)) != -1) {
        switch (ch) {
        case 'd': dopt++; break;
        case 'D': Dopt++; break;
        case 'f': config = optarg; break;
        case 'S':
            if (!*optarg) {
                usage(stderr, argv[0]);
                exit(EXIT_USAGE);
            }
            settings.status_file = optarg;
            break;
        case 't': check = true; break;
        case 'u': user = optarg; break;
        case 'h': usage(stdout, argv[0]); exit(0);
        case 'V': printf("horlod %s\n", HORLO_VERSION); exit(0);
        default:
            usage(stderr, argv[0]);
            exit(EXIT_USAGE);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument \"%s\"\n", progname, argv[optind]);
        usage(stderr, argv[0]);
        exit(EXIT_USAGE);
    }
    if (user && geteuid() != 0)
        errx(1, "-u %s: only root can become another user", user);

    std::string check_dir, check_status_file;
    if (check) {
        // Nothing of the check reaches the clock or a running daemon.
        Dopt++;
        private_world_for_check(check_dir, check_status_file);
        settings.status_file = check_status_file.c_str();
        settings.leap_list_path = nullptr;  // the machine's leap seconds are not the file's
    } else if (getuid() != 0 && !may_set_clock()) {
        // A user without the right to set the clock (a service user given
        // CAP_SYS_TIME has it) gets a daemon that cannot harm it.
        fprintf(stderr, "Running as non-root, setting '-d' and '-D'\n");
        dopt++;
        Dopt++;
    }
    if (!dopt && !check)
        detach_begin();

    if (evCreate(&ctx) < 0)
        err(1, "evCreate()");
    if (evSetOption(nullptr, "monotime", 1) < 0)
        err(1, "evSetOption(NULL, monotime,1)");
    if (dopt) {
        terminal_keep_flags();
        terminal_queue_output(ctx);
    }

    init_subsystems(ctx, &settings);
    // Before the first prompt, which tells a user the daemon is up.
    shutdown_on_signals(ctx);

    // The start-up files run before anything else: a line that fails ends
    // the start, before the daemon detaches.
    int failed = config ? run_startup_file(ctx, config) : 0;
    if (check || failed) {
        fini_subsystems(ctx);
        evDestroy(ctx);
    }
    if (check) {
        unlink(settings.status_file);
        rmdir(check_dir.c_str());
        if (failed)
            exit(1);
        printf("configuration ok\n");
        exit(0);
    }
    if (failed)
        exit(1);
    if (user)
        drop_privileges(user);

    if (dopt) {
        if (struct cfgsrc *terminal = config_source_attach(ctx, stderr, stdin, -1, 1, 1))
            config_source_at_eof(terminal, shutdown_at_eof, nullptr);
        if (dopt > 1)
            evSetDebug(ctx, dopt - 1, stdout);
    } else {
        detach_finish();
    }

    run_shmem();
    horlod_loop(ctx);
}

extern "C" void horlod_loop(evContext ctx)
{
    if (evMainLoop(ctx) < 0 && errno == ENOENT) {
        if (dopt <= 1)
            fprintf(stderr, "We're done...\n");
        evDestroy(ctx);
        exit(0);
    }
    err(1, "evMainLoop()");
}
