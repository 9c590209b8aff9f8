/*
 * Turns a status snapshot into metrics text. render_metrics() creates one metrics_text, writes a
 * gauge telling whether the file was usable, then passes the same object through the system,
 * source and NTP groups, which leave out what the snapshot does not hold. Within a group, family()
 * writes the header lines and stores the name and kind that the following sample() calls print, so
 * a sample belongs to the family started last. The text grows in one string, which finish() closes
 * and hands over.
 */
#include "metrics.h"
#include "utf8.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Spells the special values itself, because printf would write "nan" and "inf". Other values are
// rounded to 12 significant digits: 1234567890123 would become 1.23456789012e+12, which is why
// counters go through the integer overload of sample() instead.
std::string number(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // The longest "%.12g" result has 19 characters, as in -1.23456789012e-308, so it fits with its
    // NUL.
    char buf[40];
    snprintf(buf, sizeof buf, "%.12g", v);
    return buf;
}

// The name in a record: at most its field, up to the first NUL.
std::string name_of(const struct source &s) { return std::string(s.name, strnlen(s.name, sizeof s.name)); }

// States count from 1 and the table from 0, so state 1 gives "nosrc" and 8 gives "frac_lock". The
// range test comes before the index, since the number may come from a file.
std::string state_word(int st)
{
    static const char *const names[] = {"nosrc",    "frac_switch", "frac_track", "utc_step",
                                        "src_switch", "utc_lock",  "coast",      "frac_lock"};
    return st >= 1 && st <= 8 ? names[st - 1] : "invalid";
}

// Here "invalid" is the regular word of state 1, while a number outside 1 to 5 gives "unknown".
std::string src_state_word(uint32_t st)
{
    static const char *const names[] = {"invalid", "los", "frequency", "fraction", "utc"};
    return st >= 1 && st <= 5 ? names[st - 1] : "unknown";
}

// Needs two independent chunks: the clock state comes from the NTP one, everything after it from
// the clock discipline one. Either may be absent without affecting the other.
void system_metrics(metrics_text &m, const status_snapshot &s)
{
    if (s.have_ntp) {
        m.family("horlo_clock_state", metrics_text::GAUGE,
                 "Clock state machine: 1 for the current state, 0 for the others");
        // One sample per state, so the set of series stays the same as the state changes. A
        // clockstate outside 1 to 8 matches none and gives eight zeros.
        for (int st = 1; st <= 8; st++)
            m.sample({{"state", state_word(st)}}, s.ntp.clockstate == st ? 1.0 : 0.0);
    }
    if (!s.have_sys)
        return;
    const struct horlo_sysstat &y = s.sys;
    m.family("horlo_pll_locked", metrics_text::GAUGE, "1 while the NTP server serves the time");
    // The cast selects the overload of sample(): another integer type would convert equally well
    // to double and to uint64_t, and the call would be ambiguous. Gauges are cast to double here
    // and counters to uint64_t.
    m.sample({}, static_cast<double>(y.pll_locked));
    // Without a valid offset the whole family is left out, header included, so that no number is
    // published that could be taken for a measurement.
    if (y.offset_valid) {
        m.family("horlo_system_offset_seconds", metrics_text::GAUGE,
                 "Newest offset of the followed source: system clock minus reference", "seconds");
        m.sample({}, y.offset);
    }
    m.family("horlo_frequency_ppm", metrics_text::GAUGE,
             "Frequency correction handed to the kernel, parts per million", "ppm");
    // The stored value is a plain ratio: 0.0000125 is published as 12.5.
    m.sample({}, y.frequency * 1e6);
    m.family("horlo_pll_stage", metrics_text::GAUGE, "Loop filter stage, 0 (restart) to 5 (third order)");
    m.sample({}, static_cast<double>(y.pll_stage));
    m.family("horlo_stratum", metrics_text::GAUGE, "Stratum served to NTP clients");
    m.sample({}, static_cast<double>(y.stratum));
    m.family("horlo_root_delay_seconds", metrics_text::GAUGE, "Root delay served to NTP clients", "seconds");
    m.sample({}, y.root_delay);
    m.family("horlo_root_dispersion_seconds", metrics_text::GAUGE,
             "Root dispersion served to NTP clients", "seconds");
    m.sample({}, y.root_dispersion);
    m.family("horlo_leap_indicator", metrics_text::GAUGE,
             "Leap indicator: 0 none, 1 insert, 2 delete, 3 not synchronised");
    m.sample({}, static_cast<double>(y.leap));
    m.family("horlo_clock_steps", metrics_text::COUNTER, "Steps of the system clock since the start");
    m.sample({}, static_cast<uint64_t>(y.steps));
    m.family("horlo_selection_ticks", metrics_text::COUNTER, "Selection ticks since the start");
    m.sample({}, static_cast<uint64_t>(y.ticks));
    m.family("horlo_last_tick_timestamp_seconds", metrics_text::GAUGE,
             "System clock at the latest selection tick, seconds since 1970", "seconds");
    m.sample({}, y.tick_utc);
}

