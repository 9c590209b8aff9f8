// The M12 message catalogue and its index, the module's initialisation and
// the instance record of a new receiver.
#include "oncore_m12_fixture.h"

#include <map>
#include <set>

namespace m12test {
namespace {

// Checks the M12 message tables against a second, hand-written list of lengths, and the module's
// initialisation and commands against their exact results. catalogue merges the command and the
// received lengths by identifier, and entry fetches the module's own record through oncore_lookup
// for comparison. A message added to the module or dropped from it therefore has to be changed
// here too, in the lists, the totals and, where it is acted on, the handler map. The later tests
// run command lines through the fixture and look at the text printed and the instance left behind.
struct lengths {
    // Lengths of whole frames, so 7 is a frame without payload. 0 means that the identifier is
    // missing from that table.
    int rq, rs;
};

// Every identifier of both tables with its command and received length.
const std::map<std::string, lengths> &catalogue()
{
    // Built on the first call and shared by the tests after that.
    static const std::map<std::string, lengths> m = [] {
        std::map<std::string, lengths> c;
        const std::pair<const char *, int> rq[] = {
            {"AP", 8}, {"AQ", 8}, {"Ag", 8}, {"Am", 12}, {"Ao", 8}, {"Ap", 27}, {"Aq", 8},
            {"As", 20}, {"Aw", 8}, {"Ay", 11}, {"Az", 11}, {"Bb", 8}, {"Bd", 8}, {"Be", 8},
            {"Bf", 80}, {"Bj", 8}, {"Bo", 8}, {"Bp", 8}, {"Cb", 33}, {"Cf", 7}, {"Cj", 7},
            {"Co", 29}, {"Ga", 20}, {"Gb", 17}, {"Gc", 8}, {"Gd", 8}, {"Ge", 8}, {"Gf", 9},
            {"Gj", 7}, {"Gk", 13}, {"Ha", 8}, {"Hb", 8}, {"Hn", 8}, {"Ia", 7}, {"Tr", 8},
        };
        const std::pair<const char *, int> rs[] = {
            {"AM", 11}, {"AN", 8}, {"AO", 8}, {"AP", 8}, {"AQ", 8}, {"AS", 8}, {"Aa", 10},
            {"Ab", 10}, {"Ac", 11}, {"Ad", 11}, {"Ae", 11}, {"Af", 15}, {"Ag", 8}, {"Am", 12},
            {"Ap", 25}, {"Aq", 8}, {"As", 20}, {"At", 8}, {"Au", 12}, {"Av", 8}, {"Aw", 8},
            {"Ay", 11}, {"Az", 11}, {"Bb", 92}, {"Bd", 23}, {"Bj", 8}, {"Bo", 8}, {"Cb", 33},
            {"Cc", 80}, {"Ce", 52}, {"Cf", 7}, {"Ch", 9}, {"Cj", 294}, {"Ck", 7}, {"Co", 29},
            {"Ea", 76}, {"En", 69}, {"Ep", 64}, {"Er", 128}, {"Fa", 9}, {"Ga", 20}, {"Gb", 17},
            {"Gc", 8}, {"Gd", 8}, {"Ge", 8}, {"Gf", 9}, {"Gj", 21}, {"Gk", 13}, {"Ha", 154},
            {"Hb", 54}, {"Hn", 78}, {"Hr", 170}, {"Ia", 10}, {"Sz", 8}, {"Tr", 597},
        };
        // c[id] creates an entry with both lengths 0, so an identifier found in one list keeps 0
        // for the other: Ha ends as 8 and 154, Be as 8 and 0, Hr as 0 and 170.
        for (const auto &[id, n] : rq)
            c[id].rq = n;
        for (const auto &[id, n] : rs)
            c[id].rs = n;
        return c;
    }();
    return m;
}

// Reads the first two characters of id, which must therefore be there. Case counts: "AO" and "Ao"
// are different messages. An identifier in neither table gives null.
struct oncore_msg *entry(const std::string &id)
{
    return oncore_lookup(reinterpret_cast<const unsigned char *>(id.data()));
}

using OncoreM12Catalogue = M12;

TEST_F(OncoreM12Catalogue, EveryIdentifierHasItsLengthsAndNothingElseIsIndexed)
{
    for (const auto &[id, len] : catalogue()) {
        struct oncore_msg *mp = entry(id);
        ASSERT_NE(mp, nullptr) << id;
        EXPECT_EQ(mp->rq_len, len.rq) << id;
        EXPECT_EQ(mp->rs_len, len.rs) << id;
        // A format string must be present exactly where there is a length.
        EXPECT_EQ(mp->rq_format != nullptr, len.rq != 0) << id;
        EXPECT_EQ(mp->rs_format != nullptr, len.rs != 0) << id;
    }
    // The loop above shows that nothing is missing; counting the used slots shows that nothing is
    // there in excess. The 55 received identifiers and the four that are commands only (Ao, Be,
    // Bf, Bp) make 59.
    int indexed = 0;
    for (int i = 0; i < MSG_INDEX_SIZE; i++)
        indexed += oncore_msgs[i] != nullptr;
    EXPECT_EQ(indexed, static_cast<int>(catalogue().size()));
    EXPECT_EQ(entry("Zz"), nullptr);
}

// Spells out the shapes an entry can have: Ha with a short command and a long answer, Be and Bp
// without a received form, Cf as a bare frame of 7 bytes both ways.
TEST_F(OncoreM12Catalogue, TheEdgeCasesOfTheIndex)
{
    EXPECT_EQ(entry("Ha")->rs_len, 154);
    EXPECT_EQ(entry("Ha")->rq_len, 8);
    EXPECT_EQ(entry("Be")->rq_len, 8);
    EXPECT_EQ(entry("Be")->rs_len, 0);
    EXPECT_EQ(entry("Bp")->rs_len, 0);
    EXPECT_EQ(entry("Cf")->rq_len, 7);
    EXPECT_EQ(entry("Cf")->rs_len, 7);
}

TEST_F(OncoreM12Catalogue, FormatStringsSpellTheirFrames)
{
    int n = 0;
    // Each table ends with a null pointer. n runs on across both, so an identifier found in both
    // counts twice: 90 strings for 59 identifiers.
    for (const char *const *table : {oncore_m12_request, oncore_m12_response})
        for (const char *const *p = table; *p; p++, n++) {
            std::string f = *p;
            EXPECT_EQ(f.substr(0, 2), "@@") << f;
            EXPECT_EQ(f.substr(f.size() - 3), "C\r\n") << f;
            // The first CR or LF must be the closing pair, so no format has a line end inside it.
            EXPECT_EQ(f.find_first_of("\r\n"), f.size() - 2) << f;
        }
    EXPECT_EQ(n, 35 + 55);
}

TEST_F(OncoreM12Catalogue, HandlersAreAttachedToTheReceivedMessagesActedOn)
{
    // Ch has a handler that is not null, which sets it apart from the messages without one.
    const std::map<std::string, msgin_t *> want = {
        {"Bb", handle_Bb}, {"Cb", handle_Cb}, {"Ch", handle_NOOP}, {"Ha", handle_Ha},
        {"Hn", handle_Hn}, {"Cf", handle_Cf}, {"Ia", handle_Ia},   {"Gj", handle_Gj},
    };
    for (const auto &[id, len] : catalogue()) {
        auto it = want.find(id);
        // Identifiers absent from the map must have no handler at all, so attaching a new one
        // fails here until the map names it.
        EXPECT_EQ(entry(id)->handler, it == want.end() ? nullptr : it->second) << id;
    }
}

TEST_F(OncoreM12Catalogue, ASecondInitialisationIsRefused)
{
    // The fixture's SetUp has already initialised the module in this context, so this call is the
    // second. It returns null where the first returned HORLO_MAGIC.
    testing::internal::CaptureStderr();
    EXPECT_EQ(oncore_m12_init(ctx), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": oncore_m12 module already loaded\n");
}

TEST_F(OncoreM12Catalogue, ANewInstanceIsAnUnconfiguredGpsSource)
{
    harness::MemoryStream out;
    ASSERT_EQ(command(out, "help m12 0 almanac x"), 0);
    EXPECT_EQ(out.text(), "m12 $instance almanac $filename\n");
    EXPECT_EQ(m12_instance(ctx, 0, 0), nullptr); // asking creates nothing
    // The pps command without parameters is enough to create the instance, with its defaults and
    // no port.
    ASSERT_EQ(command(out, "m12 0 pps"), 0);
    struct instance *ip = m12_instance(ctx, 0, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->state, ST_UNCONF);
    EXPECT_EQ(ip->serial_fd, -1);
    EXPECT_STREQ(ip->sid->name, "m12_0");
    // Four bytes are compared, so the zero after "GPS" is part of the reference identifier.
    EXPECT_EQ(memcmp(ip->sid->refid, "GPS", 4), 0);
    EXPECT_EQ(ip->sid->update_rate, 1);
    EXPECT_EQ(ip->sid->los_timeout, 15);
    ASSERT_NE(ip->pps, nullptr);
    EXPECT_EQ(ip->pps->flanks, 1);
    EXPECT_STREQ(ip->almanac_file, "/var/tmp/oncore_m12_almanac.bin");
    EXPECT_EQ(ip->almanac_work.load(), ALMANAC_COLLECT);
    EXPECT_EQ(m12_instance(ctx, 1, 0), nullptr);
}

// One command line with its return value and the whole text it must print.
struct command_case {
    const char *line;
    int result;
    const char *output;
};

TEST_F(OncoreM12Catalogue, CommandForms)
{
    // The order matters, as the lines share one context. "no m12 7" prints nothing while unit 7 is
    // unknown and "XXX: no m12" once "m12 7 serial" has created it, and the almanac lines each
    // show what the one before them set. The unit may be written in hexadecimal: 0x7 gets as far
    // as the keyword, whereas 4294967296, which is 2 to the power 32, -1 and 7x are refused as
    // numbers.
    const command_case cases[] = {
        {"m12", -1, "Specify M12 unit number\n"},
        {"m12 zero serial /dev/null", -1, "M12 unit number not numeric\n"},
        {"no m12 7", 0, ""},
        {"m12 7 serial", 0, "m12 $instance serial $filename\n"},
        {"no m12 7", 0, "XXX: no m12\n"},
        {"show m12 7 serial x", 0, "m12 7 serial (none)\n"},
        {"no m12 7 serial x", 0, "XXX: NOT m12 serial\n"},
        {"m12 7 pps", 0, "m12 $instance pps {pps_param}\n"},
        {"show m12 7 almanac x", 0, "almanac cache file: /var/tmp/oncore_m12_almanac.bin\n"},
        {"m12 7 almanac /tmp/alm.bin", 0, ""},
        {"show m12 7 almanac x", 0, "almanac cache file: /tmp/alm.bin\n"},
        {"no m12 7 almanac x", 0, ""},
        {"show m12 7 almanac x", 0, "no almanac cache file\n"},
        {"m12 7 serial /nonexistent/tty", -1, "open(/nonexistent/tty): No such file or directory"},
        {"m12 7 serial /dev/null", -1, "tcgetattr(/dev/null): Inappropriate ioctl for device"},
        {"m12 0x7 bogus", -1, "Failed to find a match for \"bogus\"\n"},
        {"help m12 7", 0,
         "pps                  PPS-API configuration\n"
         "serial               Serial port\n"
         "almanac              Almanac cache file\n"},
        {"show m12 7", -1, "need more to make complete command\n"},
        {"m12 4294967296 serial x", -1, "M12 unit number not numeric\n"},
        {"m12 -1 serial x", -1, "M12 unit number not numeric\n"},
        {"m12 7x serial x", -1, "M12 unit number not numeric\n"},
    };
    for (const auto &c : cases) {
        harness::MemoryStream out;
        EXPECT_EQ(command(out, c.line), c.result) << c.line;
        EXPECT_EQ(out.text(), c.output) << c.line;
    }
    struct instance *ip = m12_instance(ctx, 7, 0);
    ASSERT_NE(ip, nullptr);
    // Both attempts to open a port failed, one at open and one at tcgetattr, and must leave the
    // instance as if they had not been made.
    EXPECT_EQ(ip->state, ST_UNCONF);
    EXPECT_EQ(ip->serial_fd, -1);
}

} // namespace
} // namespace m12test
