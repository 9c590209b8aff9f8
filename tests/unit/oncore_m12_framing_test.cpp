// The M12 serial side: the port's set-up, the framer (split frames, two in
// one read, resynchronisation, checksum and line-end faults, the records of
// every outcome), sending, and a port that goes away.
#include "oncore_m12_fixture.h"

#include <termios.h>

#include "udpcollector.h"

namespace m12test {
namespace {

// Counts the good frames handed to a handler, in order of arrival.
std::vector<std::string> handled;

// Notes a frame as its first four bytes and the catalogued length, for example "@@Ha[154]". It can
// do so because the frame being handled stands at the start of serial_buf.
void counting_handler(evContext, struct instance *ip, struct oncore_msg *mp)
{
    handled.push_back(std::string(reinterpret_cast<const char *>(ip->serial_buf), 4) + "[" +
                      std::to_string(mp->rs_len) + "]");
}

// Swaps the handlers of Ha, Hn and Cf for counting_handler, so that a test sees which frames the
// framer passed on without the effects of handling them. Other messages keep their own handlers
// and do not show up in handled.
class OncoreM12Framing : public M12 {
protected:
    void SetUp() override
    {
        M12::SetUp();
        // The list is a global and would still hold the frames of the test before.
        handled.clear();
        for (const char *id : {"Ha", "Hn", "Cf"}) {
            struct oncore_msg *mp = oncore_lookup(reinterpret_cast<const unsigned char *>(id));
            saved_.push_back({mp, mp->handler});
            mp->handler = counting_handler;
        }
    }
    void TearDown() override
    {
        // The message entries are shared by the whole process, so the real handlers must be put
        // back for the tests that follow.
        for (auto &[mp, h] : saved_)
            mp->handler = h;
        M12::TearDown();
    }

    // Records go to a collector on loopback.
    void record_to(harness::UdpCollector &c)
    {
        harness::MemoryStream out;
        ASSERT_EQ(command(out, "record 127.0.0.1 " + std::to_string(c.port())), 0);
        // The loop returns -1 with ENOENT when it has nothing left to wait for, so whatever the
        // record command started is finished here. Clearing errno first makes sure that the ENOENT
        // is the loop's. The tests call this before they open a port.
        errno = 0;
        ASSERT_EQ(evMainLoop(ctx), -1);
        ASSERT_EQ(errno, ENOENT);
        ASSERT_EQ(out.text(), "");
    }

    // Identifier, unit and payload of the next record datagram.
    static std::string next_record(harness::UdpCollector &c, int &unit)
    {
        // A record has 20 bytes before its payload: the identifier is at bytes 4 to 11, padded
        // with zeros, and the unit at 16 and 17, high byte first. A shorter datagram gives an
        // empty string and leaves unit alone.
        std::string d = c.receive();
        if (d.size() < 20)
            return "";
        unit = (static_cast<unsigned char>(d[16]) << 8) | static_cast<unsigned char>(d[17]);
        std::string id = d.substr(4, 8);
        // Cuts the padding off, so "M12_OK" and two zero bytes become "M12_OK".
        id.resize(strnlen(id.c_str(), 8));
        return id + " " + d.substr(20);
    }

