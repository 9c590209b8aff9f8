// The unit command of the numbered reference clocks (nmea, shm, pps) as an
// operator types it: asking never creates a unit, unit numbers out of range
// or with a sign are refused, "no <module> $unit" removes one, and the
// numbers of their settings are finite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../main/internal.h"
#include "command_words.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"

namespace {

// Types commands at the nmea, shm and pps modules and checks both the reply and the global list of
// sources, since a reply alone would not reveal a unit made by accident. Each test gets its own
// event context, with the modules started in SetUp and shut down in TearDown. Both tests run the
// same steps for each entry of one table, passing lines through cmd() and confirming the outcome
// with registered().
class RefclockUnits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::enter_namespaces(); }

    void SetUp() override
    {
        // The loop does not exist yet, so configuration and logging get an empty context; the
        // modules below get the real one.
        init_config(evContext{});
        init_log(evContext{});
        harness::fake_platform().clock_gettime_real = harness::machine_clock;
        ASSERT_EQ(evCreate(&ctx), 0);
        ASSERT_STREQ(nmea_init(ctx), HORLO_MAGIC);
        ASSERT_STREQ(shm_init(ctx), HORLO_MAGIC);
        ASSERT_STREQ(pps_init(ctx), HORLO_MAGIC);
    }

    void TearDown() override
    {
        // The subsystems are given the context to shut down with, so it can be destroyed only
        // afterwards.
        fini_subsystems(ctx);
        evDestroy(ctx);
    }

    // The loop is not run here, so the result holds just what the command wrote before it
    // returned.
    std::string cmd(const std::string &line, int *rc = nullptr)
    {
        harness::MemoryStream out;
        harness::CommandWords w(line);
        int r = ConfigCall(nullptr, ctx, out.f, nullptr, w.tok(), 0);
        if (rc)
            *rc = r;
        return out.text();
    }

    // A removed source may still be linked in the list with SRC_F_DELETED set, and counts as
    // absent.
    static bool registered(const std::string &name)
    {
        for (const struct source_link *l = sources; l; l = l->next)
            if (name == l->src->name && !(l->src->flags & SRC_F_DELETED))
                return true;
        return false;
    }

    evContext ctx;
};

struct Module {
    const char *name;    // "nmea"
    const char *create;  // a command that makes unit 3
    const char *setting; // a sub-command that takes a number
};

const Module MODULES[] = {
    {"nmea", "nmea 3 offset 0.1", "offset"},
    {"shm", "shm 3", "offset"},
    {"pps", "pps 3 votes 1", "votes"},
};

TEST_F(RefclockUnits, AskingCreatesNothingAndNoRemoves)
{
    for (const Module &m : MODULES) {
        SCOPED_TRACE(m.name);
        const std::string n = m.name, src = n + "_3";
        int rc = 0;
        cmd("help " + n + " 3");
        cmd("help " + n + " 3 " + m.setting);
        EXPECT_EQ(cmd("show " + n + " 3", &rc), n + " 3: no such instance\n");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cmd("show " + n + " 3 " + m.setting), n + " 3: no such instance\n");
        EXPECT_FALSE(registered(src)) << "asking made a unit";
        EXPECT_EQ(cmd(m.create, &rc), "");
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(registered(src));
        EXPECT_EQ(cmd("no " + n + " 3", &rc), "");
        EXPECT_FALSE(registered(src)) << "no " << n << " 3 left the source";
        EXPECT_EQ(cmd("no " + n + " 3", &rc), "") << "removing a missing unit is no error";
    }
}

TEST_F(RefclockUnits, UnitNumbersAndSettingNumbers)
{
    for (const Module &m : MODULES) {
        SCOPED_TRACE(m.name);
        const std::string n = m.name;
        // 256 is one past the range and "0x" has no digits. The last value is 2^64, which would
        // wrap to 0, a valid unit, if overflow went unnoticed.
        for (const char *bad : {"-1", "256", "x", "0x", "18446744073709551616"}) {
            int rc = 0;
            EXPECT_EQ(cmd(n + " " + bad + " " + m.setting + " 1", &rc),
                      n + " unit number: 0 to 255\n")
                << bad;
            EXPECT_EQ(rc, -1) << bad;
        }
        // 0x10 is 16, so the loop below reaches this same unit as "16".
        EXPECT_EQ(cmd(n + " 0x10 " + m.setting + " 0.5"), "");
        EXPECT_TRUE(registered(n + "_16")) << "hexadecimal";
        // 1e999 is too large for a double and would become infinity. The wording of the refusal is
        // left open; only the result and some reply are required.
        for (const char *bad : {"nan", "inf", "-inf", "1e999", "", "0.5x"}) {
            int rc = 0;
            std::string out = cmd(n + " 16 " + m.setting + " " + bad, &rc);
            EXPECT_EQ(rc, -1) << bad << ": " << out;
            EXPECT_FALSE(out.empty()) << bad;
        }
    }
}

} // namespace
