// The simulated NTP servers: the answer of RFC 5905's server mode to a
// client (or symmetric active) request, stamped from the server's clock at
// the instants the request arrives and the answer leaves.
#include "ntpserver.h"

#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <memory>

#include "ntptime.h"
#include "simclock.h"
#include "modeloptions.h"

namespace {

constexpr uint8_t MODE_ACTIVE = 1, MODE_PASSIVE = 2, MODE_CLIENT = 3, MODE_SERVER = 4;
constexpr int UNSYNC_STRATUM = 16;
constexpr int PRECISION = -20;             // about a microsecond
constexpr int64_t REFERENCE_AGE_NS = 16 * NS_PER_SEC;
constexpr int64_t DAY = 86400;
constexpr double MAX_SECONDS = 366 * 86400.0;

uint32_t fixed16(double seconds) { return uint32_t(std::lround(seconds * 65536.0)); }

// The network handlers keep raw pointers to the servers, so these are held by unique_ptr: growing
// the vector moves the pointers, not the objects.
std::vector<std::unique_ptr<NtpServer>> servers;

} // namespace

const char *const NTP_SERVER_OPTIONS_HELP =
    "  offset=S        its clock minus UTC, seconds (default 0)\n"
    "  delay=S         round trip of the path, half each way (default 0.01)\n"
    "  jitter=S        Gaussian jitter of each way, folded to a later arrival\n"
    "                  (default 0)\n"
    "  stratum=N       its stratum, 1 to 15; 16: not synchronised, LI 3 (default 1)\n"
    "  refid=ID        its reference identifier: up to 4 characters, or an IPv4\n"
    "                  address (its upstream server's) (default GPS)\n"
    "  rootdelay=S     root delay it sends (default 0)\n"
    "  rootdisp=S      root dispersion it sends (default 0.0001)\n"
    "  lost=T,back=T   no answers from lost to back (seconds after the start;\n"
    "                  without back: never again)\n"
    "  leap=announce   announce a leap second during the last UTC day before it\n"
    "                  (LI 1, deleted: LI 2) and apply it as a kernel does (default)\n"
    "  leap=none       never announce one, and miss it: a second off UTC for\n"
    "  leapfix=T       ... T seconds after the leap (default 900), then right again\n"
    "  leap=late       announce it, but miss it all the same\n";