    std::vector<std::pair<struct oncore_msg *, msgin_t *>> saved_;
};

TEST_F(OncoreM12Framing, ThePortIsRawAt9600BaudWithA2SecondReadTimeout)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    struct termios t;
    ASSERT_EQ(tcgetattr(ip->serial_fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    // PARENB is in the mask but not in the expected value, so parity must be off.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CSIZE | PARENB), static_cast<tcflag_t>(CLOCAL | CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    // VTIME counts tenths of a second.
    EXPECT_EQ(t.c_cc[VTIME], 20);
    EXPECT_NE(fcntl(ip->serial_fd, F_GETFL) & O_NONBLOCK, 0);
    harness::MemoryStream out;
    EXPECT_EQ(command(out, "show m12 0 serial x"), 0);
    EXPECT_EQ(out.text(), "m12 0 serial " + pty.path() + "\n");
}

TEST_F(OncoreM12Framing, AnHaSplitOverThreeReadsIsHandledOnceWhenItsLastByteArrives)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    std::string ha = ha_frame({});
    ASSERT_EQ(ha.size(), 154u);
    // The first cut falls inside the identifier, where the length cannot be known yet. The parts
    // are 3, 100 and 51 bytes, so the index stands at 103 before the last.
    pty.send(ha.substr(0, 3));
    deliver(ip);
    pty.send(ha.substr(3, 100));
    deliver(ip);
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(ip->serial_idx, 103);
    pty.send(ha.substr(103));
    deliver(ip);
    EXPECT_EQ(handled, std::vector<std::string>{"@@Ha[154]"});
    EXPECT_EQ(ip->serial_idx, 0);
}

TEST_F(OncoreM12Framing, TwoFramesInOneReadAreHandledInOrder)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    pty.send(hn_frame() + frame("Cf"));
    // Called once and directly, since deliver would go on reading while there is input and hide a
    // second frame left in the buffer.
    serial_input(ctx, ip, ip->serial_fd, EV_READ);
    EXPECT_EQ(handled, (std::vector<std::string>{"@@Hn[78]", "@@Cf[7]"}));
}

TEST_F(OncoreM12Framing, BadFramesAreRecordedAndDroppedWholeAndTheNextIsHandled)
{
    harness::UdpCollector c;
    record_to(c);
    Pty pty;
    struct instance *ip = open_instance(pty, 3);
    // Leaves ST_LISTEN first, where a good frame would itself change the state.
    oncore_state(ctx, ip, ST_POLL_STATUS);
    std::string cf = frame("Cf");
    std::string bad_sum = cf;
    // The right checksum of Cf is 43 xor 66 = 25 in hexadecimal. Here 24 arrives, and the trace
    // shows it with what remains after it is folded in, 25 xor 24 = 01; a good frame leaves 0.
    bad_sum[4] ^= 0x01;
    std::string no_cr = cf, no_lf = cf;
    no_cr[5] = 'x';
    no_lf[6] = 'x';
    struct frame_case {
        std::string bytes, ident, trace;
    };
    const frame_case cases[] = {
        {bad_sum, "M12_XOR", "wrong XOR at end of @@Cf (24/01)\n"},
        {no_cr, "M12_CR", "no CR at end of @@Cf (78)\n"},
        {no_lf, "M12_LF", "no LF at end of @@Cf (78)\n"},
    };
    for (const auto &k : cases) {
        handled.clear();
        capture_logs({lm12_serial});
        // The good Cf follows at once, so it survives only if exactly the 7 bytes of the bad frame
        // are dropped.
        pty.send(k.bytes + cf);
        deliver(ip);
        std::string logs = captured_logs();
        EXPECT_EQ(logs, k.trace + "Rcv: @@Cf[7]\n") << k.ident;
        EXPECT_EQ(handled, std::vector<std::string>{"@@Cf[7]"}) << k.ident;
        int unit = -1;
        EXPECT_EQ(next_record(c, unit), k.ident + " " + k.bytes);
        EXPECT_EQ(unit, 3);
        EXPECT_EQ(next_record(c, unit), "M12_OK " + cf);
    }
}

TEST_F(OncoreM12Framing, StrayBytesDiscardUpToTheNextLineFeedLosingThatFrame)
{
    harness::UdpCollector c;
    record_to(c);
    Pty pty;
    struct instance *ip = open_instance(pty);
    oncore_state(ctx, ip, ST_POLL_STATUS);
    // The default Hn has a 0x0a inside its dispersion field, which does no harm in a good frame
    // because its end is found by length and not by line feed.
    std::string hn = hn_frame();
    capture_logs({lm12_serial});
    pty.send("xy" + frame("Cf") + hn);
    deliver(ip);
    std::string logs = captured_logs();
    // The trace shows the first four bytes in hexadecimal and the number dropped: "xy" and the 7
    // bytes of Cf, up to its line feed.
    EXPECT_EQ(logs, "78 79 40 40 skipping 9 chars\n\nRcv: @@Hn[78]\n");
    EXPECT_EQ(handled, std::vector<std::string>{"@@Hn[78]"});
    int unit = -1;
    EXPECT_EQ(next_record(c, unit), "M12_DISC xy" + frame("Cf"));
    EXPECT_EQ(next_record(c, unit), "M12_OK " + hn);
}

TEST_F(OncoreM12Framing, IdentifiersWithoutAReceivedEntryAreSkipped)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    // Be and Bp are commands only; Zz is in no table.
    pty.send(frame("Be", {1}) + frame("Zz") + frame("Bp", {1}) + frame("Cf"));
    deliver(ip);
    EXPECT_EQ(handled, std::vector<std::string>{"@@Cf[7]"});
}