// Each source once: a name that repeats among live records is left out
// after its first record, so no two samples share their labels.
std::vector<const status_source *> unique_sources(const status_snapshot &s)
{
    // The pointers lead into s.sources, so they hold only while the snapshot lives and that vector
    // is not changed.
    std::vector<const status_source *> v;
    std::set<std::string> seen;
    for (const status_source &src : s.sources)
        if (seen.insert(name_of(src.rec)).second)
            v.push_back(&src);
    return v;
}

// The name and the type derived from it, in this order. Callers that need another label append it
// to the returned copy.
metric_labels source_labels(const struct source &r)
{
    const std::string n = name_of(r);
    return {{"name", n}, {"type", source_type(n)}};
}

// Writes one family with a sample for each source in `v` that has the value. A null `has` means
// that all of them do. The callbacks are plain function pointers, so a lambda passed here cannot
// capture anything.
void per_source(metrics_text &m, const std::vector<const status_source *> &v, const char *name,
                metrics_text::kind k, const char *help, const char *unit,
                double (*value)(const status_source &), bool (*has)(const status_source &) = nullptr)
{
    // Looks for a source with a value before the header is written; otherwise a family could
    // appear with no samples under it.
    bool any = false;
    for (const status_source *s : v)
        any = any || !has || has(*s);
    if (!any)
        return;
    m.family(name, k, help, unit);
    for (const status_source *s : v)
        if (!has || has(*s)) {
            // Callbacks return double for both kinds, so a counter is converted back to an integer
            // for printing. The way through double is exact up to 2^53.
            if (k == metrics_text::COUNTER)
                m.sample(source_labels(s->rec), static_cast<uint64_t>(value(*s)));
            else
                m.sample(source_labels(s->rec), value(*s));
        }
}

// An estimate the file marks as missing (fewer than three samples, no three
// in a row) is 1.0 exactly; it is left out.
bool adev_known(const struct timeline &t) { return t.n > 2 && t.a != 1.0 && std::isfinite(t.a); }

