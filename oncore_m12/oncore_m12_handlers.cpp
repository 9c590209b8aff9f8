// Handlers of the received M12 messages: time, position and status (Ha),
// the per-satellite timing offsets that carry the sample (Hn), visible
// satellites (Bb), reset and self-test replies (Cf, Ia), leap-second data
// (Gj).  Offsets are byte positions in the whole frame, "@" = 0; values
// are big-endian.
#include "oncore_m12.h"

#include "byteorder.h"

#include <string.h>
#include <time.h>

#include <cmath>

namespace oncore_m12 {

namespace {

// Turns each checked frame in ip->serial_buf into fields of the instance and, from two messages
// together, into clock samples. handle_Ha() pairs the latest pulse with the receiver's time and
// leaves the pulse, the clock error and the UTC status behind; handle_Hn() then passes them to the
// source, so its samples rest on the Ha before it. handle_Cf() and handle_Ia() drive the state
// machine through reset and self-test, and handle_Gj() passes on leap seconds. The handlers check
// no lengths, because frame() calls them with a frame of the full catalogued length.
constexpr int NCHANNELS = 12;
// Satellite numbers index ip->persat directly, so that array needs at least 33 entries; entry 0
// belongs to no satellite.
constexpr int MAX_SVID = 32;
constexpr int UTC_VALID = 0x40;         // utc_status: the UTC offset is known
constexpr int LATE_FRACTION_NS = 900000000;  // above this the message names the next second
constexpr double DISPERSION_UNIT = 2e-9;   // Hn bytes 12-13
constexpr int HEALTH_UNKNOWN = 2;

unsigned u8(const unsigned char *b, int at) { return b[at]; }
unsigned u16(const unsigned char *b, int at) { return get_be16(b + at); }
// The cast to 16 bits brings back the sign: bytes FF 38 read as 65336 and come out as -200.
int s16(const unsigned char *b, int at) { return static_cast<int16_t>(u16(b, at)); }
uint32_t u32(const unsigned char *b, int at) { return get_be32(b + at); }
int s32(const unsigned char *b, int at) { return static_cast<int32_t>(u32(b, at)); }

bool valid_svid(unsigned sv) { return sv >= 1 && sv <= MAX_SVID; }

bool synchronised(const struct instance *ip) { return ip->state == ST_SYNC_WAIT || ip->state == ST_SYNC; }

// The latest pulse of the receiver's 1 PPS output into ip->ts; its text.
void pick_pulse(struct instance *ip, char *text)
{
    struct ts pulse;
    if (PpsPickup(&ip->pps, &pulse, 1) == 1) {
        ip->ts = pulse;
        TsFormat(&ip->ts, text);
    } else {
        // TS_INVALID has to be set after the clearing; it is the mark by which handle_Hn()
        // withholds the sample.
        memset(&ip->ts, 0, sizeof ip->ts);
        ip->ts.fmt = TS_INVALID;
        strcpy(text, "no_pps_pulse");
    }
}

void decode_channels(struct instance *ip, const unsigned char *b)
{
    // Cleared first, so that a satellite which has lost its channel does not keep the values of an
    // earlier Ha.
    for (struct persat &p : ip->persat)
        p.mode = p.signal_strength = p.iode = p.status = 0;
    for (int c = 0; c < NCHANNELS; c++) {
        // Six bytes per channel from byte 57: the twelfth starts at 57 + 66 = 123 and ends at 128,
        // just before the receiver status at 129.
        const unsigned char *ch = b + 57 + 6 * c;
        unsigned sv = ch[0];
        if (!valid_svid(sv))
            continue;
        struct persat &p = ip->persat[sv];
        p.mode = ch[1];
        p.signal_strength = ch[2];
        p.iode = ch[3];
        p.status = static_cast<int>(u16(ch, 4));
    }
}

void decode_Ha(struct instance *ip, const unsigned char *b)
{
    memset(&ip->tm, 0, sizeof ip->tm);
    ip->tm.tm_mon = static_cast<int>(u8(b, 4)) - 1;
    ip->tm.tm_mday = static_cast<int>(u8(b, 5));
    ip->tm.tm_year = static_cast<int>(u16(b, 6)) - 1900;
    ip->tm.tm_hour = static_cast<int>(u8(b, 8));
    ip->tm.tm_min = static_cast<int>(u8(b, 9));
    ip->tm.tm_sec = static_cast<int>(u8(b, 10));
    ip->fraction = static_cast<int>(u32(b, 11));
    ip->flat = s32(b, 15);
    ip->flon = s32(b, 19);
    ip->fht = s32(b, 23);
    ip->lat = s32(b, 31);
    ip->lon = s32(b, 35);
    ip->ht = s32(b, 39);
    ip->dop = static_cast<int>(u16(b, 53));
    ip->vsat = static_cast<int>(u8(b, 55));
    ip->tsat = static_cast<int>(u8(b, 56));
    decode_channels(ip, b);
    ip->rcv_status = u16(b, 129);
    ip->clock_bias = static_cast<int>(u16(b, 133));
    ip->osc_offset = static_cast<int>(u32(b, 135));
    ip->osc_temp = static_cast<int>(u16(b, 139));
    // The old status must be kept before the new one is stored; handle_Hn() compares the two to
    // skip the sample when the status has just changed.
    ip->lutc_status = ip->utc_status;
    ip->utc_status = static_cast<int>(u8(b, 141));
    ip->utc_sign = static_cast<int>(u8(b, 142));
    ip->utc_hour = static_cast<int>(u8(b, 143));
    ip->utc_min = static_cast<int>(u8(b, 144));
    memcpy(ip->serno, b + 145, 6);
    ip->serno[6] = '\0';
}

// The receiver counts an inserted leap second as 23:59:60 of the UTC day it
// ends.  A system clock that applies the leap reads 23:59:59 a second time
// then, so that is the POSIX second the message names; any other second 60
// is left to timegm.
bool inserted_second(const struct tm &tm)
{
    return tm.tm_hour == 23 && tm.tm_min == 59 && tm.tm_sec == 60;
}

// The local clock's error against the receiver: with UTC known, the pulse's
// time minus the whole second of the message; otherwise only the pulse's
// phase, folded into -0.5 ... +0.5 s.
double offset_of(struct instance *ip)
{
    TsNormalize(&ip->ts);
    uint64_t frac = ip->ts.ts.bt.frac;
    if (ip->utc_status & UTC_VALID)
        return static_cast<double>(static_cast<int64_t>(ip->ts.ts.bt.sec) - ip->t) +
               std::ldexp(static_cast<double>(frac), -64);
    // Reading the fraction as signed does the folding: 0xC000000000000000 is 0.75 s unsigned, but
    // -2^62 signed, which scales to -0.25 s.
    return std::ldexp(static_cast<double>(static_cast<int64_t>(frac)), -64);
}

void trace_Ha(const struct instance *ip, const char *pulse)
{
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &ip->tm);
    // The 16 status bits are printed as fields of 3, 2, eight times 1, 2 and 1 bits, highest
    // first: 0x8018 gives 4 0 0 0 0 0 0 0 1 1 0 0.
    u_int r = ip->rcv_status;
    Log(lm12_msg, "%s %ld %12.9f %s  %d of %d stat (%x %x %x %x %x %x %x %x %x %x %x %x)  %d %d %d %d",
        pulse, static_cast<long>(ip->t), ip->delta, when, ip->tsat, ip->vsat, (r >> 13) & 7,
        (r >> 11) & 3, (r >> 10) & 1, (r >> 9) & 1, (r >> 8) & 1, (r >> 7) & 1, (r >> 6) & 1,
        (r >> 5) & 1, (r >> 4) & 1, (r >> 3) & 1, (r >> 1) & 3, r & 1, ip->utc_status,
        ip->utc_sign, ip->utc_hour, ip->utc_min);
}

void send_Gj(struct instance *ip)
{
    const unsigned char msg[2] = {'G', 'j'};
    m12_sendmsg(ip, msg, sizeof msg);
}

} // namespace

