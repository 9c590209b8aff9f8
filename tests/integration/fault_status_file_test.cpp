// A full /tmp while the status file must grow: every chunk that cannot be
// had is reported as such, the daemon goes on serving, and once there is
// room again the same commands get their chunks.  A path taken by someone
// else: the daemon works without the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../../include/shmem.h"
#include "console.h"
#include "harness.h"
#include "netpeer.h"
#include "ntpservers.h"
#include "program.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *FILLER = "/tmp/filler";
const std::string NO_ROOM = std::string("mmap(2) shmem failed: ") + strerror(ENOSPC);

// Writes to the filler until the file system refuses.
void fill_tmp()
{
    int fd = open(FILLER, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64 * 1024, 'x');
    while (write(fd, block.data(), block.size()) > 0)
        ;
    for (size_t n = 4096; n > 0; n /= 2)
        while (write(fd, block.data(), n) > 0)
            ;
    close(fd);
}

class FaultStatusFileFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        // The test's own /tmp, small enough to fill; the NTP partner table
        // alone needs two megabytes.
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, "size=6m"), 0) << strerror(errno);
        console_ = std::make_unique<harness::Console>();
    }
    void TearDown() override { unlink(FILLER); }

    std::unique_ptr<harness::Console> console_;
};

TEST_F(FaultStatusFileFull, ChunksThatCannotBeHadAreReportedAndTheDaemonServesOn)
{
    // The first source still fits in the status file's first page.
    EXPECT_EQ(console_->cmd("m12 0 pps").find("mmap(2)"), std::string::npos);
    fill_tmp();

    std::string a = console_->cmd("m12 1 pps");
    EXPECT_NE(a.find(NO_ROOM), std::string::npos) << a;
    EXPECT_NE(a.find("Error: Cannot allocate memory"), std::string::npos) << a;
    a = console_->cmd("dcf77 1 pps");
    EXPECT_NE(a.find(NO_ROOM), std::string::npos) << a;

    // A configured server needs the partner table: its address is skipped,
    // the daemon does not end.
    size_t from = console_->daemon().err().size();
    console_->cmd("ntpv4 0 server 127.0.0.1 poll 1");
    EXPECT_TRUE(console_->said("ntpv4 server 127.0.0.1: no partner table, address 127.0.0.1 skipped", from))
        << console_->daemon().err().substr(from);
    console_->daemon().drain(300ms);
    ASSERT_TRUE(console_->running()) << console_->daemon().err().substr(from);
    a = console_->cmd("source");
    EXPECT_NE(a.find("Source m12_0"), std::string::npos) << a;
    EXPECT_EQ(a.find("Source 127.0.0.1"), std::string::npos) << a;

    // Room again: the same commands get their chunks.
    ASSERT_EQ(unlink(FILLER), 0);
    from = console_->daemon().err().size();
    console_->cmd("ntpv4 0 server 127.0.0.1 poll 1");
    EXPECT_TRUE(console_->said("SHMEM tag 50415254", from)) << console_->daemon().err().substr(from);
    a = console_->cmd("m12 2 pps");
    EXPECT_NE(a.find("SHMEM tag 53524300"), std::string::npos) << a;
    for (int i = 0; i < 50 && console_->cmd("source").find("Source 127.0.0.1") == std::string::npos; i++)
        console_->daemon().drain(100ms);
    a = console_->cmd("source");
    EXPECT_NE(a.find("Source 127.0.0.1"), std::string::npos) << a;
    EXPECT_NE(a.find("Source m12_2"), std::string::npos) << a;
    EXPECT_TRUE(console_->running());
}

} // namespace

namespace {

// Any local user can take the status file's path in /tmp before the daemon
// starts (here a directory of nobody's).  The daemon then keeps its status
// in private memory: it polls its server, follows it and answers clients
// as usual, and says once why shmview sees nothing.
TEST(FaultStatusFileTaken, DaemonWithoutItsStatusFilePollsAndServes)
{
    harness::enter_namespaces();
    std::filesystem::remove_all(SHMEM_PATH); // what an earlier test left
    ASSERT_EQ(mkdir(SHMEM_PATH, 0755), 0);
    ASSERT_EQ(chown(SHMEM_PATH, 65534, 65534), 0);
    harness::NtpServers servers({0.0});
    const std::string conf = "ntpv4 0 server " + servers.address(0) + " poll 1\n";
    harness::Daemon d({"-d", "-f", harness::write_file("/tmp/taken.conf", conf)});
    d.wait_stderr("0> ");

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    harness::NtpAnswer a;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (a.bytes.empty() && std::chrono::steady_clock::now() < end) {
        a = harness::ntp_query(fd, "127.0.0.1", 500ms);
        if (a.bytes.empty())
            d.drain(500ms);
    }
    close(fd);
    ASSERT_EQ(a.bytes.size(), 48u) << "no answer from the daemon; stderr:\n" << d.err();
    EXPECT_EQ(a.bytes[1], 2) << "stratum: one above its server";

    size_t seen = d.err().size();
    const std::string listing = harness::terminal_answer(d, seen, "source");
    EXPECT_NE(listing.find("Source " + servers.address(0) + ": "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" SELECTED"), std::string::npos) << listing;
    EXPECT_EQ(harness::count(d.err(), "Could not open shmem file " SHMEM_PATH ": Is a directory\n"),
              1u)
        << d.err();
    EXPECT_EQ(harness::count(d.err(), "The status is kept in private memory"), 1u) << d.err();
    struct stat st {};
    ASSERT_EQ(lstat(SHMEM_PATH, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "someone else's directory is left alone";
}

// -S puts the status file elsewhere (a directory only root may write,
// such as the unit's runtime directory); shmview reads it there.
TEST(FaultStatusFileTaken, MinusSNamesTheStatusFile)
{
    harness::enter_namespaces();
    std::filesystem::remove_all(SHMEM_PATH); // what an earlier test left
    ASSERT_EQ(mkdir("/tmp/run", 0755), 0);
    const std::string path = "/tmp/run/horlo.shmem";
    harness::Daemon d({"-d", "-S", path, "-f", harness::write_file("/tmp/s.conf", "m12 0 pps\n")});
    d.wait_stderr("0> ");
    harness::ProgramResult r = harness::run_program({SHMVIEW_PATH, path}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string b = harness::read_file(path);
    EXPECT_EQ(b.substr(0, 4), std::string("\0\0DI", 4));
    EXPECT_NE(b.find("m12_0"), std::string::npos) << "the source's chunk is in the file";
    EXPECT_FALSE(std::filesystem::exists(SHMEM_PATH));
}

} // namespace
