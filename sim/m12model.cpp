// The Oncore M12 receiver model.
#include "m12model.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "byteorder.h"
#include "leapseconds.h"
#include "modeloptions.h"

namespace {

// Lengths of the host's commands the model understands; anything else is
// skipped to the next line feed, as the host's own reader does.
struct command_length {
    const char *id;
    // Length of the whole frame, from "@@" through the checksum to CR LF. Framing takes 7 bytes,
    // so 7 means no payload, 8 one payload byte and Cb's 33 a payload of 26.
    size_t len;
};
// input() relies on these lengths to find the end of a frame, because a binary payload may itself
// hold a line feed. A command must be listed here before command() can ever see it.
constexpr command_length COMMANDS[] = {
    {"Bb", 8}, {"Bd", 8}, {"Be", 8}, {"Bj", 8}, {"Bo", 8}, {"Bp", 8}, {"Cb", 33}, {"Cf", 7},
    {"Cj", 7}, {"Ga", 20}, {"Gb", 17}, {"Gc", 8}, {"Gd", 8}, {"Ge", 8}, {"Gj", 7}, {"Ha", 8},
    {"Hn", 8}, {"Ia", 7},
};

// Receiver replies of the lengths the host's catalogue gives them.
constexpr size_t CJ_PAYLOAD = 287;
// Just large enough for send_Ha(): its last field, six bytes at frame offset 145, fills payload
// bytes 141 to 146.
constexpr size_t HA_PAYLOAD = 147;
constexpr size_t HN_PAYLOAD = 71;
constexpr size_t BB_PAYLOAD = 85;
constexpr size_t GJ_PAYLOAD = 14;
constexpr size_t CB_PAYLOAD = 26;
constexpr int ALMANAC_PAGES = 34;
constexpr unsigned SELFTEST_FAULT = 0x0a5;
constexpr int TRACKED = 8;
// Amsterdam, in milliarcseconds and centimetres.
constexpr int32_t LAT = 188532000, LON = 17604000, HEIGHT = 1500;
// The almanac's UTC page tells of a leap second this long before it.
constexpr time_t ANNOUNCED = 183 * 86400;
// GPS time began at TAI - 19 s and has no leap seconds.
constexpr int GPS_MINUS_TAI = -19;

// Returns 0 for an unknown id, which input() treats like bytes that start no frame. Reads two
// characters of id, so the caller must have them.
size_t command_len(const char *id)
{
    for (const auto &c : COMMANDS)
        if (c.id[0] == id[0] && c.id[1] == id[1])
            return c.len;
    return 0;
}

// Big-endian fields at an offset of a reply; at() checks the field's last
// byte, so a field past the end throws rather than writes beyond it.
void put16(std::vector<uint8_t> &b, size_t at, unsigned v)
{
    put_be16(&b.at(at + 1) - 1, static_cast<uint16_t>(v));
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { put_be32(&b.at(at + 3) - 3, v); }

// XOR of the bytes in [from, to). Taken over a range that includes its own checksum, the result is
// 0 for an intact frame; input() tests for that.
uint8_t xor_of(const std::string &s, size_t from, size_t to)
{
    uint8_t x = 0;
    for (size_t i = from; i < to; i++)
        x ^= static_cast<uint8_t>(s[i]);
    return x;
}

// With the history's 27 leaps, a UTC second from 2017-01-01 on gives 10 + 27 - 19 = 18.
int gps_minus_utc(time_t utc) { return leap_tai_minus_utc(utc) + GPS_MINUS_TAI; }

// The latest leap instant at or before `utc`, or -1.
time_t leap_before(time_t utc)
{
    time_t last = -1;
    // leap_next() looks strictly after its argument, so feeding each result back steps through the
    // table once and ends at -1.
    for (time_t at = leap_next(0); at != -1 && at <= utc; at = leap_next(at))
        last = at;
    return last;
}

} // namespace

const char *const M12_OPTIONS_HELP =
    "  pps=PATH        m12sim: PPS simulation file (or FIFO) for \"m12 $instance pps\n"
    "                  simulate PATH\"; horlosim: the pulse input device it drives\n"
    "  jitter=S        Gaussian jitter of the 1 PPS pulse, seconds (default 0)\n"
    "  sawtooth=1      pulse quantisation error, reported negated in Hn\n"
    "  seed=N          seed of the jitter (default 1)\n"
    "  badsum=N        the Hn of the N-th streamed second has a wrong checksum\n"
    "  garbage=N       stray bytes before the Hn of the N-th streamed second\n"
    "  silence=D       fall silent for D seconds ...\n"
    "  silence-at=N    ... at the N-th streamed second (default 10)\n"
    "  hangup=N        hang up the line at the N-th streamed second\n"
    "  selftest=fail   the self-test reports a fault\n"
    "  almanac=full    send 34 almanac pages (from page 5/1) ...\n"
    "  almanac=empty   ... or the page 0/0 (no almanac) ...\n"
    "  almanac-at=N    ... at the N-th streamed second (default 3)\n"
    "  utc-after=N     UTC (and the leap-second data) unknown for the first N\n"
    "                  streamed seconds\n"
    "  duration=S      m12sim: exit after S seconds (default: until signalled)\n";

// Items are applied as they are read: on false, o already holds the values before the bad item. A
// key given twice keeps the later value.
bool parse_m12_options(const std::vector<std::string> &items, m12_options &o, std::string &error)
{
    constexpr long MAX_SECONDS = 366L * 86400;
    for (const auto &item : items) {
        // Splits at the first '=', so a path may contain more of them. Without any '=' the value
        // is empty, and the item is reported as bad before its key is even looked up.
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
        double d = 0;
        long n = 0;
        bool ok = !v.empty();
        if (!ok) {
        } else if (key == "pps") {
            o.pps = v;
        } else if (key == "jitter") {
            ok = option_number(v, 0, 0.05, o.jitter);
        } else if (key == "sawtooth") {
            ok = option_whole(v, 0, 1, n);
            o.sawtooth = n == 1;
        } else if (key == "seed") {
            ok = option_whole(v, 0, 4294967295.0, n);
            o.seed = static_cast<unsigned long>(n);
        } else if (key == "badsum") {
            ok = option_whole(v, 1, MAX_SECONDS, o.badsum);
        } else if (key == "garbage") {
            ok = option_whole(v, 1, MAX_SECONDS, o.garbage);
        } else if (key == "silence") {
            ok = option_whole(v, 1, MAX_SECONDS, o.silence);
        } else if (key == "silence-at") {
            ok = option_whole(v, 1, MAX_SECONDS, o.silence_at);
        } else if (key == "hangup") {
            ok = option_whole(v, 1, MAX_SECONDS, o.hangup);
        } else if (key == "selftest") {
            ok = v == "fail" || v == "pass";
            o.selftest_fail = v == "fail";
        } else if (key == "almanac") {
            ok = v == "full" || v == "empty";
            o.almanac = v == "full" ? m12_almanac_fault::full : m12_almanac_fault::empty;
        } else if (key == "almanac-at") {
            ok = option_whole(v, 1, MAX_SECONDS, o.almanac_at);
        } else if (key == "utc-after") {
            ok = option_whole(v, 0, MAX_SECONDS, o.utc_after);
        } else if (key == "duration") {
            ok = option_number(v, 0, MAX_SECONDS, d);
            o.duration = d;
        } else {
            error = "unknown receiver option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            error = "bad receiver option \"" + item + "\"";
            return false;
        }
    }
    return true;
}

// For sec >= 0 the remainder is 0 to 26, so the result runs from -13 to +13 ns. 7919 leaves 8
// modulo 27: seconds 0, 1, 2, 3, 4 give -13, -5, 3, 11, -8. It depends on sec alone, so it can be
// asked for ahead of time.
double M12Pulses::saw(int64_t sec) const
{
    if (!sawtooth_)
        return 0;
    // The receiver's 1 PPS lands on an edge of its own clock: up to 13 ns
    // off, a ramp that wraps.
    return static_cast<double>((sec * 7919) % 27 - 13) * 1e-9;
}

// Each call draws from the generator, even with zero jitter, so an extra or missing call shifts
// the jitter of every later pulse.
double M12Pulses::error(int64_t sec) { return jitter_ * rng_.gauss() + saw(sec); }

// Both callbacks must be set: they are called without a test, and an empty std::function throws.
M12Receiver::M12Receiver(const m12_options &o, write_fn write, pulse_fn pulse)
    : o_(o), write_(std::move(write)), pulse_(std::move(pulse)), pulses_(o)
{
}

bool M12Receiver::silent() const { return silenced_ || hung_up_; }

void M12Receiver::send(const std::string &id, const std::vector<uint8_t> &payload, bool bad_sum)
{
    std::string f = "@@" + id;
    f.append(payload.begin(), payload.end());
    // The checksum covers id and payload but not the "@@". For Ia with three zero bytes it is 0x49
    // ^ 0x61 = 0x28; bad_sum turns that into 0x72, and XOR with a nonzero constant can never give
    // the right value.
    uint8_t x = xor_of(f, 2, f.size());
    f += static_cast<char>(bad_sum ? x ^ 0x5a : x);
    f += "\r\n";
    write_(f);
}

void M12Receiver::send_Ha()
{
    std::vector<uint8_t> p(HA_PAYLOAD);
    // Turns an offset in the whole frame into a payload index by taking off "@@" and the id: at(4)
    // is 0.
    auto at = [](size_t n) { return n - 4; };
    // UTC as the receiver counts it: an inserted leap second is 23:59:60.
    const leap_utc u = utc();
    struct tm tm;
    gmtime_r(&u.utc, &tm);
    p[at(4)] = static_cast<uint8_t>(tm.tm_mon + 1);
    p[at(5)] = static_cast<uint8_t>(tm.tm_mday);
    put16(p, at(6), static_cast<unsigned>(tm.tm_year + 1900));
    p[at(8)] = static_cast<uint8_t>(tm.tm_hour);
    p[at(9)] = static_cast<uint8_t>(tm.tm_min);
    // During an inserted second utc holds the second before the leap instant, so tm reads 23:59:59
    // and only this byte has to become 60.
    p[at(10)] = static_cast<uint8_t>(u.inserted ? 60 : tm.tm_sec);
    for (size_t base : {at(15), at(31)}) {
        put32(p, base, static_cast<uint32_t>(LAT));
        put32(p, base + 4, static_cast<uint32_t>(LON));
        put32(p, base + 8, static_cast<uint32_t>(HEIGHT));
    }
    put16(p, at(53), 12);
    p[at(55)] = 10;
    p[at(56)] = TRACKED;
    // Twelve channels of 6 bytes; those past TRACKED stay zero. The number 3c + 2 (2, 5, ... 23)
    // appears in Hn and Bb too and has to agree among the three.
    for (int c = 0; c < 12; c++) {
        size_t ch = at(57) + 6 * static_cast<size_t>(c);
        p[ch] = static_cast<uint8_t>(c < TRACKED ? 3 * c + 2 : 0);
        p[ch + 1] = c < TRACKED ? 8 : 0;
        p[ch + 2] = c < TRACKED ? static_cast<uint8_t>(40 + c) : 0;
    }
    put16(p, at(129), 0x8000 | 0x0010);
    // Only this bit shows whether UTC is known; the offset in the next field is filled in either
    // way.
    p[at(141)] = utc_known() ? 0x40 : 0;
    p[at(143)] = static_cast<uint8_t>(gps_minus_utc(u.utc)); // whole seconds
    memcpy(&p[at(145)], "M12SIM", 6);
    // The pulse goes out before its Ha, and for a polled Ha as well, so there is one pulse per Ha.
    // A poll within a streamed second repeats that second's number and error.
    pulse_(seq_, now_, pulse_error_);
    send("Ha", p);
}

// The correction is for the pulse of now_ + 1, not the one just marked: at now_ = 0, saw(1) is -5
// ns and is sent as +5. Looking ahead draws no random number, so the jitter is undisturbed.
void M12Receiver::send_Hn(bool bad_sum)
{
    std::vector<uint8_t> p(HN_PAYLOAD);
    auto at = [](size_t n) { return n - 4; };
    p[at(4)] = 1;
    p[at(5)] = 1;
    // The correction of the next pulse, in ns, negated.
    p[at(10)] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(-pulses_.saw(now_ + 1) * 1e9)));
    put16(p, at(12), 5);
    for (int c = 0; c < TRACKED; c++) {
        size_t ch = at(15) + 5 * static_cast<size_t>(c);
        p[ch] = static_cast<uint8_t>(3 * c + 2);
        put32(p, ch + 1, static_cast<uint32_t>(c - 4));
    }
    send("Hn", p, bad_sum);
}

