// The M12 receiver state machine: the walk from the serial line to
// <sync_wait> with every command it sends, the watchdogs in simulated time,
// the self-test fault and the initialisation sequence.
#include "oncore_m12_fixture.h"

namespace m12test {
namespace {

using OncoreM12State = M12;

// Splits a flat byte list into the two-letter message name and its payload, so that expected
// commands can be written as sent. The list needs at least two bytes.
std::string cmd(const bytes &idp)
{
    return frame(std::string(idp.begin(), idp.begin() + 2).c_str(), bytes(idp.begin() + 2, idp.end()));
}

// The commands sent on entering <poll_status>, joined in their exact order because the tests
// compare the whole string. Each carries a 0, except Gc, which carries a 3.
std::string polls()
{
    std::string s;
    for (const char *id : {"Bb", "Bd", "Be", "Bj", "Bo", "Bp", "Gc", "Gd", "Ge", "Ha", "Hn"})
        s += frame(id, {static_cast<uint8_t>(std::string(id) == "Gc" ? 3 : 0)});
    return s;
}

// The part of the initialisation that does not depend on what the receiver reported. Ga, if sent,
// and Gb follow it, so tests use its length to cut a sent string in two.
std::string init_head()
{
    std::string s;
    for (const char *id : {"Bb", "Bd", "Be", "Bj"})
        s += frame(id, {1});
    s += frame("Gj");
    const std::pair<const char *, uint8_t> modes[] = {
        {"Bo", 1}, {"Bp", 1}, {"Gc", 3}, {"Gd", 3}, {"Ge", 1}, {"Ha", 1}, {"Hn", 1},
    };
    for (const auto &[id, v] : modes)
        s += frame(id, {v});
    return s;
}

TEST_F(OncoreM12State, TheWalkFromTheSerialLineToSyncWait)
{
    Pty pty;
    harness::MemoryStream out;
    // The pps line alone leaves the state as it was: the log captured from here on still begins at
    // <unconfigured>.
    ASSERT_EQ(command(out, "m12 0 pps"), 0);
    capture_logs({lm12_msg});
    ASSERT_EQ(command(out, "m12 0 serial " + pty.path()), 0);
    struct instance *ip = m12_instance(ctx, 0, 0);
    EXPECT_EQ(pty.received(), frame("Cj"));
    // This answer takes the machine through <contact> to <poll_status> in one delivery, which is
    // why the polls can be read at once.
    pty.send(sized_frame("Cj"));
    deliver(ip);
    EXPECT_EQ(pty.received(), polls());
    EXPECT_EQ(ip->state, ST_POLL_STATUS);
    // Stops just short of the 12 seconds that <poll_status> lasts; the 0.2 s below cross them and
    // bring the reset command.
    run_for(11.9);
    EXPECT_EQ(ip->state, ST_POLL_STATUS);
    run_for(0.2);
    EXPECT_EQ(pty.received(), frame("Cf"));
    pty.send(frame("Cf"));
    deliver(ip);
    EXPECT_EQ(pty.received(), frame("Ia"));
    // Three zero bytes mean a passed self-test. <init> then sends its commands and goes on to
    // <sync_wait> without waiting for an answer.
    pty.send(frame("Ia", {0, 0, 0}));
    deliver(ip);
    EXPECT_EQ(ip->state, ST_SYNC_WAIT);
    EXPECT_EQ(captured_logs(),
              "M12: <unconfigured> -> <config>\n"
              "M12: <config> -> <start>\n"
              "M12: <start> -> <listen>\n"
              "M12: <listen> -> <contact>\n"
              "M12: <contact> -> <poll_status>\n"
              "M12: <poll_status> -> <reset>\n"
              "M12: <reset> -> <reset_wait>\n"
              "M12: <reset_wait> -> <test>\n"
              "M12: <test> -> <test_wait>\n"
              "M12: <test_wait> -> <init>\n"
              "M12: <init> -> <sync_wait>\n");
}

TEST_F(OncoreM12State, WithoutAReceiverItResetsEveryTwelveSeconds)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    // The watchdog of <listen> runs for 5 s: nothing has happened at 4.9 s, the reset is out at
    // 5.1 s.
    run_for(4.9);
    EXPECT_EQ(ip->state, ST_LISTEN);
    run_for(0.2);
    EXPECT_EQ(ip->state, ST_RESET_WAIT);
    EXPECT_EQ(pty.received(), frame("Cf"));
    for (int i = 0; i < 3; i++) {
        // The reset went out at 5.0 s and the clock stands at 5.1 s. Each round adds 12.0 s, so it
        // looks at 16.9 s and 17.1 s, on either side of the next watchdog at 17.0 s.
        run_for(11.8);
        EXPECT_EQ(pty.received(), "");
        run_for(0.2);
        EXPECT_EQ(pty.received(), frame("Cf"));
        EXPECT_EQ(ip->state, ST_RESET_WAIT);
    }
}

TEST_F(OncoreM12State, InSyncWaitMessagesKeepTheWatchdogOffAndSilenceOrBadFramesFireIt)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    pulses(ip, std::vector<std::string>(40, "0 .000000000 0 0 .000000000 0"));
    walk_to_sync(ip, pty);
    // Twenty seconds are four times the 5 s watchdog, so only the restart by each good message
    // keeps the state.
    for (int i = 0; i < 20; i++) {
        run_for(1);
        pty.send(hn_frame());
        deliver(ip);
    }
    EXPECT_EQ(ip->state, ST_SYNC_WAIT);
    std::string bad = hn_frame();
    // One flipped bit makes the frame invalid. Such frames must not count as a sign of life.
    bad[10] ^= 1;
    for (int i = 0; i < 4; i++) {
        run_for(1);
        pty.send(bad);
        deliver(ip);
    }
    EXPECT_EQ(ip->state, ST_SYNC_WAIT);
    // 4 s of bad frames and 1.1 s of silence make 5.1 s since the last good message, just past the
    // watchdog.
    run_for(1.1);
    EXPECT_EQ(ip->state, ST_RESET_WAIT);
    EXPECT_EQ(pty.received(), frame("Cf"));
}

