// horlod against real NTP peers from Debian packages, across a veth pair
// into a namespace of the test's own: chronyd (never touching the clock) as
// the configured server it disciplines from, ntpdig and a plain UDP client
// as the clients it serves.  horlod runs with -D: the kernel clock is never
// steered, and the offset against chronyd -- the same machine clock -- is
// tiny, so the daemon locks within a few polls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "console.h"
#include "harness.h"
#include "netpeer.h"

namespace {

// The column header of a partner listing.
const std::string PARTNER_HEADER =
    "address:port          LI V M St Po Pre L delay     D disp      I refid    "
    "reference            originate            receive              "
    "transmit             arrival                 arrival-xmt\n";

using namespace std::chrono_literals;

constexpr int UTC_LOCK = 6;
// The state while no source is left after a lock; SilentServerIsLostAndComesBack waits for it.
constexpr int COAST = 7;
// Clients see one more, 6. The expected texts "stratum 5 " and " s6 no-leap" are written out, so
// they must change along with this value.
constexpr int CHRONY_STRATUM = 5;
const std::string DIR = "/tmp/ntpv4-peers";

class Ntpv4Peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        mkdir(DIR.c_str(), 0777);
        chmod(DIR.c_str(), 0777); // chronyd drops its privileges
        net_ = std::make_unique<harness::PeerNet>();
        chrony_ = std::make_unique<harness::Chronyd>(*net_, DIR, CHRONY_STRATUM);
        // horlod's first polls should find a server that answers. A failure here skips the test
        // body, while TearDown still runs.
        ASSERT_TRUE(chrony_->serving()) << harness::read_file(DIR + "/chronyd.log");
    }
    void TearDown() override
    {
        // Users go before what they use: horlod polls chronyd, and chronyd runs in the namespace
        // of net_. Resetting an empty pointer does nothing, so a test that never started horlod
        // ends here just as well.
        horlod_.reset();
        chrony_.reset();
        net_.reset();
    }

    // chronyd again, at another stratum (0: unsynchronised).
    void restart_chrony(int stratum)
    {
        // The old chronyd must be gone first. With the assignment alone the new one would be built
        // while the old still ran with the same directory and address.
        chrony_.reset();
        chrony_ = std::make_unique<harness::Chronyd>(*net_, DIR, stratum);
        ASSERT_TRUE(chrony_->serving()) << harness::read_file(DIR + "/chronyd.log");
    }
    void start_horlod(const std::string &config)
    {
        // Call it once per test: assigning over a running horlod would start the second before the
        // first is ended.
        horlod_ = std::make_unique<harness::Console>(
            std::vector<std::string>{"-f", harness::write_file(DIR + "/horlod.conf", config)});
    }
    // Waits for a condition while keeping the daemon's output flowing.
    bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 30s)
    {
        // Needs a started horlod, since the wait drains its output. The condition is tried before
        // the deadline is looked at, so even a short limit gives it one try.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            horlod_->daemon().drain(100ms);
        }
        return true;
    }
    bool answered_at(int fd, const char *addr)
    {
        // Empty bytes mean that no answer came within 300 ms. Any answer counts, also an
        // unsynchronised one, so this tells only that horlod serves.
        return !harness::ntp_query(fd, addr, 300ms).bytes.empty();
    }

    // Members are destroyed in reverse order, which gives the same sequence as TearDown: horlod,
    // chronyd, network.
    std::unique_ptr<harness::PeerNet> net_;
    std::unique_ptr<harness::Chronyd> chrony_;
    std::unique_ptr<harness::Console> horlod_;
};

TEST_F(Ntpv4Peers, DisciplinesFromChronydAndServesClients)
{
    start_horlod("ntpv4 0 server " + std::string(harness::PEER_ADDR) + " poll 1\n");
    ASSERT_TRUE(eventually([] { return harness::status_clock_state() == UTC_LOCK; }))
        << horlod_->cmd("source x") << horlod_->daemon().err();
    std::string src = horlod_->cmd("source x");
    EXPECT_NE(src.find("Source 192.0.2.2: votes 1.000000 flags <UTC> los 0/3 update 1 SELECTED"),
              std::string::npos) << src;
    EXPECT_NE(src.find("stratum 5 "), std::string::npos) << src;
    EXPECT_NE(src.find("refid [c0 00 02 02]"), std::string::npos) << src;

    // Locked: clients get answers, from the address they asked.
    int client = net_->udp_socket();
    ASSERT_TRUE(eventually([&] { return answered_at(client, harness::OWN_ADDR); }, 5s));
    for (const char *asked : {harness::OWN_ADDR, harness::SECOND_ADDR}) {
        harness::NtpAnswer a = harness::ntp_query(client, asked);
        ASSERT_EQ(a.bytes.size(), 48u) << asked;
        EXPECT_EQ(a.from, asked);
        EXPECT_EQ(a.bytes[0], 0x24) << "leap 0, version 4, server";
        EXPECT_EQ(a.bytes[1], CHRONY_STRATUM + 1);
        EXPECT_EQ(a.bytes[12], 192) << "refid: chronyd's address";
        EXPECT_EQ(a.bytes[15], 2);
    }
    close(client);

    harness::ProgramResult dig = net_->run({"/usr/bin/ntpdig", "-t", "3", harness::OWN_ADDR});
    EXPECT_EQ(dig.status, 0) << dig.out << dig.err;
    EXPECT_NE(dig.out.find(std::string(harness::OWN_ADDR) + " s6 no-leap"), std::string::npos)
        << dig.out << dig.err;
    dig = net_->run({"/usr/bin/ntpdig", "-t", "3", harness::SECOND_ADDR});
    EXPECT_NE(dig.out.find(std::string(harness::SECOND_ADDR) + " s6 no-leap"), std::string::npos)
        << dig.out << dig.err;

    // ntpdig ran on the server's host: its requests went to the server's
    // partner, which is still configured and still polled.
    std::string show = horlod_->cmd("show ntpv4 0 0");
    EXPECT_NE(show.find("1 partners (of 10000 max)\n" + PARTNER_HEADER + "NAME 192.0.2.2\n192.0.2.2:"), std::string::npos)
        << show;
    EXPECT_NE(show.find("ANON (0)\n"), std::string::npos) << show;
    EXPECT_TRUE(eventually([&] { return horlod_->cmd("source").find("los 0/3") != std::string::npos; }, 5s));
}

