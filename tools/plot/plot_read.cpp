// The inputs of a plot: the simulator's CSV trace, and data records as a
// collector stores them.
#include "plot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "byteorder.h"
#include "pll.h"

namespace {

// Turns an input file into a plot_run, sample by sample. plot_read opens the file, tells a trace
// from records by its first four bytes and hands the stream to the matching reader, which can also
// be called directly. Both readers append through plot_run::add, which keeps the parallel vectors
// equally long and turns state and source names into indexes through intern. Damaged input costs a
// line or ends the reading with a warning; false is kept for input that is unreadable or of no
// use.
constexpr size_t MAX_LINE = 4096;
constexpr const char *TRACE_SIGNATURE = "utc,";
constexpr size_t RECORD_HEADER = 20;
constexpr size_t RECORD_MAX_PAYLOAD = 20000;

// Deleter for unique_ptr, which never calls it on a null pointer, so fclose always gets a stream.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// There is no quoting: every comma separates. "a,,b" gives "a", "" and "b", and an empty line
// gives one empty field, so the result is never empty.
std::vector<std::string> split_csv(const std::string &line)
{
    std::vector<std::string> f;
    size_t a = 0;
    for (;;) {
        size_t b = line.find(',', a);
        f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return f;
        a = b + 1;
    }
}

// One line of at most MAX_LINE bytes without its end; false at the end of
// the input.  A longer line is read to its end and comes back empty.
bool read_line(FILE *f, std::string &line)
{
    line.clear();
    bool any = false, overlong = false;
    for (int c; (c = getc(f)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < MAX_LINE)
            line += static_cast<char>(c);
        else
            overlong = true;
    }
    // Dropping the whole line keeps a cut-off number from passing as a sample; the caller sees an
    // empty line, which still counts in its line numbers.
    if (overlong)
        line.clear();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // True for a blank line and for a last line without a line feed; false only when not one byte
    // was left.
    return any;
}

// The whole string has to be a number: "1.5x" and "" are refused. After a refusal v may have been
// overwritten, so callers must not rely on its earlier value.
bool number(const std::string &s, double &v)
{
    if (s.empty())
        return false;
    char *end;
    v = strtod(s.c_str(), &end);
    return *end == '\0';
}

// "2026-12-18T00:00:00Z", optionally with a fraction: seconds since 1970.
double parse_utc(const std::string &s)
{
    struct tm tm {};
    const char *rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest)
        return NAN;
    double frac = 0;
    // strtod starts at the point itself, so ".25Z" adds 0.25 and leaves "Z" for the check below.
    if (*rest == '.') {
        char *end;
        frac = strtod(rest, &end);
        rest = end;
    }
    if (strcmp(rest, "Z") != 0)
        return NAN;
    // timegm takes the fields as UTC, whatever the local time zone; mktime would shift the start.
    return static_cast<double>(timegm(&tm)) + frac;
}

std::string strip_brackets(const std::string &s)
{
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>')
        return s.substr(1, s.size() - 2);
    return s;
}

// Keeps the first warning only; later ones are dropped, so a badly damaged file still gives one
// short message.
void note(std::string &warning, const std::string &what)
{
    if (warning.empty())
        warning = what;
}

// The name field is 8 bytes from offset 4, padded with NUL when shorter. A name that fills it,
// such as "DCF77PPS", has no terminator, hence strnlen.
std::string record_id(const unsigned char *h)
{
    return std::string(reinterpret_cast<const char *>(h + 4), strnlen(reinterpret_cast<const char *>(h + 4), 8));
}

} // namespace

// Indexes follow the order of first appearance and stay valid, as names are only appended.
int plot_run::intern(std::vector<std::string> &names, const std::string &name)
{
    if (name.empty())
        return -1;
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name)
            return static_cast<int>(i);
    names.push_back(name);
    return static_cast<int>(names.size() - 1);
}

bool plot_read_trace(FILE *f, plot_run &run, std::string &error, std::string &warning)
{
    std::string line;
    if (!read_line(f, line) || line.rfind(TRACE_SIGNATURE, 0) != 0) {
        error = "not a trace: the first line is no trace header";
        return false;
    }
    std::map<std::string, size_t> col;
    const std::vector<std::string> names = split_csv(line);
    for (size_t i = 0; i < names.size(); i++)
        col[names[i]] = i;
    if (!col.count("elapsed") || !col.count("offset")) {
        error = "not a trace: no elapsed or offset column";
        return false;
    }
    // A column the header lacks and a row too short to reach it both read as "", so the columns
    // other than elapsed and offset are optional.
    auto field = [&](const std::vector<std::string> &v, const char *name) -> std::string {
        auto it = col.find(name);
        return it != col.end() && it->second < v.size() ? v[it->second] : std::string();
    };
    run.offset_label = "true offset";
    size_t bad = 0;
    for (size_t n = 2; read_line(f, line); n++) {
        const std::vector<std::string> v = split_csv(line);
        double when = 0, off = 0, freq = 0;
        if (!number(field(v, "elapsed"), when) || !number(field(v, "offset"), off)) {
            if (!bad++)
                note(warning, "line " + std::to_string(n) + " skipped: not a sample");
            continue;
        }
        if (!number(field(v, "freq"), freq))
            freq = NAN;
        // Tested only once a further valid sample is in hand, so a trace of exactly the maximum
        // length gives no warning.
        if (run.t.size() == PLOT_MAX_SAMPLES) {
            note(warning, "only the first " + std::to_string(PLOT_MAX_SAMPLES) + " samples are plotted");
            break;
        }
        if (run.t.empty()) {
            const double utc = parse_utc(field(v, "utc"));
            // The first sample need not be at elapsed 0: one at elapsed 10 puts the start 10
            // seconds before its utc.
            if (!std::isnan(utc))
                run.start_utc = utc - when;
        }
        // The trace has frequency as a fraction, the plot wants ppm: 1.5e-6 becomes 1.5. An
        // unknown NaN stays NaN.
        run.add(when, off, freq * 1e6, strip_brackets(field(v, "state")), field(v, "source"));
        double leap = 0;
        if (number(field(v, "leap"), leap) && (leap == 1 || leap == -1))
            run.leaps.push_back({when, static_cast<int>(leap)});
    }
    // read_line returns false for a read error as well as for the end; only ferror tells them
    // apart.
    if (ferror(f)) {
        error = strerror(errno);
        return false;
    }
    return true;
}