TEST_F(OncoreM12State, AFailedSelfTestLeavesTheReceiverSick)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    // Goes straight to the reset, sparing the wait in the earlier states; the Cf below completes
    // it and leads to the self-test.
    oncore_state(ctx, ip, ST_RESET);
    pty.send(frame("Cf"));
    deliver(ip);
    pty.received();
    capture_logs({Lwarn, Lerror});
    // The three bytes are logged as one hexadecimal number without leading zeros: 00 01 23 becomes
    // 123.
    pty.send(frame("Ia", {0x00, 0x01, 0x23}));
    deliver(ip);
    std::string logs = captured_logs();
    EXPECT_EQ(ip->state, ST_SICK);
    EXPECT_NE(logs.find("Receiver failed selftest: 123\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("XXX: state <sick> not yet coded\n: "), std::string::npos) << logs;
    // Five times the longest watchdog used here passes without a command, so <sick> has none
    // running.
    run_for(60);
    EXPECT_EQ(ip->state, ST_SICK);
    EXPECT_EQ(pty.received(), "");
    // Only an unsolicited Cf gets it out.
    pty.send(frame("Cf"));
    deliver(ip);
    EXPECT_EQ(ip->state, ST_RESET_WAIT);
}

TEST_F(OncoreM12State, ACfOutsideResetWaitStartsAReset)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    pulses(ip, {"0 .000000000 0 0 .000000000 0"});
    walk_to_sync(ip, pty);
    // The receiver reset of its own accord. The machine answers with its own Cf and waits for the
    // reply to that one.
    pty.send(frame("Cf"));
    deliver(ip);
    EXPECT_EQ(ip->state, ST_RESET_WAIT);
    EXPECT_EQ(pty.received(), frame("Cf"));
}

TEST_F(OncoreM12State, AnIaWithoutFaultInSyncWaitSendsTheInitialisationAgain)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    pulses(ip, {"0 .000000000 0 0 .000000000 0"});
    walk_to_sync(ip, pty);
    pty.send(frame("Ia", {0, 0, 0}));
    deliver(ip);
    EXPECT_EQ(ip->state, ST_SYNC_WAIT);
    // Only the fixed head is compared; what follows depends on position and time.
    EXPECT_EQ(pty.received().substr(0, init_head().size()), init_head());
}

TEST_F(OncoreM12State, TheSameStateChangesNothingNotEvenTheWatchdog)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    run_for(3);
    capture_logs({lm12_msg});
    oncore_state(ctx, ip, ST_LISTEN);
    EXPECT_EQ(captured_logs(), "");
    // The watchdog still counts from the first entry and fires at 5 s, before 3 + 2.1 = 5.1 s.
    // Restarted by the repeated state, it would run until 8 s.
    run_for(2.1);
    EXPECT_EQ(ip->state, ST_RESET_WAIT);
}

