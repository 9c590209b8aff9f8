// The simulated NTP server: its clock and leap indicator through the leap
// second at the end of 2016 (one that applies it, one that misses it), a
// deleted second, and its answer to a client's request.
#include <gtest/gtest.h>

#include <string>

#include "leapseconds.h"
#include "ntpserver.h"
#include "ntptime.h"

namespace {

constexpr time_t END_2016 = 1483228800; // the instant after 2016-12-31 23:59:60
constexpr time_t START = END_2016 - 2 * 86400;
constexpr int64_t S = NS_PER_SEC;

ntp_server_options options(const std::string &text)
{
    ntp_server_options o;
    std::string error;
    EXPECT_TRUE(parse_ntp_server(text, o, error)) << error;
    return o;
}

// True time counts on through the leap; UTC (and the server's clock) reads
// 23:59:59 twice.  One that misses the leap reads on, a second ahead, until
// it is put right; one that is late announces it and misses it.
TEST(NtpServer, ItsClockAndLeapIndicatorThroughAnInsertedSecond)
{
    leap_table_use(nullptr, 0);
    NtpServer aware(options("192.0.2.11"), 1, START);
    NtpServer unaware(options("192.0.2.12:leap=none,leapfix=600"), 1, START);
    NtpServer late(options("192.0.2.13:leap=late,leapfix=600"), 1, START);
    struct case_ {
        int64_t true_ns;          // since END_2016 in true time
        int64_t aware_ns, unaware_ns; // what each reads, since END_2016
        int aware_li;
    } cases[] = {
        {-86401 * S, -86401 * S, -86401 * S, 0},
        {-86400 * S, -86400 * S, -86400 * S, 1},          // the last day: announced
        {-S / 2, -S / 2, -S / 2, 1},                       // 23:59:59.5
        {S / 4, -S + S / 4, S / 4, 1},                     // 23:59:60.25 reads 23:59:59.25
        {S + S / 4, S / 4, S + S / 4, 0},                  // 00:00:00.25
        {601 * S, 600 * S, 600 * S, 0},                    // put right
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.true_ns);
        const int64_t t = END_2016 * S + c.true_ns;
        EXPECT_EQ(aware.clock_ns(t) - END_2016 * S, c.aware_ns);
        EXPECT_EQ(unaware.clock_ns(t) - END_2016 * S, c.unaware_ns);
        EXPECT_EQ(aware.leap_indicator(t), c.aware_li);
        EXPECT_EQ(unaware.leap_indicator(t), 0);
        EXPECT_EQ(late.clock_ns(t), unaware.clock_ns(t)) << "late: its clock misses it";
        EXPECT_EQ(late.leap_indicator(t), c.aware_li) << "late: but it announces it";
    }
}

TEST(NtpServer, ADeletedSecondIsAnnouncedWithTwoAndNeverRead)
{
    constexpr time_t END_JUNE_2027 = 1814400000; // 2027-07-01 00:00:00 UTC
    sim_leap leap{END_JUNE_2027, -1};
    leap_table_use(&leap, 1);
    NtpServer s(options("192.0.2.11:offset=0.001"), 1, END_JUNE_2027 - 86400 - 10);
    const int64_t end = END_JUNE_2027 * S;
    // True time reaches the instant that would have been 23:59:59 one
    // second before UTC's midnight: the clock reads 00:00:00 then.
    EXPECT_EQ(s.clock_ns(end - 2 * S + S / 2), end - 2 * S + S / 2 + S / 1000);
    EXPECT_EQ(s.clock_ns(end - S + S / 2), end + S / 2 + S / 1000);
    EXPECT_EQ(s.leap_indicator(end - 2 * S), 2);
    EXPECT_EQ(s.leap_indicator(end - S), 0);
    leap_table_use(nullptr, 0);
}

TEST(NtpServer, AnswersAClientRequestFromItsClock)
{
    leap_table_use(nullptr, 0);
    NtpServer s(options("192.0.2.11:delay=0.02,stratum=2,refid=192.0.2.99,offset=-0.5"), 1, START);
    std::string req(NTP_PACKET_LEN, '\0');
    req[0] = char(0xE3);  // LI 3, version 4, client
    req[2] = 6;
    put_be64(wire(req, 40), 0x0123456789abcdefULL);
    std::string reply;
    int64_t travel = 0;
    const int64_t sent = (START + 100) * S;
    ASSERT_TRUE(s.answer(req, sent, reply, travel));
    EXPECT_EQ(travel, 20000000);
    EXPECT_EQ(uint8_t(reply[0]), 0x24) << "LI 0, version 4, server";
    EXPECT_EQ(reply[1], 2);
    EXPECT_EQ(reply[2], 6);
    EXPECT_EQ(reply.substr(12, 4), std::string("\xc0\x00\x02\x63", 4));
    EXPECT_EQ(get_be64(wire(reply, 24)), 0x0123456789abcdefULL) << "originate: the request's transmit";
    EXPECT_NEAR(double(ns_of_ntp(get_be64(wire(reply, 32))) - (sent + 10000000 - S / 2)), 0, 1)
        << "received half the round trip later, by its clock";
    EXPECT_EQ(get_be64(wire(reply, 40)), get_be64(wire(reply, 32)));

    struct refused {
        const char *why;
        std::string request;
    } refusals[] = {
        {"short", req.substr(0, 47)},
        {"a server's packet", std::string(1, char(0x24)) + req.substr(1)},
        {"version 0", std::string(1, char(0x03)) + req.substr(1)},
    };
    for (const refused &r : refusals)
        EXPECT_FALSE(s.answer(r.request, sent, reply, travel)) << r.why;
    EXPECT_EQ(s.answered(), 1u);
}

TEST(NtpServer, OptionsThatWillNotDoAreRefused)
{
    const char *bad[] = {
        "",
        "2001:db8::11",             // IPv6 without brackets
        "[2001:db8::11",
        "192.0.2.1",                // the daemon's own address
        "[::1]",
        "0.0.0.0",                  // no host's
        "[::]",
        "192.0.2.11:stratum=0",
        "192.0.2.11:refid=toolong",
        "192.0.2.11:leap=sometimes",
        "192.0.2.11:back=100",      // back without lost
        "192.0.2.11:lost=200,back=100",
        "192.0.2.11:colour=blue",
        "192.0.2.11:delay=",
    };
    for (const char *text : bad) {
        ntp_server_options o;
        std::string error;
        EXPECT_FALSE(parse_ntp_server(text, o, error)) << text;
        EXPECT_NE(error.find("--ntp"), std::string::npos) << text << ": " << error;
    }
    ntp_server_options o;
    std::string error;
    ASSERT_TRUE(parse_ntp_server("[2001:db8::11]:lost=60,back=120", o, error)) << error;
    EXPECT_EQ(o.addr.family, AF_INET6);
    EXPECT_EQ(o.lost, 60);
}

} // namespace
