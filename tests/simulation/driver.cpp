// The one driver of the simulation scenarios: reads a scenario file
// (tests/simulation/NNN-name, format in README.md beside it), runs horlosim
// with its options and configuration, and checks the summary against its
// limits.  Prints every limit with the value reached; exits 0 when all hold,
// 1 when one fails, 2 when the scenario or the run is broken.
//
//   scenario_driver HORLOSIM SCENARIO
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Far beyond any scenario (a simulated day runs in well under a second),
// so that only a hung run hits it, however loaded the machine.
constexpr int RUN_TIMEOUT_S = 100;

struct limit {
    int line;
    std::string key, op, value;
};

struct scenario_file {
    std::vector<std::string> options;
    std::string config;
    std::vector<limit> limits;
    // "vary": one run per value of this option, each within every limit;
    // "spread": how far a key may differ between those runs.
    std::string vary_option;
    std::vector<std::string> vary_values;
    std::vector<limit> spreads;
};

[[noreturn]] void broken(const std::string &what)
{
    fprintf(stderr, "scenario_driver: %s\n", what.c_str());
    exit(2);
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

scenario_file read_scenario(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        broken(path + ": " + strerror(errno));
    scenario_file sf;
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        const std::string where = path + ":" + std::to_string(n) + ": ";
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const size_t end = line.find_first_of(" \t", first);
        const std::string keyword = line.substr(first, end - first);
        const std::string rest = end == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", end));
        if (keyword == "options") {
            for (const std::string &w : words(rest))
                sf.options.push_back(w);
        } else if (keyword == "config") {
            sf.config += rest + "\n";
        } else if (keyword == "limit") {
            std::vector<std::string> w = words(rest);
            if (w.size() != 3 || (w[1] != "<=" && w[1] != ">=" && w[1] != "==" && w[1] != "!="))
                broken(where + "want \"limit KEY <=|>=|==|!= VALUE\"");
            sf.limits.push_back({n, w[0], w[1], w[2]});
        } else if (keyword == "vary") {
            std::vector<std::string> w = words(rest);
            if (w.size() < 2 || w[0].rfind("--", 0) != 0)
                broken(where + "want \"vary --OPTION VALUE...\"");
            if (!sf.vary_option.empty() && sf.vary_option != w[0])
                broken(where + "one option varies per scenario, " + sf.vary_option + " already does");
            sf.vary_option = w[0];
            sf.vary_values.insert(sf.vary_values.end(), w.begin() + 1, w.end());
        } else if (keyword == "spread") {
            std::vector<std::string> w = words(rest);
            if (w.size() != 3 || w[1] != "<=")
                broken(where + "want \"spread KEY <= VALUE\"");
            sf.spreads.push_back({n, w[0], w[1], w[2]});
        } else {
            broken(where + "unknown keyword \"" + keyword + "\" (known: options, config, limit, vary, spread)");
        }
    }
    if (sf.limits.empty() && sf.spreads.empty())
        broken(path + ": no limit: a scenario checks something");
    if (!sf.spreads.empty() && sf.vary_values.size() < 2)
        broken(path + ": a spread needs a vary line of two values or more");
    return sf;
}

std::string make_scratch()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/horlo-scenario.XXXXXX";
    if (!mkdtemp(templ.data()))
        broken("mkdtemp: " + std::string(strerror(errno)));
    return templ;
}

volatile sig_atomic_t timed_out = 0;
void on_alarm(int) { timed_out = 1; }

// Runs horlosim; returns its standard output (the summary at the end).
std::string run_horlosim(const std::string &horlosim, const std::vector<std::string> &args,
                         const std::string &scratch)
{
    int out[2];
    if (pipe(out) != 0)
        broken("pipe: " + std::string(strerror(errno)));
    pid_t pid = fork();
    if (pid < 0)
        broken("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        setenv("TMPDIR", scratch.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        std::vector<char *> argv{const_cast<char *>(horlosim.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    alarm(RUN_TIMEOUT_S);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR && timed_out) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            broken("horlosim still running after " + std::to_string(RUN_TIMEOUT_S) + " s");
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    alarm(0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        broken("horlosim did not complete the scenario (wait status " + std::to_string(status) + ")");
    return text;
}

// The "key: value" lines of the summary.
std::map<std::string, std::string> summary_of(const std::string &out)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && colon > 0 && line.find(' ') > colon)
            kv[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return kv;
}

bool number(const std::string &text, double &v)
{
    char *end = nullptr;
    errno = 0;
    v = strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && errno == 0;
}

bool holds(const limit &l, const std::string &got)
{
    double g, want;
    if (number(got, g) && number(l.value, want)) {
        if (l.op == "<=")
            return g <= want;
        if (l.op == ">=")
            return g >= want;
        return (l.op == "==") == (g == want);
    }
    // Words ("never", "<utc_lock>") compare as text, for equality only.
    if (l.op == "==" || l.op == "!=")
        return (l.op == "==") == (got == l.value);
    return false;
}

} // namespace

