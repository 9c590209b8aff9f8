// GPS receivers from a cold start, in horlosim: the receiver model behind a
// serial path, its 1 PPS on a simulated pulse input, the system clock 1 s
// ahead and 25 ppm fast.  For each receiver, PPS jitter and seed: the time
// from the start to the clock's <utc_lock> (and, for the Oncore M12, to its
// <sync_wait>, its initialisation sequence arriving), and the RMS of the true
// offset over the second half of the run.
//
//   m12_bench  [-s seeds] [-d seconds] [-j parallel-runs]    the Oncore M12
//   nmea_bench [-s seeds] [-d seconds] [-j parallel-runs]    NMEA beside the M12
//
// Prints, per receiver and jitter, the median and the worst of each figure
// over the seeds ("never" counts as worst); nmea_bench also the ratio of
// the NMEA receiver's median RMS to the M12's.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double JITTERS[] = {20e-9, 1e-6, 50e-6};
constexpr long FIRST_START = 1797552000;  // 2026-12-18T00:00:00Z
constexpr long START_STEP = 7919;         // runs start at different phases of the day
constexpr double NEVER = INFINITY;

// A receiver model: its horlosim option and the configuration that uses it.
struct receiver {
    const char *name, *title, *option, *config;
};
constexpr receiver M12 = {"m12", "Oncore M12", "--m12",
                          "m12 0 pps device /dev/pps0\nm12 0 serial %s\n"};
constexpr receiver NMEA = {"nmea", "NMEA 0183", "--nmea",
                           "nmea 0 not-before 2016-01-01\nnmea 0 pps device /dev/pps0\n"
                           "nmea 0 serial %s\n"};

struct run {
    const receiver *rx = nullptr;
    double jitter = 0;
    unsigned long seed = 0;
    pid_t pid = -1;
    int out = -1;
    std::string text;
    double sync_wait = NEVER, utc_lock = NEVER, rms = NEVER;
};

double value(const std::string &text, const std::string &key)
{
    size_t at = text.find(key + ": ");
    if (at == std::string::npos)
        return NEVER;
    char *end = nullptr;
    double v = strtod(text.c_str() + at + key.size() + 2, &end);
    return end == text.c_str() + at + key.size() + 2 ? NEVER : v;
}