// PLL records give the loop's view: the sample it was fed (offset) and the
// frequency it had set before it; the other receivers' records show when
// each one sent something.
bool plot_read_records(FILE *f, plot_run &run, std::string &error, std::string &warning)
{
    run.offset_label = "offset fed to the loop";
    run.state_label = "loop filter stage";
    run.source_label = "records from";
    unsigned char h[RECORD_HEADER];
    std::vector<unsigned char> payload(RECORD_MAX_PAYLOAD);
    double first = -1;
    size_t n = 0;
    for (;; n++) {
        size_t got = fread(h, 1, sizeof h, f);
        if (got == 0)
            break;
        // Header layout, big-endian: name at 4, seconds at 12, unit at 16, payload length at 18.
        const size_t len = get_be16(h + 18);
        if (got < sizeof h) {
            note(warning, "record " + std::to_string(n + 1) + ": cut short");
            break;
        }
        // The 16-bit length can say up to 65535, more than the buffer holds. It is also the only
        // guide to where the next record begins, so reading cannot resume after a bad one.
        if (len > RECORD_MAX_PAYLOAD) {
            note(warning, "record " + std::to_string(n + 1) + ": damaged header, the rest is skipped");
            break;
        }
        if (fread(payload.data(), 1, len, f) != len) {
            note(warning, "record " + std::to_string(n + 1) + ": cut short");
            break;
        }
        if (run.t.size() == PLOT_MAX_SAMPLES) {
            note(warning, "only the first " + std::to_string(PLOT_MAX_SAMPLES) + " samples are plotted");
            break;
        }
        const double when = static_cast<double>(get_be32(h + 12));
        // The first complete record sets the time origin even if its kind is not plotted.
        if (first < 0) {
            first = when;
            run.start_utc = when;
        }
        const std::string id = record_id(h);
        const unsigned unit = get_be16(h + 16);
        // The length must match before the copy; the payload is taken as the struct's own bytes,
        // without the byte-order conversion the header gets.
        if (id == "PLL" && len == sizeof(struct pll_state)) {
            struct pll_state st;
            std::memcpy(&st, payload.data(), sizeof st);
            run.add(when - first, -st.y, st.z * 1e6, "stage " + std::to_string(st.st), "");
        } else if (id == "DCF77PPS" || id.rfind("M12_", 0) == 0) {
            // All "M12_" records of one unit share a name: unit 1 gives "m12_1", whatever follows
            // the prefix.
            const std::string who = (id == "DCF77PPS" ? "dcf77_" : "m12_") + std::to_string(unit);
            run.add(when - first, NAN, NAN, "", who);
        }
    }
    if (ferror(f)) {
        error = strerror(errno);
        return false;
    }
    // n counts complete records of any kind, so a file whose first record is cut short also ends
    // here.
    if (n == 0) {
        error = "no records";
        return false;
    }
    if (run.t.empty()) {
        error = "no records of a kind that can be plotted";
        return false;
    }
    return true;
}

bool plot_read(const std::string &path, plot_run &run, std::string &error, std::string &warning)
{
    // Never block in open on a FIFO; only a regular file surely ends.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        close(fd);
        return false;
    }
    // From here the stream owns the descriptor and closes it on every return; only when fdopen
    // fails is it still ours to close.
    std::unique_ptr<FILE, file_closer> f(fdopen(fd, "r"));
    if (!f) {
        close(fd);
        error = path + ": " + strerror(errno);
        return false;
    }
    // The fifth byte stays zero and ends the string for strcmp.
    char head[5] = {};
    const size_t got = fread(head, 1, 4, f.get());
    // Both readers expect the stream at its first byte.
    rewind(f.get());
    if (got == 0) {
        error = path + ": empty";
        return false;
    }
    const bool trace = got == 4 && strcmp(head, TRACE_SIGNATURE) == 0;
    const bool ok = trace ? plot_read_trace(f.get(), run, error, warning)
                          : plot_read_records(f.get(), run, error, warning);
    if (!ok)
        error = path + ": " + error;
    return ok;
}
