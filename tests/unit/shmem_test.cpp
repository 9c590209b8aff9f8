// The status file writer: identity chunk, framing, zero fill, growth in
// place, and what it does with whatever it finds at its path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "harness.h"
#include "../../main/internal.h"

namespace {

namespace fs = std::filesystem;

// Takes the four bytes in the host's byte order, as the writer stored them. There is no bounds
// check, so assert the size of b first.
uint32_t u32(const std::string &b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

// The range is half open: to itself is not looked at, and it must not exceed the size of b.
bool all_zero(const std::string &b, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (b[i] != 0)
            return false;
    return true;
}

class Shmem : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/horlo-shmem-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/status";
        fini_subsystems(evContext{});
        init_config(evContext{});
        init_log(evContext{});
        Lwarn->flags &= ~LOG_F_SYSLOG; // keep test failures out of the system log
    }
    void TearDown() override
    {
        fini_subsystems(evContext{});
        fs::remove_all(dir_);
    }
    std::string file() const { return harness::read_file(path_); }

    std::string dir_, path_;
};

TEST_F(Shmem, FreshFileHoldsTheIdentityChunk)
{
    mode_t old = umask(077);
    testing::internal::CaptureStderr();
    init_shmem(evContext{}, path_.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    umask(old);

    EXPECT_EQ(err, "SHMEM tag 49440000 len 48 at 0/0\n");
    std::string b = file();
    ASSERT_EQ(b.size(), 4096u);
    EXPECT_EQ(u32(b, 0), 0x49440000u);
    EXPECT_EQ(b.substr(0, 4), std::string("\0\0DI", 4));
    EXPECT_EQ(u32(b, 4), 68u);
    EXPECT_TRUE(all_zero(b, 8, 20)) << "writer-private bytes";
    EXPECT_EQ((int32_t)u32(b, 20), getpid());
    EXPECT_EQ(b.substr(24, 33), std::string(HORLO_MAGIC "\0", 33));
    EXPECT_TRUE(all_zero(b, 57, 60)) << "padding";
    EXPECT_EQ(u32(b, 60), 1u);
    EXPECT_EQ(u32(b, 64), 1u);
    EXPECT_TRUE(all_zero(b, 68, 4096));

    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Parts started on their own, with no file named by init_shmem (a test's,
// a benchmark's), keep their chunks in private memory without a warning;
// so do chunks after fini_shmem, which forgets the file it had.
TEST_F(Shmem, ChunksWithoutANamedFileStayPrivateAndUnannounced)
{
    for (bool after_a_file : {false, true}) {
        SCOPED_TRACE(after_a_file ? "after fini_shmem" : "before init_shmem");
        testing::internal::CaptureStderr();
        if (after_a_file) {
            init_shmem(evContext{}, path_.c_str());
            fini_shmem(evContext{});
            ASSERT_EQ(unlink(path_.c_str()), 0);
        }
        auto *a = static_cast<unsigned char *>(shmem_alloc(3000, SHMEM_TAG_SRC));
        ASSERT_NE(a, nullptr);
        memset(a, 0x5a, 3000);
        auto *b = static_cast<unsigned char *>(shmem_alloc(1 << 20, SHMEM_TAG_PART));
        ASSERT_NE(b, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b, a + 3020) << "chunks back to back, as in a file";
        EXPECT_EQ(a[2999], 0x5a);
        EXPECT_EQ(b[(1 << 20) - 1], 0);
        EXPECT_EQ(harness::count(err, "shmem"), 0u) << err;
        EXPECT_EQ(harness::count(err, "private memory"), 0u) << err;
        EXPECT_FALSE(fs::exists(path_));
        fini_shmem(evContext{});
    }
}

TEST_F(Shmem, GrowthKeepsEarlierPayloadsInPlace)
{
    init_shmem(evContext{}, path_.c_str());
    testing::internal::CaptureStderr();
    auto *a = (unsigned char *)shmem_alloc(3000, SHMEM_TAG_SRC);
    ASSERT_NE(a, nullptr);
    memset(a, 0x5a, 3000);
    // 68 + 3020 = 3088; the next chunk crosses into the second page.
    auto *b = (unsigned char *)shmem_alloc(2000, SHMEM_TAG_NTP);
    ASSERT_NE(b, nullptr);
    // Far beyond the first mappings: a whole megabyte more.
    auto *c = (unsigned char *)shmem_alloc(1 << 20, SHMEM_TAG_PART);
    ASSERT_NE(c, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "SHMEM tag 53524300 len 3000 at 68/44\n"
                   "SHMEM tag 4e545000 len 2000 at 3088/c10\n"
                   "SHMEM tag 50415254 len 1048576 at 5108/13f4\n");

    EXPECT_EQ(b, a + 3020);
    EXPECT_EQ(c, b + 2020);
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(b[i], 0);
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(a[i], 0x5a) << "earlier payload lost at " << i;
    b[0] = 0x77;
    c[(1 << 20) - 1] = 0x99;

    // The file is the mapping: a reader sees every store at once.
    std::string f = file();
    size_t end = 5108 + 20 + (1 << 20);
    ASSERT_EQ(f.size(), (end + 4095) / 4096 * 4096);
    EXPECT_EQ(u32(f, 68), SHMEM_TAG_SRC);
    EXPECT_EQ(u32(f, 72), 3020u);
    EXPECT_EQ((unsigned char)f[88], 0x5a);
    EXPECT_EQ((unsigned char)f[88 + 2999], 0x5a);
    EXPECT_EQ(u32(f, 3088), SHMEM_TAG_NTP);
    EXPECT_EQ(u32(f, 3092), 2020u);
    EXPECT_EQ((unsigned char)f[3108], 0x77);
    EXPECT_EQ(u32(f, 5108 + 4), (1u << 20) + 20);
    EXPECT_EQ((unsigned char)f[end - 1], 0x99);
    EXPECT_TRUE(all_zero(f, end, f.size()));
}

TEST_F(Shmem, ChunkBeyondTheReservationFailsAndLaterOnesStillFit)
{
    init_shmem(evContext{}, path_.c_str());
    testing::internal::CaptureStderr();
    void *huge = shmem_alloc(512u << 20, SHMEM_TAG_PART);
    void *wrap = shmem_alloc(0xfffffff0u, SHMEM_TAG_PART);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(huge, nullptr);
    EXPECT_EQ(wrap, nullptr);
    EXPECT_EQ(err, "mmap(2) shmem failed: Cannot allocate memory\n"
                   "mmap(2) shmem failed: Cannot allocate memory\n");

    testing::internal::CaptureStderr();
    void *next = shmem_alloc(16, SHMEM_TAG_SRC);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(next, nullptr);
    std::string f = file();
    EXPECT_EQ(f.size(), 4096u);
    EXPECT_EQ(u32(f, 68), SHMEM_TAG_SRC);
    EXPECT_EQ(u32(f, 72), 36u);
    EXPECT_EQ(u32(f, 68 + 36 + 4), 0u) << "failed chunks leave no trace";
}

TEST_F(Shmem, ReplacesStaleFilesAndLinksWithoutFollowingThem)
{
    const std::string target = dir_ + "/precious";
    harness::write_file(target, "keep me");
    struct Case {
        const char *what;
        void (*place)(const std::string &path, const std::string &target);
    } cases[] = {
        {"stale file",
         [](const std::string &p, const std::string &) {
             harness::write_file(p, std::string(10000, 'x'));
         }},
        {"symlink", [](const std::string &p, const std::string &t) {
             ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
         }},
        {"dangling symlink", [](const std::string &p, const std::string &t) {
             ASSERT_EQ(symlink((t + ".missing").c_str(), p.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        fini_shmem(evContext{});
        unlink(path_.c_str());
        c.place(path_, target);
        testing::internal::CaptureStderr();
        init_shmem(evContext{}, path_.c_str());
        testing::internal::GetCapturedStderr();

        struct stat st {};
        ASSERT_EQ(lstat(path_.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        std::string b = file();
        EXPECT_EQ(b.size(), 4096u) << c.what;
        EXPECT_EQ(u32(b, 0), SHMEM_TAG_ID) << c.what;
        EXPECT_EQ(harness::read_file(target), "keep me") << c.what;
        EXPECT_FALSE(fs::exists(target + ".missing")) << c.what;
    }
}

// Where the file cannot be had -- anyone may put a directory at a path in
// /tmp, or name a directory that does not exist -- the chunks live in
// private memory: zeroed, in place through growth, warned about once, and
// whatever is at the path is left alone.
TEST_F(Shmem, UnavailablePathFallsBackToPrivateMemory)
{
    struct Case {
        const char *what;
        std::string path;
        const char *why;
    } cases[] = {
        {"a directory at the path", path_, "Is a directory"},
        {"a missing directory", dir_ + "/missing/status", "No such file or directory"},
    };
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    harness::write_file(path_ + "/theirs", "keep");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fini_shmem(evContext{});
        testing::internal::CaptureStderr();
        init_shmem(evContext{}, c.path.c_str());
        run_shmem();
        auto *a = static_cast<unsigned char *>(shmem_alloc(3000, SHMEM_TAG_SRC));
        ASSERT_NE(a, nullptr);
        memset(a, 0x5a, 3000);
        auto *b = static_cast<unsigned char *>(shmem_alloc(1 << 20, SHMEM_TAG_PART));
        ASSERT_NE(b, nullptr);
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(b, a + 3020) << "chunks back to back, as in the file";
        for (int i = 0; i < 3000; i++)
            ASSERT_EQ(a[i], 0x5a) << "earlier payload lost at " << i;
        for (int i = 0; i < (1 << 20); i += 4093)
            ASSERT_EQ(b[i], 0);
        b[(1 << 20) - 1] = 1;
        const std::string warning = "Could not open shmem file " + c.path + ": " + c.why + "\n";
        EXPECT_EQ(harness::count(err, warning), 1u) << err;
        EXPECT_EQ(harness::count(err, "The status is kept in private memory"), 1u) << err;
        EXPECT_EQ(harness::count(err, "SHMEM tag "), 3u) << err;
    }
    EXPECT_EQ(harness::read_file(path_ + "/theirs"), "keep");
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(Shmem, RunRewritesThePid)
{
    testing::internal::CaptureStderr();
    init_shmem(evContext{}, path_.c_str());
    testing::internal::GetCapturedStderr();
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t stale = 1;
    ASSERT_EQ(pwrite(fd, &stale, 4, 20), 4);
    close(fd);
    ASSERT_EQ((int32_t)u32(file(), 20), 1);
    run_shmem();
    EXPECT_EQ((int32_t)u32(file(), 20), getpid());
}

// The status file on a file system that fills up: every growth that
// cannot be backed by blocks fails with the warning, and the daemon goes on
// with what it has (a store into an unbacked page would be SIGBUS).
//
// The small file system is a tmpfs, which only root may mount, in a mount
// namespace of the test's own.
class ShmemOnASmallTmpfs : public Shmem {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() == 0)
            harness::enter_namespaces();
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        Shmem::SetUp();
    }
    void TearDown() override
    {
        if (!IsSkipped())
            Shmem::TearDown();
    }
};

TEST_F(ShmemOnASmallTmpfs, FullFileSystemFailsTheGrowthInsteadOfFaulting)
{
    const std::string space = dir_ + "/small";
    fs::create_directories(space);
    ASSERT_EQ(mount("tmpfs", space.c_str(), "tmpfs", 0, "size=8k"), 0) << strerror(errno);
    path_ = space + "/status";
    const std::string failed = std::string("mmap(2) shmem failed: ") + strerror(ENOSPC) + "\n";

    testing::internal::CaptureStderr();
    init_shmem(evContext{}, path_.c_str());
    auto *first = static_cast<unsigned char *>(shmem_alloc(5000, SHMEM_TAG_SRC)); // two pages
    ASSERT_NE(first, nullptr);
    memset(first, 0xab, 5000);
    void *big = shmem_alloc(9000, SHMEM_TAG_SRC);    // two more pages: no room
    void *small = shmem_alloc(500, SHMEM_TAG_SRC);   // fits the pages there are
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(big, nullptr);
    EXPECT_NE(small, nullptr);
    EXPECT_NE(err.find(failed), std::string::npos) << err;
    EXPECT_EQ(first[4999], 0xab);
    std::string b = file();
    EXPECT_EQ(b.size(), 8192u);
    EXPECT_EQ(u32(b, 68 + 5020 + 4), 520u) << "the small chunk follows the first";

    // Full from the start: the identity chunk cannot be had either.
    fini_shmem(evContext{});
    unlink(path_.c_str());
    harness::write_file(space + "/filler", std::string(8192, 'f'));
    testing::internal::CaptureStderr();
    init_shmem(evContext{}, path_.c_str());
    run_shmem();
    void *none = shmem_alloc(8, SHMEM_TAG_SRC);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(err.find(failed), std::string::npos) << err;
    fini_shmem(evContext{});
    umount2(space.c_str(), MNT_DETACH);
}

} // namespace