void handle_Ha(evContext, struct instance *ip, struct oncore_msg *)
{
    const unsigned char *b = ip->serial_buf;
    char pulse[64];
    pick_pulse(ip, pulse);
    almanac_on_Ha(ip);
    decode_Ha(ip, b);

    struct tm tm = ip->tm;
    const bool inserted = inserted_second(ip->tm);
    ip->t = timegm(&tm) - (inserted ? 1 : 0);
    if (ip->fraction > LATE_FRACTION_NS)
        ip->t += 1;
    ip->delta = offset_of(ip);
    gmtime_r(&ip->t, &ip->tm);
    if (inserted && ip->fraction <= LATE_FRACTION_NS)
        ip->tm.tm_sec = 60;
    // The leap-second data once an hour, and as soon as the receiver knows
    // UTC: before that its answer to the initialisation's request is empty.
    const bool utc_learnt = (ip->utc_status & UTC_VALID) && !(ip->lutc_status & UTC_VALID);
    if ((ip->tm.tm_min == 7 && ip->tm.tm_sec == 22) || (utc_learnt && synchronised(ip)))
        send_Gj(ip);
    trace_Ha(ip, pulse);
}

void handle_Hn(evContext, struct instance *ip, struct oncore_msg *)
{
    const unsigned char *b = ip->serial_buf;
    for (int sv = 1; sv <= MAX_SVID; sv++)
        ip->persat[sv].offset = 0;
    for (int c = 0; c < NCHANNELS; c++) {
        // Five bytes per channel, the satellite number and a signed 32-bit offset; the twelfth
        // ends at 15 + 55 + 4 = 74.
        const unsigned char *ch = b + 15 + 5 * c;
        if (valid_svid(ch[0]))
            ip->persat[ch[0]].offset = s32(ch, 1);
    }
    // No sample before the receiver is configured, while it reports a
    // fault, right after its UTC status changed, or without a fresh pulse.
    if (!synchronised(ip) || b[6] != 0 || ip->utc_status != ip->lutc_status ||
        ip->ts.fmt == TS_INVALID)
        return;
    SourceParam(ip->sid, SRC_VOTES, ip->tsat);
    // The field counts units of 2 ns, so 500 gives 1e-6 s.
    SourceParam(ip->sid, SRC_DISPERSION, u16(b, 12) * DISPERSION_UNIT);
    // The flag must follow the same test as offset_of(): without UTC, ip->delta holds only a phase
    // within half a second.
    SourceDelta(ip->sid, &ip->ts, ip->delta, (ip->utc_status & UTC_VALID) ? SRC_UTC : SRC_FRACTION);
}

