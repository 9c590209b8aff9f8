// The NMEA receiver model on a simulated serial line in horlosim.  Each true
// second it starts the second's sentences at their offset from the pulse
// (after it, or before it in "after" order); the line carries them at its
// rate.
#include "nmealine.h"

#include <err.h>

#include <memory>
#include <vector>

#include "nmeamodel.h"
#include "nstime.h"
#include "simclock.h"
#include "simpps.h"
#include "simserial.h"

namespace {

constexpr int64_t PULSE_WIDTH_NS = 100000000;

struct line {
    std::string path;
    nmea_options opt;
    std::unique_ptr<NmeaReceiver> rx;
    int serial = -1;
    bool hung_up = false;
    evContext ctx{};
    evTimerID tid{};
    int64_t start_sec = 0;
    long streamed = 0;
    int64_t due_sec = 0;      // the second whose sentences the timer sends
    int64_t next_pulse = -1;  // true second of the next pulse handed out
    int64_t pulse_error_sec = -1;
    double pulse_err = 0;
    unsigned long sentences_sent = 0;
};

std::vector<std::unique_ptr<line>> lines;

// The pulse error of second `sec`, drawn once for it.
double pulse_error(line *l, int64_t sec)
{
    if (sec != l->pulse_error_sec) {
        l->pulse_error_sec = sec;
        l->pulse_err = l->rx->pulse_error();
    }
    return l->pulse_err;
}

int next_pulse(void *priv, struct timespec *a, struct timespec *c)
{
    auto *l = static_cast<line *>(priv);
    if (l->next_pulse < 0)
        l->next_pulse = simclock_true().tv_sec + 1;
    int64_t sec = l->next_pulse++;
    int64_t at = sec * NS_PER_SEC + static_cast<int64_t>(pulse_error(l, sec) * 1e9);
    *a = from_ns(at);
    *c = from_ns(at + PULSE_WIDTH_NS);
    return 0;
}

void send_second(evContext, void *uap, struct timespec, struct timespec);

// Arms the sentences of the second whose pulse is at true second `sec`.
void arm(line *l, int64_t sec)
{
    l->due_sec = sec;
    int64_t at = sec * NS_PER_SEC + static_cast<int64_t>(l->rx->sentence_offset() * 1e9);
    int64_t wait = at - to_ns(simclock_true());
    if (wait < 0)
        wait = 0;
    struct timespec due = evAddTime(evNowTime(), from_ns(wait));
    if (evSetTimer(l->ctx, send_second, l, due, evConsTime(0, 0), &l->tid) < 0)
        err(1, "evSetTimer(--nmea %s)", l->path.c_str());
}

void send_second(evContext, void *uap, struct timespec, struct timespec)
{
    auto *l = static_cast<line *>(uap);
    if (l->hung_up)
        return;
    int64_t sec = l->due_sec;
    if (l->rx->hung_up(l->streamed)) {
        simserial_hang_up(l->serial);
        l->hung_up = true;
        return;
    }
    std::string bytes = l->rx->second(sec, l->streamed++);
    simserial_send(l->serial, bytes.data(), bytes.size());
    l->sentences_sent++;
    arm(l, sec + 1);
}

} // namespace

bool nmea_line_add(const std::string &arg, unsigned long seed, std::string &error)
{
    auto l = std::make_unique<line>();
    std::vector<std::string> items;
    if (!simserial_line_arg("--nmea", arg, l->path, items, error))
        return false;
    l->opt.seed = seed;
    if (!parse_nmea_options(items, l->opt, error)) {
        error = "--nmea " + l->path + ": " + error;
        return false;
    }
    const struct serial_settings settings = {l->opt.baud, 8, 'N', 1, 0};
    if ((l->serial = simserial_add(l->path.c_str(), &settings)) < 0) {
        error = "--nmea " + l->path + ": given twice";
        return false;
    }
    l->rx = std::make_unique<NmeaReceiver>(l->opt);
    if (!l->opt.pps.empty() &&
        simpps_add_generator(l->opt.pps.c_str(), next_pulse, l.get(),
                             PPS_CAPTUREASSERT | PPS_CAPTURECLEAR) != 0) {
        error = "--nmea " + l->path + ": pps=" + l->opt.pps + ": cannot set up the simulated device";
        return false;
    }
    lines.push_back(std::move(l));
    return true;
}

void nmea_line_start(evContext ctx)
{
    for (const auto &l : lines) {
        l->ctx = ctx;
        l->start_sec = simclock_true().tv_sec;
        arm(l.get(), l->start_sec + 1);
    }
}

void nmea_line_summary(FILE *f)
{
    for (const auto &l : lines) {
        fprintf(f, "nmea_seconds_sent: %lu\n", l->sentences_sent);
        fprintf(f, "nmea_characters_lost: %lu\n", simserial_lost(l->serial));
    }
}