TEST_F(Ntpv4Peers, RequestsWhileNotLockedCreatePartnersButGetNoAnswer)
{
    start_horlod("");
    int client = net_->udp_socket(4321);
    EXPECT_TRUE(harness::ntp_query(client, harness::OWN_ADDR, 1s).bytes.empty());
    close(client);
    std::string show = horlod_->cmd("show ntpv4 0 0");
    EXPECT_NE(show.find("1 partners (of 10000 max)\n"), std::string::npos) << show;
    EXPECT_NE(show.find("ANON (0)\n192.0.2.2:4321        00 4 3 "), std::string::npos) << show;

    harness::ProgramResult dig = net_->run({"/usr/bin/ntpdig", "-t", "1", harness::OWN_ADDR});
    EXPECT_EQ(dig.out.find(" s"), std::string::npos) << "no time from an unlocked server: " << dig.out;
    show = horlod_->cmd("show ntpv4 0 0");
    EXPECT_NE(show.find("1 partners (of 10000 max)\n"), std::string::npos) << show;
    EXPECT_EQ(show.find("192.0.2.2:4321 "), std::string::npos) << "ntpdig's request replaced it: " << show;
}

TEST_F(Ntpv4Peers, SilentServerIsLostAndComesBack)
{
    start_horlod("ntpv4 0 server " + std::string(harness::PEER_ADDR) + " poll 1\n");
    ASSERT_TRUE(eventually([] { return harness::status_clock_state() == UTC_LOCK; }))
        << horlod_->daemon().err();
    chrony_->stop();
    // Three polls unanswered: the source is lost, the clock coasts.
    ASSERT_TRUE(eventually([] { return harness::status_clock_state() == COAST; }, 20s));
    std::string src = horlod_->cmd("source");
    EXPECT_EQ(src.find("SELECTED"), std::string::npos) << src;
    chrony_->start();
    ASSERT_TRUE(eventually([] { return harness::status_clock_state() == UTC_LOCK; }, 20s))
        << horlod_->cmd("source") << harness::read_file(DIR + "/chronyd.log");
    EXPECT_NE(horlod_->cmd("source").find("SELECTED"), std::string::npos);
}

} // namespace

TEST_F(Ntpv4Peers, AnUnsynchronisedChronydIsNotFollowed)
{
    restart_chrony(0);
    int client = net_->udp_socket();
    harness::NtpAnswer a = harness::ntp_query(client, harness::PEER_ADDR);
    ASSERT_EQ(a.bytes.size(), 48u);
    ASSERT_EQ(a.bytes[0] >> 6, 3) << "chronyd says it is not synchronised";
    start_horlod("ntpv4 0 server " + std::string(harness::PEER_ADDR) + " poll 1\n");
    EXPECT_FALSE(eventually([] { return harness::status_clock_state() == UTC_LOCK; }, 6s))
        << horlod_->cmd("source x");
    std::string src = horlod_->cmd("source");
    EXPECT_NE(src.find("Source 192.0.2.2: votes 1.000000 flags <invalid>"), std::string::npos) << src;
    EXPECT_TRUE(harness::ntp_query(client, harness::OWN_ADDR, 500ms).bytes.empty())
        << "no time served from it";
    close(client);
}

TEST_F(Ntpv4Peers, FollowingChronydAtStratum15WeServeStratum16Unsynchronised)
{
    restart_chrony(15);
    start_horlod("ntpv4 0 server " + std::string(harness::PEER_ADDR) + " poll 1\n");
    ASSERT_TRUE(eventually([] { return harness::status_clock_state() == UTC_LOCK; }))
        << horlod_->cmd("source x") << horlod_->daemon().err();
    int client = net_->udp_socket();
    ASSERT_TRUE(eventually([&] { return answered_at(client, harness::OWN_ADDR); }, 5s));
    harness::NtpAnswer a = harness::ntp_query(client, harness::OWN_ADDR);
    close(client);
    ASSERT_EQ(a.bytes.size(), 48u);
    EXPECT_EQ(a.bytes[0], 0xe4) << "leap 3, version 4, server";
    EXPECT_EQ(a.bytes[1], 16);
}