void M12Receiver::send_Bb()
{
    std::vector<uint8_t> p(BB_PAYLOAD);
    p[0] = TRACKED;
    for (int c = 0; c < TRACKED; c++) {
        // After the count byte come entries of 7 bytes; eight of them fill bytes 1 to 56 and the
        // rest stays zero.
        size_t s = 1 + 7 * static_cast<size_t>(c);
        p[s] = static_cast<uint8_t>(3 * c + 2);
        // Runs from -1000 to 750; the cast sends negatives in two's complement, -1000 as 0xFC18.
        put16(p, s + 1, static_cast<unsigned>(static_cast<uint16_t>(-1000 + 250 * c)));
        p[s + 3] = static_cast<uint8_t>(10 + 9 * c);
        put16(p, s + 4, static_cast<unsigned>(40 * c));
    }
    send("Bb", p);
}

void M12Receiver::send_Gj()
{
    // Without the almanac's UTC page the receiver knows nothing of leaps.
    std::vector<uint8_t> p(GJ_PAYLOAD);
    // The request is still answered, with all 14 bytes zero.
    if (!utc_known()) {
        send("Gj", p);
        return;
    }
    // The page names the next leap once it is announced, and the latest
    // one, with both offsets equal, until then.
    const time_t now = utc().utc;
    time_t leap = leap_next(now);
    // During an inserted second utc() still reads the second before the leap, so the leap stays
    // announced until 00:00:00.
    int sign = leap != -1 && leap - now <= ANNOUNCED ? leap_sign(leap) : 0;
    if (sign == 0)
        leap = leap_before(now);
    const int present = gps_minus_utc(now);
    p[0] = static_cast<uint8_t>(present);
    // At an offset of 18, an announced insertion gives 18 and 19, a deletion 18 and 17.
    p[1] = static_cast<uint8_t>(present + sign);
    if (leap != -1) {
        // The date of the UTC day the leap ends, and the second it is: an
        // inserted 23:59:60, a deleted 23:59:59.
        const time_t day = leap - 1;
        struct tm tm;
        gmtime_r(&day, &tm);
        put16(p, 2, static_cast<unsigned>(tm.tm_year + 1900));
        p[4] = static_cast<uint8_t>(tm.tm_mon + 1);
        p[5] = static_cast<uint8_t>(tm.tm_mday);
        p[11] = 23;
        p[12] = 59;
        // Asks the table again because sign is 0 when the leap is a past one. The leap at
        // 2017-01-01 is thus given as 2016-12-31 23:59:60.
        p[13] = leap_sign(leap) < 0 ? 59 : 60;
    }
    send("Gj", p);
}

