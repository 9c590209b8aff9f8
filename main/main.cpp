// Start-up and main loop of horlod.
#include "internal.h"
#include "testing.h"
#include "regular_file.h"
#include "terminal.h"

#include <err.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
int dopt = 0;
int Dopt = 0;
const char *progname = "horlod";
}

extern "C" void init_subsystems(evContext ctx)
{
    init_config(ctx);
    init_log(ctx);
    init_shmem(ctx);
    init_load(ctx);
    init_pll(ctx);
    init_pllmath(ctx);
    init_pllstep(ctx);
    init_record(ctx);
    init_telnet(ctx);
    init_source(ctx);
    init_watch(ctx);
    // The built-in modules, after every subsystem they use.
    oncore_m12_init(ctx);
    dcf77_init(ctx);
    ntpv4_init(ctx);
}

// Undoes init_subsystems() in reverse order, for the tests and the
// simulator: one reset_<name> (testing.h) per subsystem or built-in module
// that holds state, the modules' first.
extern "C" void reset_subsystems(void)
{
    reset_ntpv4();
    reset_dcf77();
    reset_oncore_m12();
    reset_watch();
    reset_clockstate(); // started by init_source, after the registry
    reset_source();
    reset_pllstep();
    reset_pll();
    reset_shmem();
}

static void usage(const char *argv0)
{
    errx(1, "Usage: %s [-d] [-f config-file]", argv0);
}

extern "C" int horlod_main(int argc, char **argv)
{
    const char *config = nullptr;
    evContext ctx;
    int ch;

    setvbuf(stdout, nullptr, _IONBF, 0);
    // A telnet peer or log terminal that goes away must cost a write error,
    // not the daemon.
    signal(SIGPIPE, SIG_IGN);
    // Our warnings carry the same name as those of err(3).
    progname = program_invocation_short_name;

    while ((ch = getopt(argc, argv, "dDf:S:")) != -1) {
        switch (ch) {
        case 'd': dopt++; break;
        case 'D': Dopt++; break;
        case 'f': config = optarg; break;
        case 'S':
            if (!*optarg)
                usage(argv[0]);
            shmem_path = optarg;
            break;
        default: usage(argv[0]);
        }
    }

    if (getuid() != 0) {
        fprintf(stderr, "Running as non-root, setting '-d' and '-D'\n");
        dopt++;
        Dopt++;
    }

    if (evCreate(&ctx) < 0)
        err(1, "evCreate()");
    if (evSetOption(nullptr, "monotime", 1) < 0)
        err(1, "evSetOption(NULL, monotime,1)");
    if (dopt) {
        terminal_keep_flags();
        terminal_queue_output(ctx);
    }

    init_subsystems(ctx);

    if (config) {
        const char *why = nullptr;
        FILE *f = fopen_regular(config, &why);
        if (!f)
            errx(1, "%s: %s", config, why);
        ConfigSource(ctx, stderr, f, -1, 0);
    }

    if (dopt) {
        ConfigSource(ctx, stderr, stdin, -1, 1);
        if (dopt > 1)
            evSetDebug(ctx, dopt - 1, stdout);
    } else if (daemon(1, 1) < 0) {
        err(1, "daemon()");
    }

    run_shmem();
    horlod_loop(ctx);
}

extern "C" void horlod_loop(evContext ctx)
{
    if (evMainLoop(ctx) < 0 && errno == ENOENT) {
        if (dopt <= 1)
            fprintf(stderr, "We're done...\n");
        exit(0);
    }
    err(1, "evMainLoop()");
}
