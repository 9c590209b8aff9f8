// The plots of a simulated run, opened in a real browser: headless
// Chromium (unpacked from its package, run in the test's namespaces) takes
// a screenshot and dumps the document, so an SVG that does not render or
// does not parse fails here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#if HAVE_LIBPNG
#include <png.h>
#endif

#include "harness.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

const std::string HORLOSIM = HORLOSIM_PATH;
const std::string PLOT = PLOT_PATH;

struct Screenshot {
    bool ok = false;
    size_t pixels = 0, inked = 0; // all, and those clearly not white
    size_t colours = 0;           // distinct colours among the inked ones
};

#if HAVE_LIBPNG
Screenshot examine(const std::string &path)
{
    Screenshot s;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return s;
    img.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr))
        return s;
    std::set<unsigned> colours;
    for (size_t i = 0; i + 2 < px.size(); i += 3) {
        s.pixels++;
        if (px[i] < 200 || px[i + 1] < 200 || px[i + 2] < 200) {
            s.inked++;
            colours.insert(static_cast<unsigned>(px[i] >> 4 << 8 | px[i + 1] >> 4 << 4 | px[i + 2] >> 4));
        }
    }
    s.colours = colours.size();
    s.ok = true;
    return s;
}
#endif

class PlotBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        char templ[] = "/tmp/plot_browser_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        mkdir(path("home").c_str(), 0700);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Chromium with a home of the test's own; its output, or "" when it is
    // not unpacked.
    harness::ProgramResult chromium(const std::vector<std::string> &args)
    {
        const std::string prog = harness::peer_program("chromium", "usr/lib/chromium/chromium");
        std::vector<std::string> argv = {prog, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--hide-scrollbars", "--no-first-run", "--user-data-dir=" + path("home")};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run_program(argv, 60s, {"HOME=" + path("home")});
    }

    std::string dir_;
};

// Two hours of a DCF77 receiver: horlosim draws the plot itself, and
// horlo-plot draws the same run from its trace.
TEST_F(PlotBrowser, PlotsOfARunRenderInChromium)
{
    harness::write_file(path("dcf77.conf"), "dcf77 0 pps device /dev/pps0\n");
    harness::ProgramResult r = harness::run_program(
        {HORLOSIM, "-f", path("dcf77.conf"), "--pps", "/dev/pps0:dcf77,jitter=2e-5", "--offset", "2", "--freq",
         "20ppm", "--duration", "2h", "--trace", path("run.csv"), "--plot", path("sim.svg")},
        60s, {"TMPDIR=" + dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    r = harness::run_program({PLOT, "--title", "DCF77 <two hours>", "-o", path("trace.svg"), path("run.csv")});
    ASSERT_EQ(r.status, 0) << r.err;

    if (harness::peer_program("chromium", "usr/lib/chromium/chromium").empty())
        GTEST_SKIP() << "chromium not unpacked (scripts/setup-tests.sh)";
    struct Case {
        const char *file, *title;
    };
    for (const Case &c : {Case{"sim.svg", "horlosim: dcf77.conf"}, Case{"trace.svg", "DCF77 &lt;two hours&gt;"}}) {
        SCOPED_TRACE(c.file);
        const std::string url = "file://" + path(c.file);
        harness::ProgramResult dom = chromium({"--dump-dom", url});
        ASSERT_EQ(dom.status, 0) << dom.err;
        EXPECT_NE(dom.out.find(std::string("<title>") + c.title + "</title>"), std::string::npos)
            << dom.out.substr(0, 400);
        EXPECT_NE(dom.out.find("time since the start (min)"), std::string::npos);
        EXPECT_EQ(dom.out.find("parsererror"), std::string::npos) << "the SVG does not parse";

        const std::string png = path(std::string(c.file) + ".png");
        harness::ProgramResult shot = chromium({"--screenshot=" + png, "--window-size=1100,760", url});
        ASSERT_EQ(shot.status, 0) << shot.err;
        struct stat st {};
        ASSERT_EQ(stat(png.c_str(), &st), 0) << shot.err;
#if HAVE_LIBPNG
        Screenshot s = examine(png);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.pixels, 1100u * 760u);
        // Text, axes, the offset and frequency lines and the lanes: a few
        // percent of the page, in several colours.
        EXPECT_GT(s.inked, s.pixels / 50) << s.inked;
        EXPECT_GE(s.colours, 6u);
#else
        EXPECT_GT(st.st_size, 20000) << "the screenshot of a plot is no blank page";
#endif
    }
}

// The browser would show a page that fails to parse as an error text: a
// broken plot must not pass for a good one.
TEST_F(PlotBrowser, ABrokenSvgIsNoticed)
{
    if (harness::peer_program("chromium", "usr/lib/chromium/chromium").empty())
        GTEST_SKIP() << "chromium not unpacked (scripts/setup-tests.sh)";
    harness::write_file(path("broken.svg"),
                        "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><title>a & b</title></svg>\n");
    harness::ProgramResult dom = chromium({"--dump-dom", "file://" + path("broken.svg")});
    EXPECT_NE(dom.out.find("parsererror"), std::string::npos) << dom.out;
}

TEST_F(PlotBrowser, OnlyAnEarlierPlotIsReplaced)
{
    const std::string other = harness::write_file(path("notes.svg"), "my notes\n");
    harness::write_file(path("dcf77.conf"), "dcf77 0 pps device /dev/pps0\n");
    harness::ProgramResult r = harness::run_program(
        {HORLOSIM, "-f", path("dcf77.conf"), "--pps", "/dev/pps0:dcf77", "--duration", "60", "--plot", other}, 60s,
        {"TMPDIR=" + dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--plot"), std::string::npos) << r.err;
    EXPECT_EQ(harness::read_file(other), "my notes\n");
    // An earlier plot is replaced.
    const std::string plot = path("run.svg");
    for (int i = 0; i < 2; i++) {
        r = harness::run_program(
            {HORLOSIM, "-f", path("dcf77.conf"), "--pps", "/dev/pps0:dcf77", "--duration", "60", "--plot", plot}, 60s,
            {"TMPDIR=" + dir_});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_NE(harness::read_file(plot).find("</svg>"), std::string::npos);
}

} // namespace