void M12Receiver::send_almanac()
{
    auto page = [this](uint8_t a, uint8_t b) {
        std::vector<uint8_t> p(CB_PAYLOAD, static_cast<uint8_t>(a ^ b));
        p[0] = a;
        p[1] = b;
        send("Cb", p);
    };
    if (o_.almanac == m12_almanac_fault::empty) {
        page(0, 0);
        return;
    }
    // A page before the first one: a host collects from 5/1 on.
    page(4, 25);
    page(5, 1);
    // After 5/1 come 4/1 to 4/24 for i = 1 to 24, then 5/2 to 5/10 for i = 25 to 33: 34 pages in
    // all.
    for (int i = 1; i < ALMANAC_PAGES; i++)
        page(static_cast<uint8_t>(i <= 24 ? 4 : 5), static_cast<uint8_t>(i <= 24 ? i : i - 24 + 1));
}

// Takes a complete frame that input() has checked. For Ha, Hn and Bb an argument of 1 starts the
// stream with the next second; any other value stops it and sends one message at once.
void M12Receiver::command(const std::string &f)
{
    const std::string id = f.substr(2, 2);
    // In a 7-byte frame f[4] is the checksum, not an argument.
    const uint8_t arg = f.size() > 7 ? static_cast<uint8_t>(f[4]) : 0;
    if (id == "Cj") {
        std::string text = "COPYRIGHT 1991-2026 MOTOROLA INC.  SFTW P/N # M12SIM horlo receiver model";
        std::vector<uint8_t> p(CJ_PAYLOAD, ' ');
        memcpy(p.data(), text.data(), text.size());
        send("Cj", p);
    } else if (id == "Cf") {
        ha_ = hn_ = bb_ = false;
        send("Cf", {});
    } else if (id == "Ia") {
        unsigned r = o_.selftest_fail ? SELFTEST_FAULT : 0;
        send("Ia", {static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)});
    } else if (id == "Ha") {
        ha_ = arg == 1;
        // Only requests to stream count, not polls; the time kept is that of the first.
        if (ha_ && configurations_++ == 0)
            configured_at_ = now_;
        if (!ha_)
            send_Ha();
    } else if (id == "Hn") {
        hn_ = arg == 1;
        if (!hn_)
            send_Hn(false);
    } else if (id == "Bb") {
        bb_ = arg == 1;
        if (!bb_)
            send_Bb();
    } else if (id == "Gj") {
        send_Gj();
    } else if (id == "Cb") {
        uploaded_++;
    } else if (id == "Bd" || id == "Bj" || id == "Bo" || id == "Gc" || id == "Gd" || id == "Ge" ||
               id == "Ga" || id == "Gb") {
        // Acknowledged by echoing; Bd carries more than the host sent.
        std::vector<uint8_t> p(f.begin() + 4, f.end() - 3);
        // The command has one payload byte, so the reply is that byte and 15 zeros.
        if (id == "Bd")
            p.resize(16);
        send(id, p);
    }
}