// The configuration with @BUILD@ replaced by the build directory, the one
// above horlosim's own (build/sim/horlosim), where the plug-ins are.
std::string with_build_dir(std::string config, const std::string &horlosim)
{
    std::string dir = horlosim.substr(0, horlosim.find_last_of('/') + 1) + "..";
    for (size_t at; (at = config.find("@BUILD@")) != std::string::npos;)
        config.replace(at, 7, dir);
    return config;
}

// Checks one run's summary; prints every limit, with `tag` naming the run.
int check_limits(const std::string &path, const std::string &tag, const scenario_file &sf,
                 const std::map<std::string, std::string> &kv, const std::string &out)
{
    int failed = 0;
    for (const limit &l : sf.limits) {
        auto it = kv.find(l.key);
        const std::string got = it == kv.end() ? "(missing)" : it->second;
        const bool ok = it != kv.end() && holds(l, got);
        printf("%s:%d:%s %s = %s (limit %s %s) %s\n", path.c_str(), l.line, tag.c_str(), l.key.c_str(),
               got.c_str(), l.op.c_str(), l.value.c_str(), ok ? "ok" : "FAILED");
        failed += !ok;
    }
    if (failed)
        printf("summary of the run:\n%s", out.c_str());
    return failed;
}

// The largest minus the smallest value of each spread's key over the runs.
int check_spreads(const std::string &path, const scenario_file &sf,
                  const std::vector<std::map<std::string, std::string>> &runs)
{
    int failed = 0;
    for (const limit &l : sf.spreads) {
        double lo = 0, hi = 0, want = 0;
        bool ok = number(l.value, want);
        std::string low_run, high_run;
        for (size_t i = 0; i < runs.size() && ok; i++) {
            auto it = runs[i].find(l.key);
            double v;
            ok = it != runs[i].end() && number(it->second, v);
            if (!ok)
                break;
            if (i == 0 || v < lo)
                lo = v, low_run = sf.vary_values[i];
            if (i == 0 || v > hi)
                hi = v, high_run = sf.vary_values[i];
        }
        ok = ok && hi - lo <= want;
        printf("%s:%d: spread of %s = %g (lowest %g at %s %s, highest %g at %s %s; limit <= %s) %s\n",
               path.c_str(), l.line, l.key.c_str(), hi - lo, lo, sf.vary_option.c_str(), low_run.c_str(), hi,
               sf.vary_option.c_str(), high_run.c_str(), l.value.c_str(), ok ? "ok" : "FAILED");
        failed += !ok;
    }
    return failed;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        broken("usage: scenario_driver HORLOSIM SCENARIO");
    const std::string horlosim = argv[1], path = argv[2];
    const scenario_file sf = read_scenario(path);
    // The alarm interrupts a read of a hung run; the child is killed then.
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);

    const std::string scratch = make_scratch();
    std::vector<std::string> args = sf.options;
    const std::string conf = scratch + "/scenario.conf";
    if (!sf.config.empty()) {
        std::ofstream(conf) << with_build_dir(sf.config, horlosim);
        args.insert(args.begin(), {"-f", conf});
    }
    // Without a vary line: one run, as written.
    std::vector<std::string> values = sf.vary_values;
    if (values.empty())
        values.push_back("");
    std::vector<std::map<std::string, std::string>> runs;
    int failed = 0;
    for (const std::string &v : values) {
        std::vector<std::string> run_args = args;
        std::string tag;
        if (!sf.vary_option.empty()) {
            run_args.insert(run_args.end(), {sf.vary_option, v});
            tag = " [" + sf.vary_option + " " + v + "]";
        }
        const std::string out = run_horlosim(horlosim, run_args, scratch);
        runs.push_back(summary_of(out));
        failed += check_limits(path, tag, sf, runs.back(), out);
    }
    unlink(conf.c_str());
    rmdir(scratch.c_str());
    failed += check_spreads(path, sf, runs);
    return failed ? 1 : 0;
}
