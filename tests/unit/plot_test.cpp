// The plots: reading traces and data records, the choice of scales and
// units, and an SVG that stays well-formed and self-contained whatever the
// names in the data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "byteorder.h"
#include "harness.h"
#include "pll.h"
#include "plot.h"

namespace {

// Keeps the content on disk under a unique name for the life of the object. The destructor unlinks
// the path, so a reader has to open it before the object goes out of scope.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &content)
    {
        // mkstemp overwrites the six X's in place, so the array must be writable and the path can
        // be copied only after the call.
        char templ[] = "/tmp/plot_test.XXXXXX";
        int fd = mkstemp(templ);
        path = templ;
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// The temporary file is gone on return, so a test can look only at run, error and warning. The
// content goes by size, not as a C string, which lets binary records with NUL bytes through.
bool read(const std::string &content, plot_run &run, std::string &error, std::string &warning)
{
    TempFile f(content);
    return plot_read(f.path, run, error, warning);
}

// A data record as the daemon sends it: the 20-byte header, then the bytes.
std::string record(const char *id, unsigned unit, uint32_t when, const void *payload, size_t len)
{
    // Zeroed first so that an id shorter than eight characters is padded with NULs in bytes 4 to
    // 11. An id of eight, such as DCF77PPS, fills the field and has no terminator.
    unsigned char h[20] = {};
    put_be32(h, 1);
    std::memcpy(h + 4, id, std::min<size_t>(strlen(id), 8));
    put_be32(h + 12, when);
    // Unit and length are 16-bit big-endian values: a payload of 300 bytes is stored as 1 and 44.
    // A payload must therefore stay below 65536 bytes for the header to match it.
    h[16] = static_cast<unsigned char>(unit >> 8);
    h[17] = static_cast<unsigned char>(unit);
    h[18] = static_cast<unsigned char>(len >> 8);
    h[19] = static_cast<unsigned char>(len);
    return std::string(reinterpret_cast<char *>(h), 20) + std::string(static_cast<const char *>(payload), len);
}

TEST(Plot, TraceColumnsAreFoundByName)
{
    plot_run run;
    std::string error, warning;
    // Columns in another order and one more, as a later simulator may write.
    ASSERT_TRUE(read("utc,elapsed,extra,freq,offset,state,source\n"
                     "2026-12-18T00:00:00Z,0,x,2e-05,1.5,<nosrc>,\n"
                     "2026-12-18T00:00:01Z,1,x,1e-05,-0.25,<utc_lock>,dcf77_0\n"
                     "garbage\n"
                     "2026-12-18T00:00:03Z,3,x,,1e-3,<utc_lock>,dcf77_0\n",
                     run, error, warning))
        << error;
    ASSERT_EQ(run.t.size(), 3u);
    // Index 2 is the fourth data line, because the garbage line leaves no sample. Its time comes
    // from the elapsed column, not from the position in the file.
    EXPECT_EQ(run.t[2], 3);
    EXPECT_EQ(run.offset[1], -0.25);
    // The column holds a plain fraction and run.freq holds parts per million, so 2e-05 becomes 20.
    // The scaling can round, hence the comparison with tolerance.
    EXPECT_DOUBLE_EQ(run.freq[0], 20);
    EXPECT_TRUE(std::isnan(run.freq[2])) << "an empty field is no number";
    EXPECT_EQ(run.states, (std::vector<std::string>{"nosrc", "utc_lock"}));
    // These are indexes into the list of source names. The first line has an empty source field
    // and gets -1; the other two share entry 0.
    EXPECT_EQ(run.source, (std::vector<int>{-1, 0, 0}));
    EXPECT_EQ(run.start_utc, 1797552000);
    EXPECT_NE(warning.find("line 4 skipped"), std::string::npos) << warning;
}

// The trace's leap column: each leap second the kernel applied is drawn as
// a marked line; a trace without one (or an earlier trace) draws none.
TEST(Plot, LeapSecondsOfTheTraceAreMarked)
{
    // The first two traces have their leap in the second sample, once as 23:59:60 and once as a
    // jump over 23:59:59. The last two must give no mark: one lacks the column, the other holds a
    // word and the value 2, neither of which is a leap of one second.
    struct Case {
        const char *trace;
        size_t leaps;
        const char *label;
    } cases[] = {
        {"utc,elapsed,offset,leap\n"
         "2016-12-31T23:59:59Z,0,1e-6,0\n2016-12-31T23:59:60Z,1,1e-6,1\n2017-01-01T00:00:00Z,2,1e-6,0\n",
         1, "leap second +1 s"},
        {"utc,elapsed,offset,leap\n2027-06-30T23:59:58Z,0,0,0\n2027-07-01T00:00:00Z,1,0,-1\n", 1,
         "leap second -1 s"},
        {"utc,elapsed,offset\n2026-12-18T00:00:00Z,0,0\n2026-12-18T00:00:01Z,1,0\n", 0, nullptr},
        {"utc,elapsed,offset,leap\n2026-12-18T00:00:00Z,0,0,x\n2026-12-18T00:00:01Z,1,0,2\n", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        plot_run run;
        std::string error, warning;
        ASSERT_TRUE(read(c.trace, run, error, warning)) << error;
        EXPECT_EQ(run.leaps.size(), c.leaps);
        const std::string svg = plot_svg(run);
        if (c.label) {
            // The brackets around the label make it match the whole text of an element, not a part
            // of a longer text.
            EXPECT_NE(svg.find(std::string(">") + c.label + "<"), std::string::npos);
            EXPECT_EQ(run.leaps[0].t, 1);
        } else {
            EXPECT_EQ(svg.find("leap second"), std::string::npos);
        }
    }
}

TEST(Plot, RecordsGiveTheLoopsViewAndTheReceivers)
{
    struct pll_state st {};
    std::string bytes;
    for (uint32_t i = 0; i < 3; i++) {
        // With i = 1, y is -2e-6 and the offset read back is +2e-6. That record is sample 2, since
        // each round adds a PLL record and a DCF77PPS record. The z of 2e-6 reads back as 2 parts
        // per million.
        st.y = -1e-6 * (i + 1); // the sample, negated
        st.z = 2e-6;
        st.st = static_cast<int32_t>(i + 1);
        bytes += record("PLL", 0, 1797552000 + i, &st, sizeof st);
        const char pulse[48] = {};
        bytes += record("DCF77PPS", 2, 1797552000 + i, pulse, sizeof pulse);
    }
    bytes += record("M12_OK", 1, 1797552005, "@@Ha", 4);
    bytes += record("RUSAGE", 0, 1797552006, "x", 1); // not plotted
    plot_run run;
    std::string error, warning;
    ASSERT_TRUE(read(bytes, run, error, warning)) << error;
    EXPECT_EQ(warning, "");
    // Three rounds of two records make six samples and M12_OK the seventh. Its time is 5 because
    // times count from the first record.
    ASSERT_EQ(run.t.size(), 7u);
    EXPECT_EQ(run.offset[2], 2e-6);
    EXPECT_DOUBLE_EQ(run.freq[0], 2);
    EXPECT_EQ(run.t[6], 5);
    EXPECT_EQ(run.states, (std::vector<std::string>{"stage 1", "stage 2", "stage 3"}));
    EXPECT_EQ(run.sources, (std::vector<std::string>{"dcf77_2", "m12_1"}));

    // A record cut short, then a header claiming more than a record holds.
    plot_run cut;
    // The RUSAGE record takes 21 of the 30 bytes, so 9 are missing from the 24 of M12_OK. The 15
    // left are less than one header.
    ASSERT_TRUE(read(bytes.substr(0, bytes.size() - 30), cut, error, warning));
    EXPECT_NE(warning.find("cut short"), std::string::npos) << warning;
    std::string bad = record("PLL", 0, 1797552000, &st, sizeof st);
    // The explicit size keeps the NULs inside the literal. The last two bytes claim a payload of
    // 65535 bytes and none follows, so only the record before it becomes a sample.
    bad += std::string("\0\0\0\1PLL\0\0\0\0\0\0\0\0\0\0\0\xff\xff", 20);
    plot_run damaged;
    // Emptied so that the text found below can only come from the damaged input.
    warning.clear();
    ASSERT_TRUE(read(bad, damaged, error, warning));
    EXPECT_EQ(damaged.t.size(), 1u);
    EXPECT_NE(warning.find("record 2: damaged header"), std::string::npos) << warning;
}

TEST(Plot, InputsThatAreNoRunAreRefused)
{
    struct Case {
        const char *what, *content, *error;
    };
    const Case cases[] = {
        {"empty", "", "empty"},
        {"a trace header without offsets", "utc,elapsed,state\n", "no elapsed or offset column"},
        {"records of no plottable kind", "\0\0\0\1RUSAGE\0\0\0\0\0\0\0\0\0\0\0\0\0", "no records of a kind"},
    };
    for (const Case &c : cases) {
        plot_run run;
        std::string error, warning;
        // strlen would stop at the leading NUL and turn the record into a second empty file, so
        // its 20 header bytes are counted by hand.
        std::string content(c.content, std::string(c.what) == "records of no plottable kind" ? 20 : strlen(c.content));
        EXPECT_FALSE(read(content, run, error, warning)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    plot_run run;
    std::string error, warning;
    // The device opens and reads as empty, so this message shows that the kind of file is checked
    // before the content.
    EXPECT_FALSE(plot_read("/dev/null", run, error, warning));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// Makes n evenly spaced samples from 0 to seconds, both ends included. The step divides by n - 1,
// so n must be at least 2. The offset is a plain function pointer, which a lambda fits only
// without captures.
plot_run ramp(double seconds, size_t n, double (*offset)(double))
{
    plot_run run;
    run.title = "test";
    for (size_t i = 0; i < n; i++) {
        const double t = seconds * static_cast<double>(i) / static_cast<double>(n - 1);
        run.add(t, offset(t), -20 + 1e-3 * std::sin(t), "utc_lock", "m12_0");
    }
    return run;
}

TEST(Plot, ScalesAndUnitsFollowTheData)
{
    struct Case {
        const char *what;
        double seconds;
        double (*offset)(double);
        const char *expect[3];
    };
    // The first offset falls from 1 s to exp(-18), about 15 ns, a span that calls for a log scale.
    // The other two swing around zero by 1 µs and 3 ms, so they need a linear scale with both
    // signs.
    const Case cases[] = {
        {"an hour settling from a second to nanoseconds", 3600,
         [](double t) { return std::exp(-t / 200); },
         {"log scale", "time since the start (min)", ">10 ns<"}},
        {"a day within a microsecond", 86400, [](double t) { return 1e-6 * std::sin(t / 1000); },
         {"range and mean", "time since the start (h)", ">-1 µs<"}},
        {"a week", 7 * 86400, [](double t) { return 3e-3 * std::cos(t / 5000); },
         {"range and mean", "time since the start (d)", ">2 ms<"}},
    };
    for (const Case &c : cases) {
        const std::string svg = plot_svg(ramp(c.seconds, 20000, c.offset));
        for (const char *e : c.expect)
            EXPECT_NE(svg.find(e), std::string::npos) << c.what << ": " << e;
    }
}

// Whatever a long run holds, the drawing has a bounded size: one column per
// pixel, not one point per sample.
TEST(Plot, AWeekDrawsInBoundedSize)
{
    // At about one sample a second the day has 86400 samples and the week 604800. Seven times the
    // data may not even double the drawing.
    const std::string day = plot_svg(ramp(86400, 86400, [](double t) { return 1e-6 * std::sin(t); }));
    const std::string week = plot_svg(ramp(7 * 86400, 7 * 86400, [](double t) { return 1e-6 * std::sin(t); }));
    EXPECT_LT(week.size(), 400000u);
    EXPECT_LT(week.size(), day.size() * 2);
}

TEST(Plot, NamesAreEscapedAndNothingIsFetched)
{
    plot_run run;
    // XML 1.0 does not allow the control character 0x01, and 0xff is not valid UTF-8. Each must
    // come out as U+FFFD, the bytes EF BF BD, or a strict parser would reject the whole drawing.
    run.title = "a <b> & \"c\" \x01\xff";
    run.add(0, 1e-3, 1, "utc_lock", "<script>alert(1)</script>");
    run.add(10, 2e-3, 1, "coast", "m12_0&");
    const std::string svg = plot_svg(run);
    EXPECT_NE(svg.find("<title>a &lt;b&gt; &amp; &quot;c&quot; \xEF\xBF\xBD\xEF\xBF\xBD</title>"), std::string::npos)
        << svg.substr(0, 600);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_NE(svg.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(svg.find("m12_0&amp;"), std::string::npos);
    // The only URL is the SVG namespace; no link, image or style sheet.
    size_t urls = 0;
    // The step past each match keeps the next search from finding the same one again.
    for (size_t p = 0; (p = svg.find("http", p)) != std::string::npos; p++)
        urls++;
    EXPECT_EQ(urls, 1u);
    for (const char *e : {"href", "<image", "@import", "url("})
        EXPECT_EQ(svg.find(e), std::string::npos) << e;
}

} // namespace