void M12Receiver::input(const char *p, size_t n)
{
    // Bytes that arrive while silent are lost, not kept for later.
    if (silent())
        return;
    rx_.append(p, n);
    // Seven bytes make the shortest frame. Input may arrive in pieces; an unfinished frame waits
    // in rx_ for the next call.
    while (rx_.size() >= 7) {
        size_t len = rx_.compare(0, 2, "@@") == 0 ? command_len(rx_.c_str() + 2) : 0;
        if (len == 0) {
            size_t lf = rx_.find('\n');
            rx_.erase(0, lf == std::string::npos ? rx_.size() : lf + 1);
            bad_commands_++;
            continue;
        }
        if (rx_.size() < len)
            return;
        std::string f = rx_.substr(0, len);
        rx_.erase(0, len);
        // The range takes in the checksum byte at len - 3.
        if (xor_of(f, 2, len - 2) != 0 || f[len - 2] != '\r' || f[len - 1] != '\n') {
            bad_commands_++;
            continue;
        }
        command(f);
    }
}

// streamed_ already counts the current second, so with utc-after=3 the streamed seconds 1 to 3
// lack UTC and the fourth has it.
bool M12Receiver::utc_known() const { return o_.utc_after == 0 || streamed_ > o_.utc_after; }

leap_utc M12Receiver::utc() const
{
    const time_t t = static_cast<time_t>(now_);
    // Before the first second() the start is taken as t itself, so no leap is applied.
    return leap_utc_of(start_ < 0 ? t : static_cast<time_t>(start_), t);
}