void handle_Bb(evContext, struct instance *ip, struct oncore_msg *)
{
    const unsigned char *b = ip->serial_buf;
    for (struct persat &p : ip->persat) {
        p.doppler = p.elevation = p.azimuth = 0;
        p.health = HEALTH_UNKNOWN;
    }
    // The count comes from the receiver, while the frame has room for 12 entries of 7 bytes; a
    // larger count would read past them.
    int n = b[4] > NCHANNELS ? NCHANNELS : b[4];
    for (int i = 0; i < n; i++) {
        const unsigned char *s = b + 5 + 7 * i;
        unsigned sv = s[0];
        // An empty entry is passed over silently, whereas a number above 32 is logged at a limited
        // rate and never used as an index.
        if (sv == 0)
            continue;
        if (sv > MAX_SVID) {
            if (LogRate(&ip->svid_rate, Lwarn))
                Log(Lwarn, "SVID %d in @@Bb\n", static_cast<int>(sv));
            continue;
        }
        struct persat &p = ip->persat[sv];
        p.doppler = s16(s, 1);
        p.elevation = s[3];
        p.azimuth = static_cast<int>(u16(s, 4));
        p.health = s[6];
    }
}

void handle_Cf(evContext ctx, struct instance *ip, struct oncore_msg *)
{
    // Only the reply to a reset that is being waited for leads on to the self-test. In any other
    // state the receiver gets a reset of its own, whose reply then arrives in ST_RESET_WAIT.
    oncore_state(ctx, ip, ip->state == ST_RESET_WAIT ? ST_TEST : ST_RESET);
}

void handle_Ia(evContext ctx, struct instance *ip, struct oncore_msg *)
{
    const unsigned char *b = ip->serial_buf;
    unsigned result = (unsigned(b[4]) << 16) | (unsigned(b[5]) << 8) | b[6];
    if (result == 0) {
        oncore_state(ctx, ip, ST_INIT);
        return;
    }
    Log(Lwarn, "Receiver failed selftest: %03x", result);
    oncore_state(ctx, ip, ST_SICK);
}

void handle_Gj(evContext, struct instance *ip, struct oncore_msg *)
{
    const unsigned char *b = ip->serial_buf;
    Log(lm12_msg, "LEAP: p %d f %d Y %04u M %u D %d i.f %u.%09u h %u m %u s %u",
        static_cast<int>(b[4]), static_cast<int>(b[5]), u16(b, 6), u8(b, 8),
        static_cast<int>(b[9]), u8(b, 10), static_cast<unsigned>(u32(b, 11)), u8(b, 15),
        u8(b, 16), u8(b, 17));
    // The present and the future GPS-UTC offset: a leap second where they
    // differ, at the end of the UTC day given.  Both 0 (GPS-UTC has not been
    // 0 since 1981) is a receiver without the UTC parameters: it tells of
    // no leap either way.
    const int present = static_cast<int8_t>(b[4]), future = static_cast<int8_t>(b[5]);
    const int leap = future - present;
    if (present == 0 && future == 0)
        return;
    struct tm day {};
    day.tm_year = static_cast<int>(u16(b, 6)) - 1900;
    day.tm_mon = static_cast<int>(u8(b, 8)) - 1;
    day.tm_mday = static_cast<int>(b[9]) + 1;
    const time_t end = timegm(&day);
    const bool dated = u8(b, 8) >= 1 && u8(b, 8) <= 12 && b[9] >= 1 && b[9] <= 31 && end != time_t(-1);
    if (ip->sid && (leap == 0 || ((leap == 1 || leap == -1) && dated)))
        SourceLeap(ip->sid, leap, leap ? end : 0);
}

// Does nothing itself, but frame() still records the message and restarts the watchdog in the sync
// states.
void handle_NOOP(evContext, struct instance *, struct oncore_msg *) {}

} // namespace oncore_m12
