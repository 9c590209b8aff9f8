// A model of a Motorola Oncore M12 timing receiver on its serial line: it
// answers the host's commands with frames of the receiver's lengths and
// checksums, streams Ha, Hn and Bb once a second when told to, marks each
// second with a 1 PPS pulse, and injects the faults it is asked for.  Its
// UTC, and the leap-second data it gives in Gj, follow the table of leap
// seconds (leapseconds.h) from the first second it is given on.  It
// knows nothing of where its bytes go: m12sim puts it on a pseudo-terminal
// in real time, horlosim in simulated time.
#ifndef HORLOSIM_M12MODEL_H
#define HORLOSIM_M12MODEL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "leapseconds.h"
#include "simrng.h"

enum class m12_almanac_fault { none, full, empty };

struct m12_options {
    std::string pps;            // m12sim: PPS simulation file; horlosim: pulse input device
    double jitter = 0;          // Gaussian jitter of the pulse, s
    bool sawtooth = false;      // pulse quantisation error, reported negated in Hn
    unsigned long seed = 1;
    long badsum = 0;            // streamed second whose Hn has a wrong checksum
    long garbage = 0;           // streamed second whose Hn garbage bytes precede
    long silence_at = 10;       // streamed second at which the receiver falls silent ...
    long silence = 0;           // ... for so many seconds (0: never)
    long hangup = 0;            // streamed second at which the line is hung up
    bool selftest_fail = false; // the self-test reports a fault
    m12_almanac_fault almanac = m12_almanac_fault::none;
    long almanac_at = 3;        // streamed second of the almanac pages
    long utc_after = 0;         // streamed seconds before UTC is known
    double duration = 0;        // m12sim: seconds to run, 0 for ever
};

// Parses "key=value" items into o; false with error set on a bad item.
bool parse_m12_options(const std::vector<std::string> &items, m12_options &o, std::string &error);
// The items and what they mean, for usage texts.
extern const char *const M12_OPTIONS_HELP;

// The pulse of each true second: jitter and sawtooth error, in order of
// seconds, so that one seed gives the same pulses wherever they are read.
class M12Pulses {
public:
    explicit M12Pulses(const m12_options &o) : jitter_(o.jitter), sawtooth_(o.sawtooth), rng_(o.seed, 0x4D3132505053ULL) {}
    // Error of the pulse that marks true second `sec`, s; call once a second.
    double error(int64_t sec);
    // The sawtooth part alone, s (0 without the option).
    double saw(int64_t sec) const;

private:
    double jitter_;
    bool sawtooth_;
    SimRng rng_;
};

class M12Receiver {
public:
    using write_fn = std::function<void(const std::string &)>;
    // A pulse line for the next Ha: sequence number, true second, error.
    using pulse_fn = std::function<void(unsigned seq, int64_t sec, double error)>;

    M12Receiver(const m12_options &o, write_fn write, pulse_fn pulse);

    // Bytes from the host.
    void input(const char *p, size_t n);
    // True second `sec` has begun: its pulse, then the streamed messages.
    // The first one is the start of the run, from which the leap seconds
    // that UTC inserts or deletes count.
    void second(int64_t sec);

    bool hung_up() const { return hung_up_; }
    // True second at which the initialisation sequence arrived, or -1.
    int64_t configured_at() const { return configured_at_; }
    // How many times the host sent the initialisation sequence.
    int configurations() const { return configurations_; }
    int almanac_pages_uploaded() const { return uploaded_; }
    int bad_commands() const { return bad_commands_; }

private:
    void command(const std::string &f);
    void send(const std::string &id, const std::vector<uint8_t> &payload, bool bad_sum = false);
    void send_Ha();
    void send_Hn(bool bad_sum);
    void send_Bb();
    void send_Gj();
    void send_almanac();
    bool silent() const;
    // Whether the receiver has the UTC parameters yet.
    bool utc_known() const;
    // The current second as UTC.
    leap_utc utc() const;

    m12_options o_;
    write_fn write_;
    pulse_fn pulse_;
    M12Pulses pulses_;
    std::string rx_;
    int64_t start_ = -1;        // the first true second
    int64_t now_ = 0;           // the current true second
    unsigned seq_ = 0;          // pulses so far
    double pulse_error_ = 0;    // of the current second's pulse
    bool ha_ = false, hn_ = false, bb_ = false;
    long streamed_ = 0;         // seconds streamed in the whole run
    long silent_for_ = 0;
    bool silenced_ = false;
    bool hung_up_ = false;
    int64_t configured_at_ = -1;
    int configurations_ = 0;
    int uploaded_ = 0;
    int bad_commands_ = 0;
};

#endif