// Works on the list from unique_sources() throughout, so a source left out there is missing from
// every family here. The Allan deviation family has to stay last, because the function returns
// early when no timeline has a known value.
void source_metrics(metrics_text &m, const status_snapshot &s)
{
    const std::vector<const status_source *> v = unique_sources(s);
    if (v.empty())
        return;
    // 0 stands for "no source selected", also when the snapshot has no clock discipline record.
    // The test `selected != 0` below keeps a record whose idx is 0 from being marked as chosen in
    // that case.
    const uint32_t selected = s.have_sys ? s.sys.selected : 0;
    m.family("horlo_source_state", metrics_text::GAUGE,
             "State of the latest measurement: 1 for the current state, 0 for the others");
    // Five samples per source, one of them 1; a state outside 1 to 5 leaves all five at 0.
    for (const status_source *src : v)
        for (uint32_t st = 1; st <= 5; st++) {
            metric_labels l = source_labels(src->rec);
            l.emplace_back("state", src_state_word(st));
            m.sample(l, src->rec.state == st ? 1.0 : 0.0);
        }
    per_source(m, v, "horlo_source_votes", metrics_text::GAUGE, "Weight of the source in selection",
               nullptr, [](const status_source &x) { return x.rec.votes; });
    per_source(m, v, "horlo_source_offset_seconds", metrics_text::GAUGE,
               "Latest measurement: system clock minus the source", "seconds",
               [](const status_source &x) { return x.rec.last_delta; });
    per_source(m, v, "horlo_source_last_update_age_seconds", metrics_text::GAUGE,
               "Selection ticks since the latest measurement", "seconds",
               [](const status_source &x) { return static_cast<double>(x.rec.los); });
    per_source(m, v, "horlo_source_lost", metrics_text::GAUGE,
               "1 while the source counts as lost (no measurement within its timeout)", nullptr,
               [](const status_source &x) { return SourceLost(&x.rec) ? 1.0 : 0.0; });
    per_source(m, v, "horlo_source_losses", metrics_text::COUNTER, "Times the source was declared lost",
               nullptr, [](const status_source &x) { return static_cast<double>(x.stat.losses); },
               [](const status_source &x) { return x.have_stat; });
    per_source(m, v, "horlo_source_samples", metrics_text::COUNTER,
               "Measurements taken into the timelines", nullptr,
               [](const status_source &x) { return static_cast<double>(x.stat.samples); },
               [](const status_source &x) { return x.have_stat; });
    per_source(m, v, "horlo_source_stratum", metrics_text::GAUGE, "Stratum of the source", nullptr,
               [](const status_source &x) { return static_cast<double>(x.rec.stratum); });
    per_source(m, v, "horlo_source_root_delay_seconds", metrics_text::GAUGE,
               "The source's own delay (root delay for NTP)", "seconds",
               [](const status_source &x) { return x.rec.delay; });
    per_source(m, v, "horlo_source_root_dispersion_seconds", metrics_text::GAUGE,
               "The source's own dispersion (root dispersion for NTP)", "seconds",
               [](const status_source &x) { return x.rec.dispersion; });
    m.family("horlo_source_selected", metrics_text::GAUGE, "1 for the source the selector chose");
    for (const status_source *src : v)
        m.sample(source_labels(src->rec), src->rec.idx == selected && selected != 0 ? 1.0 : 0.0);

    // The same check as in per_source(), written out because a source has several values here, one
    // per timeline.
    bool any = false;
    for (const status_source *src : v)
        for (const struct timeline &t : src->rec.t)
            any = any || adev_known(t);
    if (!any)
        return;
    m.family("horlo_source_allan_deviation", metrics_text::GAUGE,
             "Allan deviation of the source's offsets at the averaging time tau_seconds");
    for (const status_source *src : v)
        for (int i = 0; i < NTIMELINE; i++) {
            const struct timeline &t = src->rec.t[i];
            if (!adev_known(t))
                continue;
            metric_labels l = source_labels(src->rec);
            // The averaging time doubles with each timeline: index 0 gives "1", index 3 gives "8".
            // Unknown timelines are skipped without shifting the others, since the label comes
            // from the index and not from a running count.
            l.emplace_back("tau_seconds", std::to_string(1L << i));
            m.sample(l, t.a);
        }
}

// Writes nothing unless at least one NTP counter chunk was read. The numbers are already sums over
// those chunks, so no label tells the modules apart.
void ntp_metrics(metrics_text &m, const status_snapshot &s)
{
    if (!s.have_ntpstat)
        return;
    const struct horlo_ntpstat &n = s.ntpstat;
    m.family("horlo_ntp_received_packets", metrics_text::COUNTER, "Datagrams read on the NTP sockets");
    m.sample({}, n.received);
    m.family("horlo_ntp_requests", metrics_text::COUNTER, "Client and symmetric-active requests");
    m.sample({}, n.requests);
    m.family("horlo_ntp_replies", metrics_text::COUNTER, "Answers sent to requests");
    m.sample({}, n.replies);
    m.family("horlo_ntp_server_samples", metrics_text::COUNTER,
             "Replies of configured servers taken as offsets");
    m.sample({}, n.samples);
    m.family("horlo_ntp_drops", metrics_text::COUNTER,
             "Datagrams neither answered nor taken as samples, by cause");
    // One family with a label per cause, so that a query can add the causes up. The second member
    // is uint64_t to reach the integer overload of sample().
    const std::pair<const char *, uint64_t> drops[] = {
        {"short", n.drop_short},
        {"bad_port", n.drop_bad_port},
        {"table_full", n.drop_table_full},
        {"mode", n.drop_mode},
        {"unsynchronised", n.drop_unsynchronised},
        {"unmatched_reply", n.drop_unmatched},
        {"unfollowable_reply", n.drop_unfollowable},
        {"kiss_of_death", n.kisses},
    };
    for (const auto &d : drops)
        m.sample({{"cause", d.first}}, d.second);
    m.family("horlo_ntp_send_errors", metrics_text::COUNTER, "Datagrams the kernel refused to send");
    m.sample({}, n.send_errors);
    m.family("horlo_ntp_clients", metrics_text::GAUGE, "Clients in the partner table");
    m.sample({}, static_cast<double>(n.clients));
    m.family("horlo_ntp_partners", metrics_text::GAUGE, "Partner table slots in use");
    m.sample({}, static_cast<double>(n.partners));
}

} // namespace

