// horlo-exporter: the state horlod publishes in its status file, as metrics
// for Prometheus.  Serves them over HTTP (loopback by default), or writes
// them once into a file for node_exporter's textfile collector.
//
//   horlo-exporter [--listen ADDR:PORT] [--textfile PATH] [STATUS-FILE]
#include <err.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "httpd.h"
#include "metrics.h"
#include "replace_file.h"
#include "shmem.h"
#include "statusread.h"

namespace {

constexpr const char *DEFAULT_LISTEN = "127.0.0.1:9123";
// Where the service keeps the status file: in a directory of its own that
// no other user can write.
constexpr const char *SERVICE_STATUS_PATH = "/run/horlod/horlo.shmem";
constexpr const char *OPENMETRICS_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr const char *PROMETHEUS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

volatile sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

void usage(FILE *f)
{
    fprintf(f, "usage: horlo-exporter [--listen ADDR:PORT] [--textfile PATH] [STATUS-FILE]\n");
}

// Without a file named: the service's file while there is one, else the
// daemon's default path.  Asked at every read, so that the exporter may
// start before the daemon.
std::string default_status()
{
    struct stat st;
    if (stat(SERVICE_STATUS_PATH, &st) == 0 || errno != ENOENT)
        return SERVICE_STATUS_PATH;
    return SHMEM_PATH;
}

// The metrics of the file as it is now; warnings about it go to stderr once
// per change of what is wrong, not once per scrape.
std::string current_metrics(const std::string &named, text_format format, bool *ok)
{
    static std::string last_complaint;
    const std::string status = named.empty() ? default_status() : named;
    status_snapshot snap;
    std::string error;
    const bool readable = status_read(status, snap, error);
    std::string complaint = readable ? (snap.have_id ? "" : status + ": no identity chunk") : error;
    if (readable && !snap.problems.empty() && complaint.empty())
        complaint = status + ": " + snap.problems.front();
    if (complaint != last_complaint && !complaint.empty())
        warnx("%s", complaint.c_str());
    last_complaint = complaint;
    if (ok)
        *ok = readable && snap.have_id;
    return render_metrics(snap, readable, format);
}

// For the textfile collector: always the older text format, which is what
// it reads.
int write_textfile(const std::string &path, const std::string &status)
{
    bool ok = false;
    const std::string text = current_metrics(status, text_format::PROMETHEUS, &ok);
    std::string error;
    if (!replace_file(path, text, error)) {
        warnx("%s", error.c_str());
        return 1;
    }
    return ok ? 0 : 1;
}

http_response serve(const http_request &req, const std::string &status)
{
    if (req.path != "/metrics")
        return {404, "", "not found; the metrics are at /metrics\n"};
    // Prometheus asks for OpenMetrics; other clients get the older format.
    const bool om = req.accept.find("application/openmetrics-text") != std::string::npos;
    http_response r;
    r.content_type = om ? OPENMETRICS_TYPE : PROMETHEUS_TYPE;
    r.body = current_metrics(status, om ? text_format::OPENMETRICS : text_format::PROMETHEUS, nullptr);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    enum { OPT_LISTEN = 1, OPT_TEXTFILE };
    static const struct option options[] = {
        {"listen", required_argument, nullptr, OPT_LISTEN},
        {"textfile", required_argument, nullptr, OPT_TEXTFILE},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string listen_at = DEFAULT_LISTEN;
    std::string textfile;
    int ch;
    while ((ch = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        switch (ch) {
        case OPT_LISTEN: listen_at = optarg; break;
        case OPT_TEXTFILE: textfile = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (argc - optind > 1) {
        usage(stderr);
        return 2;
    }
    const std::string status = optind < argc ? argv[optind] : "";
    if (!textfile.empty())
        return write_textfile(textfile, status);

    std::string error;
    int fd = httpd_listen(listen_at, error);
    if (fd < 0)
        errx(1, "%s", error.c_str());
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "horlo-exporter: serving %s on http://%s/metrics\n",
            status.empty() ? default_status().c_str() : status.c_str(), listen_at.c_str());
    httpd_serve(fd, [&status](const http_request &r) { return serve(r, status); }, &stopping);
    close(fd);
    return 0;
}
