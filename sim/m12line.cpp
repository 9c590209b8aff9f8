// The M12 receiver model on a simulated serial line in horlosim: it sends
// its messages at 9600 baud 8N1, and reads the host's commands as they
// have arrived at fixed simulated instants.
#include "m12line.h"

#include <err.h>
#include <string.h>

#include <memory>
#include <vector>

#include "m12model.h"
#include "nstime.h"
#include "simclock.h"
#include "simpps.h"
#include "simserial.h"

namespace {

// The receiver sends its Ha this long after the pulse of the second, and
// reads the host's commands this often.
constexpr int64_t HA_LATENCY_NS = 50000000;
// The period of service_timer. A command therefore waits up to 50 ms of simulated time before the
// model sees it, and the host's bytes reach the model in batches.
constexpr long SERVICE_NS = 50000000;
constexpr int64_t PULSE_WIDTH_NS = 100000000;
constexpr struct serial_settings M12_LINE = {9600, 8, 'N', 1, 0};

struct line {
    std::string path;
    m12_options opt;
    // Null until the end of m12_line_add(); the timers that use it are armed later, in
    // m12_line_start().
    std::unique_ptr<M12Receiver> rx;
    std::unique_ptr<M12Pulses> pulses;  // the pulse input's own stream
    int serial = -1;                    // the simulated line
    // Remembers that simserial_hang_up() was called, so second_timer does it once.
    bool hung_up = false;
    evTimerID tid{};
    evTimerID service{};
    int64_t start_sec = 0;
    // The true second of the next pulse to hand out; -1 until the first request.
    int64_t next_pulse = -1;
};

// Held by pointer because the pulse generator, the timers and the write callback keep raw line
// pointers, which must stay valid while the vector grows.
std::vector<std::unique_ptr<line>> lines;

// Hands out one pulse per call, a second after the last, starting with the first whole second
// after the first call. The request, not a timer, moves it on, so it draws from l->pulses and
// leaves the receiver's own random stream alone.
int next_pulse(void *priv, struct timespec *a, struct timespec *c)
{
    auto *l = static_cast<line *>(priv);
    if (l->next_pulse < 0)
        l->next_pulse = simclock_true().tv_sec + 1;
    int64_t sec = l->next_pulse++;
    int64_t at = sec * NS_PER_SEC + static_cast<int64_t>(l->pulses->error(sec) * 1e9);
    *a = from_ns(at);
    *c = from_ns(at + PULSE_WIDTH_NS);
    return 0;
}

void second_timer(evContext, void *uap, struct timespec, struct timespec)
{
    auto *l = static_cast<line *>(uap);
    if (l->hung_up)
        return;
    // The model decides in second() whether this is the second it hangs up, so its flag is read
    // after the call.
    l->rx->second(simclock_true().tv_sec);
    if (l->rx->hung_up()) {
        simserial_hang_up(l->serial);
        l->hung_up = true;
    }
}

// Reads what the host's commands have delivered by now.
void service_timer(evContext, void *uap, struct timespec, struct timespec)
{
    auto *l = static_cast<line *>(uap);
    std::string in;
    // The line is read during a silence too; input() then drops the bytes, so commands sent
    // meanwhile are lost rather than queued.
    simserial_receive(l->serial, in);
    if (!in.empty())
        l->rx->input(in.data(), in.size());
}

} // namespace

bool m12_line_add(const std::string &arg, unsigned long seed, std::string &error)
{
    auto l = std::make_unique<line>();
    std::vector<std::string> items;
    if (!simserial_line_arg("--m12", arg, l->path, items, error))
        return false;
    // Set before parsing, so that a seed= in the text overrides the seed derived from the run.
    l->opt.seed = seed;
    if (!parse_m12_options(items, l->opt, error)) {
        error = "--m12 " + l->path + ": " + error;
        return false;
    }
    if ((l->serial = simserial_add(l->path.c_str(), &M12_LINE)) < 0) {
        error = "--m12 " + l->path + ": given twice";
        return false;
    }
    l->pulses = std::make_unique<M12Pulses>(l->opt);
    if (!l->opt.pps.empty() &&
        simpps_add_generator(l->opt.pps.c_str(), next_pulse, l.get(), PPS_CAPTUREASSERT | PPS_CAPTURECLEAR) != 0) {
        error = "--m12 " + l->path + ": pps=" + l->opt.pps + ": cannot set up the simulated device";
        return false;
    }
    // Taken before the move empties l; the write callback captures this pointer. The pulse
    // callback does nothing, because pulses leave through next_pulse().
    line *lp = l.get();
    lines.push_back(std::move(l));
    lp->rx = std::make_unique<M12Receiver>(
        lp->opt, [lp](const std::string &s) { simserial_send(lp->serial, s.data(), s.size()); },
        [](unsigned, int64_t, double) {});
    return true;
}

void m12_line_start(evContext ctx)
{
    for (const auto &l : lines) {
        struct timespec now = simclock_true();
        l->start_sec = now.tv_sec;
        // Time left to the next instant 50 ms past a true second: at .020 it is 30 ms, at .200 it
        // is 850 ms. Adding a whole second first keeps the remainder from going negative.
        int64_t wait = (NS_PER_SEC + HA_LATENCY_NS - now.tv_nsec) % NS_PER_SEC;
        struct timespec due = evAddTime(evNowTime(), from_ns(wait));
        if (evSetTimer(ctx, second_timer, l.get(), due, evConsTime(1, 0), &l->tid) < 0 ||
            evConfigTimer(ctx, l->tid, "rate", 1) < 0 ||
            evSetTimer(ctx, service_timer, l.get(), evNowTime(), evConsTime(0, SERVICE_NS), &l->service) < 0 ||
            evConfigTimer(ctx, l->service, "rate", 1) < 0)
            err(1, "evSetTimer(--m12 %s)", l->path.c_str());
    }
}

void m12_line_summary(FILE *f)
{
    for (const auto &l : lines) {
        // Negative until the host first turns the Ha stream on; otherwise the true second of that
        // event, printed relative to the start.
        int64_t at = l->rx->configured_at();
        if (at < 0)
            fprintf(f, "m12_time_to_sync_wait: never\n");
        else
            fprintf(f, "m12_time_to_sync_wait: %lld\n", static_cast<long long>(at - l->start_sec));
        fprintf(f, "m12_configurations: %d\n", l->rx->configurations());
        fprintf(f, "m12_almanac_pages_uploaded: %d\n", l->rx->almanac_pages_uploaded());
        fprintf(f, "m12_bad_commands: %d\n", l->rx->bad_commands());
    }
}