// Splits off the address, then reads the key=value items behind it. o is reset to its defaults
// first, and may be partly filled when the result is false.
bool parse_ntp_server(const std::string &arg, ntp_server_options &o, std::string &error)
{
    o = ntp_server_options{};
    std::string addr, rest;
    if (!arg.empty() && arg[0] == '[') {
        size_t close = arg.find(']');
        if (close == std::string::npos) {
            error = "--ntp: no ']' after the IPv6 address: \"" + arg + "\"";
            return false;
        }
        // Takes what lies between the brackets: in "[::1]:stratum=2" the "]" is at 4, so three
        // characters from 1 give "::1".
        addr = arg.substr(1, close - 1);
        rest = arg.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            error = "--ntp: want [IPv6]:key=value,...: \"" + arg + "\"";
            return false;
        }
    } else {
        // Unbracketed text ends at its first colon, which is why an IPv6 address needs brackets.
        // rest keeps the colon in both forms, and it is dropped further down.
        size_t colon = arg.find(':');
        addr = arg.substr(0, colon);
        rest = colon == std::string::npos ? "" : arg.substr(colon);
    }
    if (!simnet_parse_addr(addr, o.addr) || (o.addr.family == AF_INET6 && arg[0] != '[')) {
        error = "--ntp: want a numeric address, IPv6 in brackets, like 192.0.2.11 or "
                "[2001:db8::11]: \"" + arg + "\"";
        return false;
    }
    // From here on addr serves only for messages, where IPv6 gets its brackets back.
    if (o.addr.family == AF_INET6)
        addr = "[" + addr + "]";
    if (simnet_is_host(o.addr)) {
        error = "--ntp " + addr + ": the daemon's own address";
        return false;
    }
    static const uint8_t unspecified[16] = {};
    if (memcmp(o.addr.addr, unspecified, o.addr.family == AF_INET6 ? 16 : 4) == 0) {
        error = "--ntp " + addr + ": no host's address";
        return false;
    }
    std::string items = rest.empty() ? "" : rest.substr(1);
    const std::string name = "--ntp " + addr;
    size_t pos = 0;
    while (pos < items.size()) {
        size_t comma = items.find(',', pos);
        std::string item = items.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // A comma at the very end leaves pos at the size and ends the loop, so it is accepted; an
        // empty item between two commas is refused for its empty value.
        pos = comma == std::string::npos ? items.size() : comma + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
        double d = 0;
        bool ok = !v.empty();
        if (!ok) {
        } else if (key == "offset") {
            ok = option_number(v, -MAX_SECONDS, MAX_SECONDS, o.offset);
        } else if (key == "delay") {
            ok = option_number(v, 0, 10, o.delay);
        } else if (key == "jitter") {
            ok = option_number(v, 0, 1, o.jitter);
        } else if (key == "stratum") {
            ok = option_number(v, 1, UNSYNC_STRATUM, d) && d == std::floor(d);
            o.stratum = int(d);
        } else if (key == "refid") {
            // An upstream server's IPv4 address, or up to four characters.
            simnet_addr up;
            // The shortest dotted address has seven characters, so a text of up to four cannot be
            // one. An address is stored as its four raw bytes, so refid is at most four bytes
            // either way, as answer() needs.
            ok = v.size() <= 4 || (simnet_parse_addr(v, up) && up.family == AF_INET);
            o.refid = v.size() <= 4 ? v : std::string(reinterpret_cast<const char *>(up.addr), 4);
        } else if (key == "rootdelay") {
            ok = option_number(v, 0, 16, o.rootdelay);
        } else if (key == "rootdisp") {
            ok = option_number(v, 0, 16, o.rootdisp);
        } else if (key == "lost") {
            ok = option_number(v, 0, MAX_SECONDS, o.lost);
        } else if (key == "back") {
            ok = option_number(v, 0, MAX_SECONDS, o.back);
        } else if (key == "leap") {
            ok = v == "announce" || v == "none" || v == "late";
            // "announce" sets both flags, "late" announces without applying, and "none" does
            // neither.
            o.announces = v != "none";
            o.applies = v == "announce";
        } else if (key == "leapfix") {
            // clock_ns() uses this as whole seconds, so a fraction is refused here, not cut off
            // there.
            ok = option_number(v, 1, MAX_SECONDS, o.leapfix) && o.leapfix == std::floor(o.leapfix);
        } else {
            error = name + ": unknown server option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            error = name + ": bad server option \"" + item + "\"";
            return false;
        }
    }
    // Checked after the loop so that lost and back may come in either order. Equal times are
    // refused too, as the outage would be empty.
    if (o.back >= 0 && !(o.lost >= 0 && o.back > o.lost)) {
        error = name + ": back=T needs an earlier lost=T";
        return false;
    }
    return true;
}

NtpServer::NtpServer(const ntp_server_options &o, unsigned long seed, time_t start)
    : o_(o), start_(start), rng_(seed, 0x4E5450534552ULL)
{
}

// What this server's clock reads at a true instant: UTC, off by a second for a while if it misses
// leaps, plus the fixed offset.
int64_t NtpServer::clock_ns(int64_t true_ns) const
{
    utc_reading u = utc_of_true(start_, true_ns);
    int64_t ns = u.ns;
    if (!o_.applies) {
        // Its clock counts on through a leap, as if there were none, until
        // it is put right.
        const time_t fix = time_t(o_.leapfix);
        const time_t sec = time_t(ns / NS_PER_SEC);
        // Searching from fix seconds back also finds a leap that has just passed; the test below
        // drops one still ahead. With an inserted leap L and fix 900, at UTC L + 10 the clock
        // reads L + 11, and from L + 900 it is right again. After a deleted leap the sign makes it
        // a second slow instead.
        const time_t leap = leap_next(sec - fix);
        if (u.inserted)
            ns += NS_PER_SEC;
        else if (leap != -1 && leap <= sec && sec < leap + fix)
            ns += leap_sign(leap) * NS_PER_SEC;
    }
    // The offset comes last, so the leap tests above work on UTC and not on the server's shifted
    // clock.
    return ns + std::llround(o_.offset * 1e9);
}

// Stratum 16 goes first: an unsynchronised server sends 3 whatever its leap option says. The day
// is judged by true UTC, so a server with a large offset still announces at the right time.
int NtpServer::leap_indicator(int64_t true_ns) const
{
    if (o_.stratum == UNSYNC_STRATUM)
        return 3;
    if (!o_.announces)
        return 0;
    const time_t sec = time_t(utc_of_true(start_, true_ns).ns / NS_PER_SEC);
    const time_t leap = leap_next(sec);
    // The announcement starts exactly 86400 s before the leap.
    if (leap == -1 || sec < leap - DAY)
        return 0;
    return leap_sign(leap) < 0 ? 2 : 1;
}

