// horlosim's NTP servers ("--ntp ADDR[:key=value,...]"): hosts of the
// simulated network that answer NTP client requests from a clock of their
// own, UTC plus an offset, over a path with a delay and a jitter each way.
// By default a server announces a leap second in its replies during the
// last UTC day before it (LI 1 for an inserted second, LI 2 for a deleted
// one) and its clock applies the leap as a kernel does; one with leap=none
// never announces and its clock misses the leap, a second off UTC until its
// own upstream puts it right (leapfix seconds later); one with leap=late
// announces it but its clock misses it all the same.
#ifndef HORLOSIM_NTPSERVER_H
#define HORLOSIM_NTPSERVER_H

#include <stdio.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simnet.h"
#include "simrng.h"

struct ntp_server_options {
    simnet_addr addr;
    double offset = 0;       // its clock minus UTC, s
    double delay = 0.01;     // round trip of the path, s (half each way)
    double jitter = 0;       // Gaussian jitter of each way, folded to a later arrival, s
    int stratum = 1;
    std::string refid = "GPS"; // the 4 bytes at most that it sends
    double rootdelay = 0, rootdisp = 1e-4;
    double lost = -1, back = -1; // no answers from lost to back (s after the start)
    bool announces = true;   // leap=announce or late; false: leap=none
    bool applies = true;     // leap=announce; false: none or late, its clock misses it
    double leapfix = 900;    // seconds a clock that missed the leap is a second off
};

// Parses "ADDR[:key=value,...]" (an IPv6 address in brackets); false with
// error set.
bool parse_ntp_server(const std::string &arg, ntp_server_options &o, std::string &error);
extern const char *const NTP_SERVER_OPTIONS_HELP;

class NtpServer {
public:
    // A server in a run that started at UTC `start`.
    NtpServer(const ntp_server_options &o, unsigned long seed, time_t start);
    // The clock's reading at true instant `true_ns` (POSIX ns) and the
    // leap indicator it sends then.
    int64_t clock_ns(int64_t true_ns) const;
    int leap_indicator(int64_t true_ns) const;
    // The answer to `request` sent at true instant `sent_ns`, or false
    // when none goes back; `travel_ns` is the time from the request's
    // sending to the answer's arrival.
    bool answer(const std::string &request, int64_t sent_ns, std::string &reply, int64_t &travel_ns);
    const ntp_server_options &options() const { return o_; }
    unsigned long answered() const { return answered_; }

private:
    int64_t one_way();
    ntp_server_options o_;
    time_t start_;
    SimRng rng_;
    unsigned long answered_ = 0;
};

// Sets up a server from the text of --ntp on the simulated network; false
// with error set.  Call once the simulated clock runs.
bool ntp_server_add(const std::string &arg, unsigned long seed, std::string &error);
// Summary lines of the servers, "key: value".
void ntp_server_summary(FILE *f);
// Forgets the servers.
void ntp_server_reset(void);

#endif
