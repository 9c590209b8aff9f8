// The simulated M12 receiver's UTC through a leap second: the date fields
// of its Ha messages count the inserted second as 23:59:60 and its GPS-UTC
// offset steps at the leap; its Gj reply gives the leap data a real
// receiver has from the almanac's UTC page, months ahead.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "leapseconds.h"
#include "m12model.h"

namespace {

constexpr time_t LEAP_2017 = 1483228800; // 2017-01-01T00:00:00Z
constexpr time_t DAY = 86400;
constexpr size_t HA_PAYLOAD = 147, GJ_PAYLOAD = 14;

std::string command(const std::string &id, const std::string &payload = "")
{
    std::string f = "@@" + id + payload;
    char x = 0;
    for (size_t i = 2; i < f.size(); i++)
        x ^= f[i];
    return f + x + "\r\n";
}

// A receiver whose frames are collected, split by their identifier.
class Receiver {
public:
    explicit Receiver(const m12_options &o = {})
        : rx_(o, [this](const std::string &s) { out_ += s; }, [](unsigned, int64_t, double) {})
    {
    }
    void send(const std::string &f) { rx_.input(f.data(), f.size()); }
    void second(int64_t s) { rx_.second(s); }
    // The payload (`len` bytes) of the last frame with identifier `id` sent
    // since the last call; empty when there was none.
    std::string last(const std::string &id, size_t len)
    {
        size_t at = out_.rfind("@@" + id);
        std::string payload = at == std::string::npos ? "" : out_.substr(at + 4, len);
        out_.clear();
        return payload;
    }

private:
    std::string out_;
    M12Receiver rx_;
};

// A run's own leaps for the life of the object, then the history again.
struct OwnLeaps {
    OwnLeaps(const sim_leap *leaps, int n) { leap_table_use(leaps, n); }
    ~OwnLeaps() { leap_table_use(nullptr, 0); }
};

unsigned byte(const std::string &p, size_t at) { return static_cast<unsigned char>(p.at(at)); }

// "2016-12-31 23:59:60 17": the date fields of an Ha and its GPS - UTC.
std::string ha_time(const std::string &p)
{
    auto at = [](size_t n) { return n - 4; };
    char text[40];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u %u", byte(p, at(6)) << 8 | byte(p, at(7)),
             byte(p, at(4)), byte(p, at(5)), byte(p, at(8)), byte(p, at(9)), byte(p, at(10)),
             byte(p, at(143)));
    return text;
}

// "p 17 f 18 2016-12-31 23:59:60": the Gj reply.
std::string gj_text(const std::string &p)
{
    char text[48];
    snprintf(text, sizeof text, "p %d f %d %04u-%02u-%02u %02u:%02u:%02u", static_cast<signed char>(p.at(0)),
             static_cast<signed char>(p.at(1)), byte(p, 2) << 8 | byte(p, 3), byte(p, 4), byte(p, 5),
             byte(p, 11), byte(p, 12), byte(p, 13));
    return text;
}

// The Ha stream of the seconds from `from` on, as the receiver dates them.
std::vector<std::string> ha_times(time_t start, time_t from, int n)
{
    Receiver r;
    r.second(start);
    r.send(command("Ha", "\x01"));
    std::vector<std::string> got;
    for (time_t s = start + 1; s < from + n; s++) {
        r.second(s);
        std::string ha = r.last("Ha", HA_PAYLOAD);
        if (s >= from)
            got.push_back(ha_time(ha));
    }
    return got;
}

TEST(OncoreM12Model, HaCountsTheInsertedSecondAsSecond60AndStepsGpsMinusUtcAfterIt)
{
    // True time counts on through the leap: the run's 5th second from
    // 23:59:58 is the leap second.
    const std::vector<std::string> want = {
        "2016-12-31 23:59:58 17", "2016-12-31 23:59:59 17", "2016-12-31 23:59:60 17",
        "2017-01-01 00:00:00 18", "2017-01-01 00:00:01 18",
    };
    EXPECT_EQ(ha_times(LEAP_2017 - 3, LEAP_2017 - 2, 5), want);
    // A run that starts after the leap knows nothing of it.
    EXPECT_EQ(ha_times(LEAP_2017 + 9, LEAP_2017 + 10, 1), std::vector<std::string>{"2017-01-01 00:00:10 18"});
}

// A deleted second (none has happened yet; a run can give one): 23:59:59
// never reads, GPS - UTC drops by one, and Gj names the second deleted.
TEST(OncoreM12Model, ADeletedSecondIsSkippedAndGjNamesIt)
{
    constexpr time_t LEAP_2027 = 1814400000; // 2027-07-01T00:00:00Z
    const sim_leap deleted = {LEAP_2027, -1};
    const OwnLeaps own(&deleted, 1);
    const std::vector<std::string> want = {
        "2027-06-30 23:59:57 18", "2027-06-30 23:59:58 18", "2027-07-01 00:00:00 17",
        "2027-07-01 00:00:01 17",
    };
    EXPECT_EQ(ha_times(LEAP_2027 - 4, LEAP_2027 - 3, 4), want);
    Receiver r;
    r.second(LEAP_2027 - 86400);
    r.send(command("Gj"));
    EXPECT_EQ(gj_text(r.last("Gj", GJ_PAYLOAD)), "p 18 f 17 2027-06-30 23:59:59");
}

TEST(OncoreM12Model, GjGivesTheNextLeapOnceAnnouncedElseTheLatest)
{
    struct Case {
        time_t at;
        const char *want;
    } cases[] = {
        {LEAP_2017 - 20 * 60, "p 17 f 18 2016-12-31 23:59:60"},
        {LEAP_2017 - 170 * DAY, "p 17 f 18 2016-12-31 23:59:60"},
        // Seven months ahead the page still names the leap of mid-2015.
        {LEAP_2017 - 213 * DAY, "p 17 f 17 2015-06-30 23:59:60"},
        {LEAP_2017, "p 18 f 18 2016-12-31 23:59:60"},
        {1797589230, "p 18 f 18 2016-12-31 23:59:60"}, // 2026-12-18
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        Receiver r;
        r.second(c.at);
        r.send(command("Gj"));
        EXPECT_EQ(gj_text(r.last("Gj", GJ_PAYLOAD)), c.want);
    }
}

TEST(OncoreM12Model, GjDuringTheLeapSecondStillAnnouncesIt)
{
    Receiver r;
    r.second(LEAP_2017 - 2);
    r.second(LEAP_2017 - 1);
    r.second(LEAP_2017); // 23:59:60
    r.send(command("Gj"));
    EXPECT_EQ(gj_text(r.last("Gj", GJ_PAYLOAD)), "p 17 f 18 2016-12-31 23:59:60");
    r.second(LEAP_2017 + 1); // 00:00:00
    r.send(command("Gj"));
    EXPECT_EQ(gj_text(r.last("Gj", GJ_PAYLOAD)), "p 18 f 18 2016-12-31 23:59:60");
}

TEST(OncoreM12Model, WithoutUtcGjKnowsNoLeap)
{
    m12_options o;
    o.utc_after = 5;
    Receiver r(o);
    r.second(LEAP_2017 - 600);
    r.send(command("Gj"));
    EXPECT_EQ(gj_text(r.last("Gj", GJ_PAYLOAD)), "p 0 f 0 0000-00-00 00:00:00");
}

} // namespace
