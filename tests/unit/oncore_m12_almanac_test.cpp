// The M12 almanac cache: a full almanac saved through a freshly created
// temporary file, uploaded again after the receiver's 0/0 page, and the
// failures after which the cache keeps working.
#include "oncore_m12_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace m12test {
namespace {

// Drives the M12 almanac cache over a pseudo-terminal: Cb frames go in as the receiver's, and the
// file at CACHE, the frames sent back and ip_->almanac_work show the outcome. page and
// full_almanac build the input, and send passes it through the instance's reader in the test's own
// thread. Saving and loading run in a worker, so a test calls wait_for before it looks at the
// result, then sends an Ha, on which the instance uploads or goes back to ALMANAC_COLLECT. The
// paths under /tmp are fixed, so the fixture clears the cache and its neighbours around each test.
const std::string CACHE = "/tmp/m12-almanac.bin";

// Builds one Cb frame: two page bytes and 24 bytes of fill make the payload of 26. With "@@", the
// identifier, the checksum, CR and LF that is 33 bytes, the catalogued length of Cb.
std::string page(uint8_t a, uint8_t b, uint8_t fill)
{
    bytes p(26, fill);
    p[0] = a;
    p[1] = b;
    return frame("Cb", p);
}

// 34 pages, the first 5/1, as a receiver sends them.
std::string full_almanac(uint8_t salt = 0)
{
    // The start page must occur once. In the loop the first byte runs from 2 to 25 and then from 1
    // to 9; where it is 5 again, at i = 4 and i = 29, the second byte is i and not 1. A different
    // salt gives an almanac of the same shape with other contents.
    std::string s = page(5, 1, salt);
    for (int i = 1; i < ALMANAC_PAGES; i++)
        s += page(static_cast<uint8_t>(1 + i % 25), static_cast<uint8_t>(i), static_cast<uint8_t>(i + salt));
    return s;
}

// The temporary name a writer naming it after its process would use: an
// attacker on the machine can guess it.
std::string guessable_name() { return CACHE + "." + std::to_string(getpid()) + ".tmp"; }

// Files beside the cache whose names begin with the cache's: temporary
// files left behind, or planted.
std::vector<std::string> beside_cache()
{
    std::vector<std::string> found;
    // The closing dot keeps the cache itself out: "m12-almanac.bin.tmp" matches, "m12-almanac.bin"
    // does not.
    const std::string prefix = std::filesystem::path(CACHE).filename().string() + ".";
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(CACHE).parent_path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(e.path().string());
    return found;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class OncoreM12Almanac : public M12 {
protected:
    void SetUp() override
    {
        M12::SetUp();
        // A run that was broken off may have left files here; a stale cache could pass for one
        // saved by the test.
        unlink(CACHE.c_str());
        for (const std::string &f : beside_cache())
            unlink(f.c_str());
        pty_ = std::make_unique<Pty>();
        ip_ = open_instance(*pty_);
        // Opening the port leaves the instance in ST_LISTEN; the state is set directly instead of
        // being reached through a first message.
        oncore_state(ctx, ip_, ST_POLL_STATUS);
        pulses(ip_, std::vector<std::string>(20, "0 .000000000 0 0 .000000000 0"));
        harness::MemoryStream out;
        ASSERT_EQ(command(out, "m12 0 almanac " + CACHE), 0);
        // Drops what the set-up made the host send, so that later comparisons see only what the
        // test itself provokes.
        pty_->received();
    }
    void TearDown() override
    {
        pty_.reset();
        M12::TearDown();
        unlink(CACHE.c_str());
        for (const std::string &f : beside_cache())
            unlink(f.c_str());
    }
    // When this returns, the reader has taken all that was waiting on the line; only the worker
    // may still be busy.
    void send(const std::string &f)
    {
        pty_->send(f);
        deliver(ip_);
    }
    // Waits for the worker to hand back.
    void wait_for(enum almanac_state want)
    {
        // almanac_work is changed from the worker's thread, so it is polled every millisecond for
        // at most 20 seconds. After a timeout the assertion fails and shows the state reached, but
        // it ends only this helper, not the calling test.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ip_->almanac_work.load() != want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ip_->almanac_work.load(), want);
    }
    std::unique_ptr<Pty> pty_;
    struct instance *ip_ = nullptr;
};

TEST_F(OncoreM12Almanac, AFullAlmanacIsSavedAsExactly1122BytesThroughTheTemporaryName)
{
    capture_logs({Linfo});
    // Pages before the first 5/1 are not collected.
    send(page(3, 7, 0xee) + page(4, 2, 0xee));
    std::string alm = full_almanac();
    send(alm);
    wait_for(ALMANAC_DONE);
    // The comparison is exact: the two partial pages sent first must log nothing, and only Linfo
    // is switched on.
    EXPECT_EQ(captured_logs(), "Got full almanac\n\n");
    EXPECT_EQ(harness::read_file(CACHE), alm);
    // 34 pages of 33 bytes each.
    EXPECT_EQ(alm.size(), 1122u);
    EXPECT_TRUE(beside_cache().empty()) << "no temporary file left";
    struct stat st {};
    ASSERT_EQ(stat(CACHE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ip_->almanac, nullptr);
    // The worker's result stays at ALMANAC_DONE until an Ha comes in; handling that Ha starts
    // collection anew and sends Gj.
    send(ha_frame({}));
    EXPECT_EQ(ip_->almanac_work.load(), ALMANAC_COLLECT);
    EXPECT_EQ(pty_->received(), frame("Gj"));
    // Every further almanac rewrites the file.
    std::string again = full_almanac(0x40);
    send(again);
    wait_for(ALMANAC_DONE);
    EXPECT_EQ(harness::read_file(CACHE), again);
}

// Another user who guesses a temporary name and plants a link (or a file)
// there neither redirects the save nor stops it: the name is not guessable.
TEST_F(OncoreM12Almanac, LinksPlantedAtGuessableTemporaryNamesNeitherRedirectNorStopTheSave)
{
    const std::string victim = "/tmp/m12-victim";
    harness::write_file(victim, "precious");
    // All three names begin with the cache's name and a dot, so beside_cache counts them and
    // TearDown removes them. A save that wrote through one of the links would overwrite
    // "precious".
    const std::string planted[] = {guessable_name(), CACHE + ".tmp", CACHE + ".XXXXXX"};
    for (const std::string &p : planted)
        ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0) << p;
    testing::internal::CaptureStderr();
    std::string alm = full_almanac(3);
    send(alm);
    wait_for(ALMANAC_DONE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cannot "), std::string::npos) << err;
    EXPECT_EQ(harness::read_file(CACHE), alm);
    EXPECT_EQ(harness::read_file(victim), "precious");
    EXPECT_EQ(beside_cache().size(), std::size(planted)) << "only what was planted";
    // The victim's name lacks the cache's prefix, so TearDown would leave it behind.
    unlink(victim.c_str());
}

TEST_F(OncoreM12Almanac, AZeroPageUploadsTheCacheAs34CbOverTwoHaThenGj)
{
    std::string alm = full_almanac(9);
    harness::write_file(CACHE, alm);
    // The 0/0 page is what starts the load; the upload itself waits for the next Ha.
    send(page(0, 0, 0));
    wait_for(ALMANAC_LOADED);
    send(ha_frame({}));
    std::vector<std::string> first = split_commands(pty_->received());
    send(ha_frame({}));
    std::vector<std::string> second = split_commands(pty_->received());
    // 34 pages are split 17 and 17, and Gj follows the last page, which makes 18 frames the second
    // time.
    ASSERT_EQ(first.size(), 17u);
    ASSERT_EQ(second.size(), 18u);
    EXPECT_EQ(second.back(), frame("Gj"));
    // Without Gj the frames left are Cb only, and joined in order they must equal the file byte
    // for byte.
    second.pop_back();
    std::string uploaded;
    for (const auto &f : first)
        uploaded += f;
    for (const auto &f : second)
        uploaded += f;
    EXPECT_EQ(uploaded, alm);
    EXPECT_EQ(ip_->almanac_work.load(), ALMANAC_COLLECT);
    EXPECT_EQ(ip_->almanac, nullptr);
}

TEST_F(OncoreM12Almanac, TheCacheTurnedOffWhileTheWorkerRunsLeavesTheWorkerItsPath)
{
    std::string alm = full_almanac(2);
    harness::write_file(CACHE, alm);
    send(page(0, 0, 0));
    // At once, before the worker has opened anything: the path it was
    // started with is its own.
    harness::MemoryStream out;
    ASSERT_EQ(command(out, "no m12 0 almanac x"), 0);
    EXPECT_EQ(ip_->almanac_file, nullptr);
    wait_for(ALMANAC_LOADED);
    send(ha_frame({}));
    send(ha_frame({}));
    // 34 Cb and the closing Gj.
    EXPECT_EQ(split_commands(pty_->received()).size(), 35u);
    EXPECT_EQ(ip_->almanac_work.load(), ALMANAC_COLLECT);
}

// One way for a load to fail: make puts the cache path into the wanted condition, warning is a
// piece of text that must appear on standard error, and what labels a failed check.
struct load_failure {
    const char *what;
    std::function<void()> make;
    const char *warning;
};

TEST_F(OncoreM12Almanac, AFailedLoadReturnsToCollectingAndALaterAlmanacIsSaved)
{
    const load_failure cases[] = {
        {"missing", [] {}, "cannot open /tmp/m12-almanac.bin"},
        {"short", [] { harness::write_file(CACHE, full_almanac().substr(0, 1121)); },
         "cannot read/close /tmp/m12-almanac.bin"},
        {"fifo", [] { ASSERT_EQ(mkfifo(CACHE.c_str(), 0600), 0); },
         "cannot open /tmp/m12-almanac.bin: Invalid argument"},
        // A well-formed almanac that is not the daemon's own is not sent on.
        {"link", [] {
             harness::write_file("/tmp/planted.bin", full_almanac());
             ASSERT_EQ(symlink("/tmp/planted.bin", CACHE.c_str()), 0);
         },
         "cannot open /tmp/m12-almanac.bin: Too many levels of symbolic links"},
        {"writable by others", [] {
             harness::write_file(CACHE, full_almanac());
             // The contents are a valid almanac, so only the mode can be the reason for refusal.
             // chmod sets it exactly, whatever the umask.
             ASSERT_EQ(chmod(CACHE.c_str(), 0666), 0);
         },
         "cannot open /tmp/m12-almanac.bin: Operation not permitted"},
        {"another user's", [] {
             harness::write_file(CACHE, full_almanac());
             ASSERT_EQ(chown(CACHE.c_str(), 65534, 65534), 0);
         },
         "cannot open /tmp/m12-almanac.bin: Operation not permitted"},
        {"not pages", [] { harness::write_file(CACHE, std::string(ALMANAC_SIZE, '@')); },
         "/tmp/m12-almanac.bin: not an almanac of 34 Cb pages, not uploaded"},
        {"one checksum wrong", [] {
             std::string alm = full_almanac();
             // Byte 10 of the page with index 20 is payload byte 6, part of the fill: 20 becomes
             // 21 while the checksum stays, so the page no longer adds up.
             alm[20 * ALMANAC_PAGE_LEN + 10] ^= 1;
             harness::write_file(CACHE, alm);
         },
         "/tmp/m12-almanac.bin: not an almanac of 34 Cb pages, not uploaded"},
    };
    for (const auto &c : cases) {
        // Needed before each case: mkfifo and symlink fail on an existing name, and write_file
        // would meet the previous case's link or fifo.
        unlink(CACHE.c_str());
        c.make();
        // Captured directly and not through capture_logs: the warnings are expected here although
        // the fixture has quieted the log handles.
        testing::internal::CaptureStderr();
        send(page(0, 0, 0));
        wait_for(ALMANAC_DONE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.warning), std::string::npos) << c.what << ": " << err;
        // A failed load ends in ALMANAC_DONE, and this Ha brings the instance back to
        // ALMANAC_COLLECT, from which the next case starts.
        send(ha_frame({}));
        EXPECT_EQ(ip_->almanac_work.load(), ALMANAC_COLLECT) << c.what;
        EXPECT_EQ(ip_->almanac, nullptr) << c.what;
        EXPECT_EQ(pty_->received().find("@@Cb"), std::string::npos) << c.what << ": nothing uploaded";
    }
    unlink(CACHE.c_str());
    std::string alm = full_almanac(5);
    send(alm);
    wait_for(ALMANAC_DONE);
    EXPECT_EQ(harness::read_file(CACHE), alm);
}

TEST_F(OncoreM12Almanac, WithTheCacheOffAnAlmanacIsCollectedButNotSaved)
{
    harness::MemoryStream out;
    ASSERT_EQ(command(out, "no m12 0 almanac x"), 0);
    send(full_almanac());
    // No wait is needed: a save would have taken the state away from ALMANAC_COLLECT, and no Ha
    // follows to bring it back.
    EXPECT_EQ(ip_->almanac_work.load(), ALMANAC_COLLECT);
    ASSERT_NE(ip_->almanac, nullptr);
    // The write pointer stands at the end of the buffer, so all pages were taken in and kept in
    // memory.
    EXPECT_EQ(ip_->almanac_ptr, ip_->almanac + ALMANAC_SIZE);
    send(page(0, 0, 0));
    EXPECT_EQ(ip_->almanac_work.load(), ALMANAC_COLLECT);
    EXPECT_FALSE(exists(CACHE));
}

} // namespace
} // namespace m12test
