// The receiver state machine: identify the receiver, poll its status,
// reset it, run its self-test, configure it, then watch the stream of
// periodic messages.  Watchdogs send it back to the reset whenever the
// receiver stops answering.
#include "oncore_m12.h"

#include "byteorder.h"

#include <err.h>
#include <time.h>

namespace oncore_m12 {

namespace {

// Drives the receiver from opened port to periodic output, with the current state in ip->state.
// oncore_state() is the one place that changes it: it restarts the watchdog, sends the command of
// the new state and, from states that only send, calls itself to go on to the state that waits.
// Received frames move the waiting states on, through frame() and the message handlers; if the
// watchdog runs out first, timer_reset() goes to ST_RESET. The commands draw on position, time and
// satellite count left by the last Ha.
const char *const STATE_NAMES[] = {
    "<unconfigured>", "<config>", "<start>", "<listen>", "<contact>",
    "<poll_status>", "<reset>", "<reset_wait>", "<test>", "<test_wait>",
    "<sick>", "<init>", "<sync_wait>", "<sync>",
};
// The names are indexed by state value, so they must stay in the order of the enum, and a new
// state needs its name here.
constexpr int NSTATES = sizeof STATE_NAMES / sizeof STATE_NAMES[0];

// The polls of <contact>: identifier and one parameter byte each.
constexpr unsigned char CONTACT_POLLS[][3] = {
    {'B', 'b', 0}, {'B', 'd', 0}, {'B', 'e', 0}, {'B', 'j', 0}, {'B', 'o', 0}, {'B', 'p', 0},
    {'G', 'c', 3}, {'G', 'd', 0}, {'G', 'e', 0}, {'H', 'a', 0}, {'H', 'n', 0},
};

// The same identifiers are polled in <contact> with parameter 0.
constexpr unsigned char INIT_OUTPUTS[][3] = {
    {'B', 'b', 1}, {'B', 'd', 1}, {'B', 'e', 1}, {'B', 'j', 1},
};
constexpr unsigned char INIT_MODES[][3] = {
    {'B', 'o', 1}, {'B', 'p', 1}, {'G', 'c', 3}, {'G', 'd', 3},
    {'G', 'e', 1}, {'H', 'a', 1}, {'H', 'n', 1},
};

// The highest of the 16 status bits; trace_Ha() shows it as a first field of 4 or more.
constexpr u_int RCV_POSITION_VALID = 0x8000;

int watchdog_seconds(enum oncore_state st)
{
    switch (st) {
    case ST_LISTEN:
    case ST_SYNC_WAIT:
    case ST_SYNC:
        return 5;
    case ST_POLL_STATUS:
    case ST_RESET_WAIT:
    case ST_TEST_WAIT:
        return 12;
    // No watchdog: these states either pass on at once or, like ST_UNCONF, may last indefinitely.
    default:
        return 0;
    }
}

void send_plain(struct instance *ip, char a, char b)
{
    const unsigned char msg[2] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
    m12_sendmsg(ip, msg, sizeof msg);
}

// N is deduced from the table, so rows can be added without changing a count.
template <size_t N>
void send_all(struct instance *ip, const unsigned char (&cmds)[N][3])
{
    for (const auto &c : cmds)
        m12_sendmsg(ip, c, sizeof c);
}

// Ga: the position the receiver last reported, handed back to it.
void send_position(struct instance *ip)
{
    // Identifier 2, three coordinates of 4 and a last byte make 15; m12_sendmsg() adds 5 for the
    // 20 of the Ga format.
    unsigned char msg[15] = {'G', 'a'};
    unsigned char *p = put_be32(msg + 2, ip->lat);
    p = put_be32(p, ip->lon);
    p = put_be32(p, ip->ht);
    *p = 0;
    m12_sendmsg(ip, msg, sizeof msg);
}

// Gb: the date and time of the latest Ha, or of the system clock.
void send_time(struct instance *ip)
{
    // A year of 0 means 1900, which is what a zeroed ip->tm holds. The system time is stored in
    // ip->tm itself, until the next Ha overwrites it.
    if (ip->tsat <= 0 || ip->tm.tm_year == 0) {
        time_t now = evUTCTime().tv_sec;
        gmtime_r(&now, &ip->tm);
    }
    int year = ip->tm.tm_year + 1900;
    // The year goes out high byte first: 2024 is 0x07E8, sent as 7 and 232.
    const unsigned char msg[12] = {
        'G', 'b',
        static_cast<unsigned char>(ip->tm.tm_mon + 1),
        static_cast<unsigned char>(ip->tm.tm_mday),
        static_cast<unsigned char>(year >> 8),
        static_cast<unsigned char>(year),
        static_cast<unsigned char>(ip->tm.tm_hour),
        static_cast<unsigned char>(ip->tm.tm_min),
        static_cast<unsigned char>(ip->tm.tm_sec),
        0, 0, 0,
    };
    m12_sendmsg(ip, msg, sizeof msg);
}

} // namespace

const char *state_str(int state)
{
    if (state < 0 || state >= NSTATES)
        LogAssert("oncore_m12_state", "state_str", 44, "Wrong oncore state %d", state);
    return STATE_NAMES[state];
}

void oncore_initialize(struct instance *ip)
{
    send_all(ip, INIT_OUTPUTS);
    send_plain(ip, 'G', 'j');
    send_all(ip, INIT_MODES);
    // These values come from a Ha received earlier; the receiver's reset does not clear them here.
    if (ip->tsat > 2 && (ip->rcv_status & RCV_POSITION_VALID))
        send_position(ip);
    send_time(ip);
}

// Starts the current state's watchdog afresh. frame() calls it for each good frame in the sync
// states, so there it fires only after 5 s without one.
void oncore_reset_timer(evContext ctx, struct instance *ip)
{
    int seconds = watchdog_seconds(ip->state);
    if (ip->reset_timer.opaque) {
        if (evClearTimer(ctx, ip->reset_timer) < 0)
            err(1, "evClearTimer(oncore_reset_timer) failed");
        // A null handle means that no timer is set; left in place, it would be cleared a second
        // time on the next call.
        ip->reset_timer.opaque = nullptr;
    }
    if (seconds == 0)
        return;
    struct timespec due = evAddTime(evNowTime(), evConsTime(seconds, 0));
    if (evSetTimer(ctx, timer_reset, ip, due, evConsTime(0, 0), &ip->reset_timer) < 0)
        err(1, "evSetTimer(oncore_reset_timer, %d) failed", seconds);
}

void timer_reset(evContext ctx, void *uap, struct timespec, struct timespec)
{
    auto *ip = static_cast<struct instance *>(uap);
    Log(lm12_debug, "oncore reset timer fired\n");
    oncore_state(ctx, ip, ST_RESET);
}

void oncore_state(evContext ctx, struct instance *ip, enum oncore_state state)
{
    // Entering the current state again sends nothing and leaves its watchdog running.
    if (state == ip->state)
        return;
    Log(lm12_msg, "M12: %s -> %s", state_str(ip->state), state_str(state));
    // Must come before the timer call, which picks its seconds by ip->state.
    ip->state = state;
    oncore_reset_timer(ctx, ip);
    switch (state) {
    case ST_CONFIG:
        // One call can run through several states: with an open port, <config> goes to <start>,
        // sends Cj and ends in <listen>.
        oncore_state(ctx, ip, ip->serial_fd >= 0 ? ST_START : ST_UNCONF);
        break;
    case ST_START:
        send_plain(ip, 'C', 'j');
        oncore_state(ctx, ip, ST_LISTEN);
        break;
    case ST_CONTACT:
        send_all(ip, CONTACT_POLLS);
        // The replies have 12 s to arrive; the watchdog's expiry then leads to the reset.
        oncore_state(ctx, ip, ST_POLL_STATUS);
        break;
    case ST_RESET:
        send_plain(ip, 'C', 'f');
        oncore_state(ctx, ip, ST_RESET_WAIT);
        break;
    case ST_TEST:
        send_plain(ip, 'I', 'a');
        oncore_state(ctx, ip, ST_TEST_WAIT);
        break;
    case ST_SICK:
        LogErr(Lerror, "XXX: state %s not yet coded\n", state_str(state));
        break;
    case ST_INIT:
        oncore_initialize(ip);
        oncore_state(ctx, ip, ST_SYNC_WAIT);
        break;
    // Resting states: nothing is sent, and a frame, a timer or a new port moves them on.
    case ST_UNCONF:
    case ST_LISTEN:
    case ST_POLL_STATUS:
    case ST_RESET_WAIT:
    case ST_TEST_WAIT:
    case ST_SYNC_WAIT:
    case ST_SYNC:
        break;
    }
}

} // namespace oncore_m12
