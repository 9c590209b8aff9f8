// A full /tmp while the status file must grow: every chunk that cannot be
// had is reported as such, the daemon goes on serving, and once there is
// room again the same commands get their chunks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"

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

class StatusFileFull : public ::testing::Test {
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

TEST_F(StatusFileFull, ChunksThatCannotBeHadAreReportedAndTheDaemonServesOn)
{
    // The first source still fits in the status file's first page.
    EXPECT_EQ(console_->cmd("m12 0 ?").find("mmap(2)"), std::string::npos);
    fill_tmp();

    std::string a = console_->cmd("m12 1 ?");
    EXPECT_NE(a.find(NO_ROOM), std::string::npos) << a;
    EXPECT_NE(a.find("Error: Cannot allocate memory"), std::string::npos) << a;
    a = console_->cmd("dcf77 1 ?");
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
    a = console_->cmd("m12 2 ?");
    EXPECT_NE(a.find("SHMEM tag 53524300"), std::string::npos) << a;
    for (int i = 0; i < 50 && console_->cmd("source").find("Source 127.0.0.1") == std::string::npos; i++)
        console_->daemon().drain(100ms);
    a = console_->cmd("source");
    EXPECT_NE(a.find("Source 127.0.0.1"), std::string::npos) << a;
    EXPECT_NE(a.find("Source m12_2"), std::string::npos) << a;
    EXPECT_TRUE(console_->running());
}

} // namespace
