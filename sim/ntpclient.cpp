// The simulated client of the daemon's NTP service.  Each request carries
// the client's UTC as its transmit time; a reply counts when it answers the
// latest request.  The offset of a reply is RFC 5905's, against the client's
// UTC; an exchange during which UTC was stepped by a leap second gives
// none.  Around the first leap second after the start the leap indicator
// is sorted by when the reply arrived: before the leap second (where it is
// to carry the announcement once it did) or after it (where it is to be 0).
#include "ntpclient.h"

#include <err.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "ntptime.h"
#include "simclock.h"
#include "simnet.h"

namespace {

constexpr int64_t ONE_WAY_NS = 500000;       // the path to the daemon, each way
constexpr uint16_t CLIENT_PORT = 50123;
constexpr uint8_t CLIENT_LVM = 0x23;         // no leap warning, version 4, client
constexpr uint8_t MODE_SERVER = 4;
constexpr double MAX_INTERVAL = 86400;

struct client {
    double interval = 0;
    time_t start = 0;
    simnet_addr self, daemon;
    evTimerID tid{};
    uint64_t outstanding = 0;    // transmit time of the latest request, 0: none
    int64_t sent_true = 0;       // and when it left
    unsigned long requests = 0, replies = 0, unsynchronised = 0;
    bool measured = false;
    double offset_max = 0;
    // The run's first leap: where it starts and ends in true time, and
    // the indicator that announces it.
    int64_t leap_from = INT64_MAX, leap_to = INT64_MAX;
    int leap_li = 0;
    bool announced = false;
    double leap_first = 0;       // seconds before the leap of the first announcement
    unsigned long withdrawn = 0, after_leap = 0;
};

std::unique_ptr<client> the_client;

int64_t true_now() { return to_ns(simclock_true()); }

void reply(client &c, const simnet_datagram &d)
{
    const int64_t arrival = true_now() + ONE_WAY_NS;
    const std::string &b = d.bytes;
    if (b.size() < NTP_PACKET_LEN || (uint8_t(b[0]) & 7) != MODE_SERVER || !c.outstanding ||
        get_be64(wire(b, 24)) != c.outstanding)
        return;
    const int64_t t1 = ns_of_ntp(c.outstanding);
    c.outstanding = 0;
    c.replies++;
    const int li = uint8_t(b[0]) >> 6;
    if (li == 3)
        c.unsynchronised++;
    const int64_t t2 = ns_of_ntp(get_be64(wire(b, 32))), t3 = ns_of_ntp(get_be64(wire(b, 40)));
    const int64_t t4 = utc_of_true(c.start, arrival).ns;
    // UTC moved as much as true time over the exchange: no leap within it.
    if (std::llabs((t4 - t1) - (arrival - c.sent_true)) < NS_PER_SEC / 2) {
        const double theta = (double(t2 - t1) + double(t3 - t4)) * 0.5e-9;
        c.offset_max = std::fmax(c.offset_max, std::fabs(theta));
        c.measured = true;
    }
    if (arrival < c.leap_from) {
        if (c.leap_li && li == c.leap_li && !c.announced) {
            c.announced = true;
            c.leap_first = double(c.leap_from - arrival) * 1e-9;
        } else if (li == 0 && c.announced) {
            c.withdrawn++;
        }
    } else if (arrival >= c.leap_to && li != 0) {
        c.after_leap++;
    }
}

void request_timer(evContext, void *uap, struct timespec, struct timespec)
{
    client &c = *static_cast<client *>(uap);
    const int64_t now = true_now();
    std::string b(NTP_PACKET_LEN, '\0');
    b[0] = char(CLIENT_LVM);
    b[2] = 6;
    c.outstanding = ntp_of_ns(utc_of_true(c.start, now).ns);
    c.sent_true = now;
    put_be64(wire(b, 40), c.outstanding);
    c.requests++;
    simnet_send(c.self, c.daemon, b, ONE_WAY_NS);
}

} // namespace

bool ntp_client_add(const std::string &text, std::string &error)
{
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 1 && v <= MAX_INTERVAL)) {
        error = "--ntp-client: want the seconds between requests, 1 to 86400: \"" + text + "\"";
        return false;
    }
    if (the_client) {
        error = "--ntp-client: given twice";
        return false;
    }
    auto c = std::make_unique<client>();
    c->interval = v;
    c->start = simclock_true().tv_sec;
    simnet_parse_addr(NTP_CLIENT_ADDR, c->self);
    c->self.port = CLIENT_PORT;
    simnet_parse_addr(SIMNET_HOST4, c->daemon);
    c->daemon.port = 123;
    const time_t leap = leap_next(c->start);
    if (leap != -1) {
        // True time reads UTC up to the run's first leap.
        const int sign = leap_sign(leap);
        c->leap_li = sign < 0 ? 2 : 1;
        c->leap_from = (int64_t(leap) - (sign < 0 ? 1 : 0)) * NS_PER_SEC;
        c->leap_to = c->leap_from + (sign < 0 ? 0 : NS_PER_SEC);
    }
    client *cp = c.get();
    if (!simnet_attach(c->self, [cp](const simnet_datagram &d) { reply(*cp, d); })) {
        error = "--ntp-client: its address " NTP_CLIENT_ADDR " is taken by an --ntp server";
        return false;
    }
    the_client = std::move(c);
    return true;
}

void ntp_client_start(evContext ctx)
{
    client *c = the_client.get();
    if (!c)
        return;
    const struct timespec every = evSecTime(c->interval);
    if (evSetTimer(ctx, request_timer, c, evAddTime(evNowTime(), every), every, &c->tid) < 0 ||
        evConfigTimer(ctx, c->tid, "rate", 1) < 0)
        err(1, "evSetTimer(--ntp-client)");
}

void ntp_client_summary(FILE *f)
{
    const client *c = the_client.get();
    if (!c)
        return;
    fprintf(f, "served_requests: %lu\n", c->requests);
    fprintf(f, "served_replies: %lu\n", c->replies);
    fprintf(f, "served_unsynchronised: %lu\n", c->unsynchronised);
    if (c->measured)
        fprintf(f, "served_offset_max: %.9e\n", c->offset_max);
    else
        fprintf(f, "served_offset_max: never\n");
    if (c->announced)
        fprintf(f, "served_leap_first: %.3f\n", c->leap_first);
    else
        fprintf(f, "served_leap_first: never\n");
    fprintf(f, "served_leap_withdrawn: %lu\n", c->withdrawn);
    fprintf(f, "served_li_after_leap: %lu\n", c->after_leap);
}

void ntp_client_reset(void) { the_client.reset(); }
