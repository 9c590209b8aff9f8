// Reporting helpers: warnings, fatal messages, heap strings, hex dumps.
#include <gtest/gtest.h>

#include "../../main/internal.h"
#include "memstream.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace {

TEST(MumbleWarn, FormatsTextAndErrorAndReturnsMinusOne)
{
    struct Case {
        int error;
        const char *fmt;
        const char *want;
    };
    // The error number and the format are independent, and the four rows cover each combination. A
    // zero error leaves out the colon and the system's text, a null format leaves the message part
    // empty, and the newline stays in all four.
    const Case cases[] = {
        {0, "plain %d", "plain 7\n"},
        {ENOENT, "open(%d)", "open(7): No such file or directory\n"},
        {EPERM, nullptr, ": Operation not permitted\n"},
        {0, nullptr, "\n"},
    };
    for (const auto &c : cases) {
        harness::MemoryStream out;
        EXPECT_EQ(Warn(out.f, c.error, c.fmt, 7), -1);
        EXPECT_EQ(out.text(), c.want);
    }
}

TEST(MumbleErr, PrefixesProgramNameAndExitsOne)
{
    // The text is a regular expression matched against the standard error of the child process in
    // which Err() exits; the anchors rule out further output around the message.
    std::string want = std::string("^") + progname + ": bad 3: No such file or directory\n$";
    EXPECT_EXIT(Err(stderr, ENOENT, "bad %d", 3), testing::ExitedWithCode(1), want);
}

TEST(MumbleUpdateString, ReplacesTheHeapString)
{
    harness::MemoryStream out;
    char *s = nullptr;
    ASSERT_EQ(update_string(out.f, &s, "/dev/pps0"), 0);
    EXPECT_STREQ(s, "/dev/pps0");
    std::string longer(500, 'x');
    ASSERT_EQ(update_string(out.f, &s, longer.c_str()), 0);
    EXPECT_EQ(s, longer);
    ASSERT_EQ(update_string(out.f, &s, ""), 0);
    EXPECT_STREQ(s, "");
    // The two calls after this one pass text inside the buffer being replaced, so the new copy
    // must be complete before the old buffer is freed.
    ASSERT_EQ(update_string(out.f, &s, "abcdef"), 0);
    // A suffix of the string itself.
    ASSERT_EQ(update_string(out.f, &s, s + 2), 0);
    EXPECT_STREQ(s, "cdef");
    ASSERT_EQ(update_string(out.f, &s, s), 0);
    EXPECT_STREQ(s, "cdef");
    EXPECT_EQ(out.text(), "");
    free(s);
}

TEST(MumbleFhexdump, LowerCaseDigitsWithoutSeparators)
{
    harness::MemoryStream out;
    const unsigned char b[] = {0x01, 0xab, 0x00, 0xff};
    fhexdump(out.f, 2, b);
    fhexdump(out.f, 4, b);
    // A length of zero still ends the line.
    fhexdump(out.f, 0, b);
    EXPECT_EQ(out.text(), "01ab\n01ab00ff\n\n");
}

} // namespace