// Must be called before the samples it heads, since sample() takes name and suffix from what is
// stored here. The stored name has no suffix: for the counter horlo_clock_steps, OpenMetrics
// headers use that name and Prometheus headers horlo_clock_steps_total, while the samples end in
// _total in both.
void metrics_text::family(const std::string &name, kind k, const std::string &help, const char *unit)
{
    name_ = name;
    kind_ = k;
    // The older format names a counter's family by its samples.
    const std::string fam = format_ == text_format::PROMETHEUS && k == COUNTER ? name + "_total" : name;
    out_ += "# HELP " + fam + " " + help + "\n";
    out_ += "# TYPE " + fam + (k == COUNTER ? " counter\n" : " gauge\n");
    // The older text format has no UNIT line, so there the unit shows only in the metric's name.
    if (unit && format_ == text_format::OPENMETRICS)
        out_ += "# UNIT " + fam + " " + unit + "\n";
}

// Writes the part before the value, such as horlo_ntp_drops_total{cause="mode"}. Only label values
// are escaped; label names are written as given and must already be valid. Without labels the
// braces are left out.
void metrics_text::sample_name(const metric_labels &labels)
{
    out_ += name_;
    if (kind_ == COUNTER)
        out_ += "_total";
    if (labels.empty())
        return;
    out_ += "{";
    for (size_t i = 0; i < labels.size(); i++) {
        if (i)
            out_ += ",";
        out_ += labels[i].first + "=\"" + metric_label_escape(labels[i].second) + "\"";
    }
    out_ += "}";
}

void metrics_text::sample(const metric_labels &labels, double value)
{
    sample_name(labels);
    out_ += " " + number(value) + "\n";
}

// Prints all digits, where the double overload would round to 12.
void metrics_text::sample(const metric_labels &labels, uint64_t value)
{
    sample_name(labels);
    // A space, at most 20 digits, the line feed and the NUL make 23 bytes.
    char buf[32];
    snprintf(buf, sizeof buf, " %" PRIu64 "\n", value);
    out_ += buf;
}

// Call this once and last: the text is moved out, and the end marker must follow all samples.
std::string metrics_text::finish()
{
    if (format_ == text_format::OPENMETRICS)
        out_ += "# EOF\n";
    return std::move(out_);
}

std::string metric_label_escape(const std::string &value)
{
    std::string r;
    // The step depends on the input: one byte for an escaped character or a replaced byte, the
    // whole sequence for valid UTF-8. Thus a"b becomes a\"b, and two bad bytes in a row give two
    // replacement characters.
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        const char *esc = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : nullptr;
        if (esc) {
            r += esc;
            i++;
            continue;
        }
        const size_t n = utf8_length(value, i);
        if (n == 0) {
            r += UTF8_REPLACEMENT;
            i++;
            continue;
        }
        r.append(value, i, n);
        i += n;
    }
    return r;
}

std::string source_type(const std::string &name)
{
    int dots = 0;
    bool digits_and_dots = !name.empty();
    for (char c : name) {
        dots += c == '.';
        digits_and_dots = digits_and_dots && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
    }
    if (digits_and_dots && dots == 3)
        return "ntp";
    // Splits at the last underscore and needs text on both sides, so "_1" and "gps_" are "other".
    const size_t u = name.rfind('_');
    if (u == std::string::npos || u == 0 || u + 1 == name.size())
        return "other";
    for (size_t i = u + 1; i < name.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return "other";
    // An underscore is not alphanumeric, so a second one in the word makes the name "other", as in
    // "a_b_1".
    for (size_t i = 0; i < u; i++)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return "other";
    return name.substr(0, u);
}

std::string render_metrics(const status_snapshot &snap, bool readable, text_format format)
{
    metrics_text m(format);
    m.family("horlo_status_file_readable", metrics_text::GAUGE,
             "1 when the status file could be read and holds the daemon's identity");
    // Needs the identity chunk as well. A file that was read but lacks it reports 0 here, and its
    // other metrics still follow; an unreadable one yields this gauge alone.
    m.sample({}, readable && snap.have_id ? 1.0 : 0.0);
    if (readable) {
        system_metrics(m, snap);
        source_metrics(m, snap);
        ntp_metrics(m, snap);
    }
    return m.finish();
}