void start(run &r, double duration)
{
    char conf[64], link[64], line[160], seed[32], startat[32], dur[32];
    snprintf(link, sizeof link, "%s-%lu-%g.tty", r.rx->name, r.seed, r.jitter);
    snprintf(conf, sizeof conf, "%s-%lu-%g.conf", r.rx->name, r.seed, r.jitter);
    FILE *f = fopen(conf, "w");
    if (!f) {
        perror(conf);
        exit(1);
    }
    fprintf(f, r.rx->config, link);
    fclose(f);
    snprintf(line, sizeof line, "%s:pps=/dev/pps0,jitter=%g", link, r.jitter);
    snprintf(seed, sizeof seed, "%lu", r.seed);
    snprintf(startat, sizeof startat, "@%ld", FIRST_START + static_cast<long>(r.seed) * START_STEP);
    snprintf(dur, sizeof dur, "%.0f", duration);
    int p[2];
    if (pipe(p) < 0) {
        perror("pipe");
        exit(1);
    }
    r.pid = fork();
    if (r.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(p[1], 1);
        dup2(null, 2);
        execl(HORLOSIM_PATH, HORLOSIM_PATH, "-f", conf, r.rx->option, line, "--offset", "1", "--freq",
              "25ppm", "--seed", seed, "--start", startat, "--duration", dur, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    r.out = p[0];
}

void finish(run &r)
{
    char buf[4096];
    for (ssize_t n; (n = read(r.out, buf, sizeof buf)) > 0;)
        r.text.append(buf, static_cast<size_t>(n));
    close(r.out);
    int status = 0;
    waitpid(r.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "%s: seed %lu jitter %g: horlosim failed\n", r.rx->name, r.seed, r.jitter);
    r.sync_wait = value(r.text, "m12_time_to_sync_wait");
    r.utc_lock = value(r.text, "time_to_utc_lock");
    r.rms = value(r.text, "offset_rms_second_half");
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double worst(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

std::string fmt(double v, const char *f)
{
    if (std::isinf(v))
        return "never";
    char b[32];
    snprintf(b, sizeof b, f, v);
    return b;
}

// The median RMS of each jitter, after the table of one receiver.
std::vector<double> print_table(const receiver &rx, const std::vector<run> &runs)
{
    bool m12 = &rx == &M12;
    printf("%-10s %-22s %-22s %-26s\n", rx.title, m12 ? "to <sync_wait> (s)" : "",
           "to <utc_lock> (s)", "RMS offset, 2nd half");
    printf("%-10s %-22s %-22s %-26s\n", "jitter", m12 ? "median / worst" : "",
           "median / worst", "median / worst");
    std::vector<double> medians;
    for (double j : JITTERS) {
        std::vector<double> sw, ul, rms;
        for (const run &r : runs)
            if (r.rx == &rx && r.jitter == j) {
                sw.push_back(r.sync_wait);
                ul.push_back(r.utc_lock);
                rms.push_back(r.rms);
            }
        char name[16];
        snprintf(name, sizeof name, "%gs", j);
        std::string a = m12 ? fmt(median(sw), "%.0f") + " / " + fmt(worst(sw), "%.0f") : "";
        std::string b = fmt(median(ul), "%.0f") + " / " + fmt(worst(ul), "%.0f");
        std::string c = fmt(median(rms), "%.2e") + " / " + fmt(worst(rms), "%.2e");
        printf("%-10s %-22s %-22s %-26s\n", name, a.c_str(), b.c_str(), c.c_str());
        medians.push_back(median(rms));
    }
    return medians;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long seeds = 20;
    double duration = 7200;
    unsigned parallel = 4;
    for (int ch; (ch = getopt(argc, argv, "s:d:j:")) != -1;) {
        switch (ch) {
        case 's': seeds = strtoul(optarg, nullptr, 10); break;
        case 'd': duration = strtod(optarg, nullptr); break;
        case 'j': parallel = static_cast<unsigned>(strtoul(optarg, nullptr, 10)); break;
        default:
            fprintf(stderr, "usage: %s [-s seeds] [-d seconds] [-j parallel-runs]\n", argv[0]);
            return 2;
        }
    }
    if (seeds == 0 || duration < 60 || parallel == 0) {
        fprintf(stderr, "%s: want at least one seed, 60 s and one run at a time\n", argv[0]);
        return 2;
    }
    std::vector<const receiver *> receivers = {&M12};
    if (strcmp(BENCH_RECEIVER, "nmea") == 0)
        receivers.insert(receivers.begin(), &NMEA);
    // The runs' configurations and terminal links go in a directory of their own.
    char scratch[] = "/tmp/receiver_bench.XXXXXX";
    if (!mkdtemp(scratch) || chdir(scratch) < 0) {
        perror(scratch);
        return 1;
    }
    std::vector<run> runs;
    for (const receiver *rx : receivers)
        for (double j : JITTERS)
            for (unsigned long s = 1; s <= seeds; s++) {
                run r;
                r.rx = rx;
                r.jitter = j;
                r.seed = s;
                runs.push_back(r);
            }
    for (size_t next = 0, done = 0; done < runs.size();) {
        while (next < runs.size() && next - done < parallel)
            start(runs[next++], duration);
        finish(runs[done++]);
    }
    printf("GPS receivers in horlosim: clock 1 s ahead, 25 ppm fast; %lu seeds, %.0f s each\n",
           seeds, duration);
    std::vector<std::vector<double>> medians;
    for (const receiver *rx : receivers)
        medians.push_back(print_table(*rx, runs));
    if (receivers.size() == 2) {
        printf("%-10s %s\n", "jitter", "median RMS, NMEA / M12");
        for (size_t i = 0; i < std::size(JITTERS); i++)
            printf("%-10g %.3f\n", JITTERS[i], medians[0][i] / medians[1][i]);
    }
    for (const run &r : runs) {
        char conf[64];
        snprintf(conf, sizeof conf, "%s-%lu-%g.conf", r.rx->name, r.seed, r.jitter);
        unlink(conf);
    }
    if (chdir("/") == 0)
        rmdir(scratch);
    return 0;
}