void M12Receiver::second(int64_t sec)
{
    if (start_ < 0)
        start_ = sec;
    now_ = sec;
    seq_++;
    // Drawn before the returns below, so silence or a hang-up does not shift the errors of later
    // pulses.
    pulse_error_ = pulses_.error(sec);
    if (hung_up_)
        return;
    if (silenced_) {
        // The second that began the silence counts as the first: with silence=3 it and the next
        // two stay quiet, and the third after it streams again.
        if (++silent_for_ < o_.silence)
            return;
        silenced_ = false;
    }
    // Hn and Bb stream only alongside Ha, and the fault counter stands still without it.
    if (!ha_)
        return;
    // Faults count the streamed seconds of the whole run, so each happens once.
    streamed_++;
    // streamed_ is at least 1 here, so a fault left at 0 never happens.
    if (streamed_ == o_.hangup) {
        hung_up_ = true;
        return;
    }
    if (o_.silence && streamed_ == o_.silence_at) {
        silenced_ = true;
        silent_for_ = 0;
        // Otherwise half a command from before the silence would be joined to bytes that come
        // after it.
        rx_.clear();
        return;
    }
    send_Ha();
    if (streamed_ == o_.garbage)
        write_(std::string("\x55\xaa\x01 stray", 8));
    if (hn_)
        send_Hn(streamed_ == o_.badsum);
    if (bb_)
        send_Bb();
    if (o_.almanac != m12_almanac_fault::none && streamed_ == o_.almanac_at)
        send_almanac();
}