// Half the round trip plus fresh jitter on each call, so the two ways can differ. Jitter only
// lengthens the trip: delay 0.01, jitter 0.002 and a draw of -1 give 0.005 + 0.002 s, or 7000000
// ns.
int64_t NtpServer::one_way()
{
    double s = o_.delay / 2;
    if (o_.jitter > 0)
        s += std::fabs(rng_.gauss()) * o_.jitter;
    return std::llround(s * 1e9);
}

// Works out the whole exchange at the moment the request is sent, for an arrival that still lies
// ahead. False means silence: the request is short, of another version or mode, or falls in the
// outage.
bool NtpServer::answer(const std::string &request, int64_t sent_ns, std::string &reply, int64_t &travel_ns)
{
    if (request.size() < NTP_PACKET_LEN)
        return false;
    // The first byte holds leap indicator, version and mode in 2, 3 and 3 bits: 0x23 is version 4,
    // mode 3.
    const uint8_t version = (uint8_t(request[0]) >> 3) & 7, mode = uint8_t(request[0]) & 7;
    if (version < 1 || version > 4 || (mode != MODE_CLIENT && mode != MODE_ACTIVE))
        return false;
    const int64_t arrival = sent_ns + one_way();
    const double elapsed = double(arrival - int64_t(start_) * NS_PER_SEC) * 1e-9;
    // Judged at arrival, not at sending. The outage includes lost and excludes back, and a
    // negative back means it never ends.
    if (o_.lost >= 0 && elapsed >= o_.lost && (o_.back < 0 || elapsed < o_.back))
        return false;
    const int64_t received = clock_ns(arrival);
    reply.assign(NTP_PACKET_LEN, '\0');
    // Echoes the client's version and answers symmetric active with passive. With LI 1, version 4
    // and server mode the byte is 0x64.
    reply[0] = char(leap_indicator(arrival) << 6 | version << 3 | (mode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER));
    reply[1] = char(o_.stratum);
    reply[2] = request[2];
    reply[3] = char(PRECISION);
    put_be32(wire(reply, 4), fixed16(o_.rootdelay));
    put_be32(wire(reply, 8), fixed16(o_.rootdisp));
    // A refid shorter than four characters keeps the zero bytes of the assign above as padding.
    for (size_t i = 0; i < o_.refid.size(); i++)
        reply[12 + i] = o_.refid[i];
    put_be64(wire(reply, 16), ntp_of_ns(received - REFERENCE_AGE_NS));
    // The request's transmit time returns bit for bit as the origin time, by which a client
    // matches the reply to its request.
    reply.replace(24, 8, request, 40, 8);
    put_be64(wire(reply, 32), ntp_of_ns(received));
    // Same value as the receive time: the server takes no time to answer, so all delay lies in the
    // path.
    put_be64(wire(reply, 40), ntp_of_ns(received));
    // Counted from the sending of the request, so it covers both ways: 10 ms with delay=0.01 and
    // no jitter. The second one_way() call draws its own jitter.
    travel_ns = (arrival - sent_ns) + one_way();
    answered_++;
    return true;
}

bool ntp_server_add(const std::string &arg, unsigned long seed, std::string &error)
{
    ntp_server_options o;
    if (!parse_ntp_server(arg, o, error))
        return false;
    auto s = std::make_unique<NtpServer>(o, seed, simclock_true().tv_sec);
    NtpServer *sp = s.get();
    // The answer leaves with the addresses swapped, so it seems to come from the address that was
    // asked. When attaching fails the server is dropped with s and never listed.
    if (!simnet_attach(o.addr, [sp](const simnet_datagram &d) {
            std::string reply;
            int64_t travel = 0;
            if (sp->answer(d.bytes, to_ns(simclock_true()), reply, travel))
                simnet_send(d.to, d.from, reply, travel);
        })) {
        const std::string text = simnet_addr_text(o.addr);
        error = "--ntp " + (o.addr.family == AF_INET6 ? "[" + text + "]" : text) + ": given twice";
        return false;
    }
    servers.push_back(std::move(s));
    return true;
}

void ntp_server_summary(FILE *f)
{
    for (const auto &s : servers)
        fprintf(f, "ntp_%s_answered: %lu\n", simnet_addr_text(s->options().addr).c_str(), s->answered());
}

// Destroys the servers the handlers point to, so no datagram may be delivered to those handlers
// afterwards.
void ntp_server_reset(void) { servers.clear(); }