// What the receiver reported in Ha, and whether its position is then sent back to it in a Ga.
struct init_case {
    int tsat;
    unsigned rcv_status;
    bool position;
};

TEST_F(OncoreM12State, TheInitialisationSequenceByteForByte)
{
    // Three tracked satellites with status 0x8000 bring the Ga. One satellite fewer, or eight with
    // the top bit clear, leave it out.
    const init_case cases[] = {
        {3, 0x8000, true},
        {2, 0x8000, false},
        {8, 0x7fff, false},
    };
    for (const auto &c : cases) {
        Pty pty;
        struct instance *ip = open_instance(pty);
        pulses(ip, {"0 .000000000 0 0 .000000000 0"});
        ha_fields h;
        h.tsat = c.tsat;
        h.rcv_status = c.rcv_status;
        h.lat = -123456789;
        h.lon = 0x01020304;
        h.ht = 100;
        h.hour = 23, h.minute = 59, h.second = 58;
        std::string sent = walk_to_sync(ip, pty, h);
        std::string want = init_head();
        if (c.position)
            want += cmd({'G', 'a', 0xf8, 0xa4, 0x32, 0xeb, 1, 2, 3, 4, 0, 0, 0, 100, 0});
        want += cmd({'G', 'b', 12, 18, 0x07, 0xea, 23, 59, 58, 0, 0, 0});
        EXPECT_EQ(sent, want) << "tsat " << c.tsat << " status " << c.rcv_status;
        // Gives each row a new context and instance. The SetUp() after the last row leaves the
        // framework's own TearDown() something to take down.
        TearDown();
        SetUp();
    }
}

TEST_F(OncoreM12State, WithoutSatellitesTheTimeComesFromTheSystemClock)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    pulses(ip, {"0 .000000000 0 0 .000000000 0"});
    ha_fields h;
    h.tsat = 0;
    // A year that must not turn up in the Gb: with no satellite tracked, the date in Ha is
    // ignored.
    h.year = 2001;
    std::string sent = walk_to_sync(ip, pty, h);
    // FAKE_UTC is 2026-12-18T10:20:30Z.
    EXPECT_EQ(sent.substr(init_head().size()), cmd({'G', 'b', 12, 18, 0x07, 0xea, 10, 20, 30, 0, 0, 0}));
}

// A watchdog that cannot be cancelled or armed ends the daemon, err-style:
// the text and the system's reason.
TEST_F(OncoreM12State, AWatchdogThatCannotBeClearedOrSetEndsTheDaemon)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    ASSERT_EQ(ip->state, ST_LISTEN);
    // The pending watchdog gone behind the machine's back.
    evTimerID stale = ip->reset_timer;
    // Cleared through a copy of the ID, so ip->reset_timer still names a timer that no longer
    // exists. EXPECT_EXIT runs its statement in a child process, so the test itself goes on after
    // the exit.
    ASSERT_EQ(evClearTimer(ctx, stale), 0);
    EXPECT_EXIT(oncore_reset_timer(ctx, ip), testing::ExitedWithCode(1),
                "evClearTimer\\(oncore_reset_timer\\) failed: No such file or directory\n$");
    // No pending watchdog, and no event context to arm one in.
    ip->reset_timer.opaque = nullptr;
    // With opaque null the clearing is skipped and the arming fails instead; the 5 in the text is
    // the timeout of <listen>.
    EXPECT_EXIT(oncore_reset_timer(evContext{}, ip), testing::ExitedWithCode(1),
                "evSetTimer\\(oncore_reset_timer, 5\\) failed: Invalid argument\n$");
}

TEST_F(OncoreM12State, StateNames)
{
    const char *names[] = {"<unconfigured>", "<config>", "<start>", "<listen>", "<contact>",
                           "<poll_status>", "<reset>", "<reset_wait>", "<test>", "<test_wait>",
                           "<sick>", "<init>", "<sync_wait>", "<sync>"};
    // The table is indexed by the numeric state, so a state inserted in the enumeration shifts all
    // names after it.
    for (int i = 0; i < 14; i++)
        EXPECT_STREQ(state_str(i), names[i]);
    // 14 is the first value past <sync>. The pattern holds the place of the check in its source,
    // so it must follow when code above state_str() moves.
    EXPECT_DEATH(state_str(14), "oncore_m12_state:44 state_str\\(\\): Wrong oncore state 14");
}

} // namespace
} // namespace m12test