TEST_F(OncoreM12Framing, SendingFramesIdentifierAndPayload)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    const unsigned char cf[2] = {'C', 'f'};
    capture_logs();
    // The length counts identifier and payload only; "@@", checksum, CR and LF are added on
    // sending, so 2 becomes 7 bytes on the line.
    m12_sendmsg(ip, cf, 2);
    EXPECT_EQ(captured_logs(), "Xmt: @@Cf[7]\n");
    EXPECT_EQ(pty.received(), std::string("\x40\x40\x43\x66\x25\x0d\x0a", 7));
    const unsigned char ha[3] = {'H', 'a', 1};
    m12_sendmsg(ip, ha, 3);
    EXPECT_EQ(pty.received(), frame("Ha", {1}));
}

TEST_F(OncoreM12Framing, InListenTheFirstGoodMessageOfAnyKindMeansContact)
{
    Pty pty;
    struct instance *ip = open_instance(pty);
    EXPECT_EQ(ip->state, ST_LISTEN);
    // Ch has a handler that does nothing of note here and is not one of those replaced, so the
    // change of state does not hang on Ha, Hn or Cf.
    pty.send(frame("Ch", {0, 0}));
    deliver(ip);
    EXPECT_EQ(ip->state, ST_POLL_STATUS);
}

TEST_F(OncoreM12Framing, AHungUpLineIsUnwatchedAndClosedWithAWarning)
{
    Pty pty;
    struct instance *ip = open_instance(pty, 2);
    // Leaves part of a frame in the buffer, so the later check of serial_idx shows that closing
    // discards it.
    pty.send(frame("Cf").substr(0, 3));
    deliver(ip);
    // Kept because the field becomes -1, and the descriptor itself is checked below.
    int fd = ip->serial_fd;
    capture_logs();
    pty.hang_up();
    deliver(ip);
    EXPECT_EQ(captured_logs(), "m12 2 serial " + pty.path() + ": end of file, port closed\n");
    EXPECT_EQ(ip->serial_fd, -1);
    EXPECT_EQ(ip->serial_idx, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Nothing is written to a closed port; the watchdog carries on.
    const unsigned char cf[2] = {'C', 'f'};
    m12_sendmsg(ip, cf, 2);
    // 30 seconds of simulated time, in which the watchdog must move the instance on without a
    // port.
    run_for(30);
    EXPECT_EQ(ip->state, ST_RESET_WAIT);
    // A new serial line reopens the dialogue.
    Pty again;
    open_instance(again, 2);
    EXPECT_EQ(ip->state, ST_LISTEN);
}

TEST_F(OncoreM12Framing, ASecondSerialLineReplacesTheFirstPort)
{
    Pty one, two;
    struct instance *ip = open_instance(one);
    int first = ip->serial_fd;
    open_instance(two);
    // The new port must be opened before the old one is closed; otherwise the system could hand
    // out the same descriptor number again and both checks would fail.
    EXPECT_NE(ip->serial_fd, first);
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    two.send(frame("Cf"));
    deliver(ip);
    EXPECT_EQ(handled, std::vector<std::string>{"@@Cf[7]"});
    // The old line is no longer read: the loop does not wake for it.
    one.send(frame("Cf"));
    run_for(1);
    EXPECT_EQ(handled.size(), 1u);
}

} // namespace
} // namespace m12test
