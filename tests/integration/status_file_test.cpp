// The status file of a running horlod, read back the way an outside monitor
// would: raw bytes, chunks walked by their length fields.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const char *const PATH = "/tmp/horlo.shmem";
const char *const MAGIC = "4357406e13d9b9abe4d43fb75946fc10";

uint32_t le32(const std::string &b, size_t off)
{
    return (uint32_t)(unsigned char)b[off] | (uint32_t)(unsigned char)b[off + 1] << 8 |
           (uint32_t)(unsigned char)b[off + 2] << 16 | (uint32_t)(unsigned char)b[off + 3] << 24;
}

struct Chunk {
    uint32_t tag;
    uint32_t length;
    size_t offset;
};

// Headers are 20 bytes: tag, length, 12 bytes private to the writer.
std::vector<Chunk> walk(const std::string &b)
{
    std::vector<Chunk> out;
    for (size_t off = 0; off + 20 <= b.size();) {
        uint32_t len = le32(b, off + 4);
        if (len == 0)
            break;
        out.push_back({le32(b, off), len, off});
        if (len < 20)
            break;
        off += len;
    }
    return out;
}

size_t end_of(const std::vector<Chunk> &c) { return c.empty() ? 0 : c.back().offset + c.back().length; }

bool zero_from(const std::string &b, size_t from)
{
    for (size_t i = from; i < b.size(); i++)
        if (b[i] != 0)
            return false;
    return true;
}

std::string comm_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

TEST(StatusFile, ForegroundDaemonPublishesItsIdentity)
{
    harness::enter_namespaces();
    harness::write_file(PATH, std::string(9000, 'x')); // left over from an earlier run
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ");
    ASSERT_NE(d.err().find("SHMEM tag 49440000 len 48 at 0/0\n"), std::string::npos) << d.err();

    std::string b = harness::read_file(PATH);
    ASSERT_EQ(b.size() % 4096, 0u);
    ASSERT_GE(b.size(), 4096u);
    std::vector<Chunk> chunks = walk(b);
    ASSERT_GE(chunks.size(), 1u);
    EXPECT_EQ(b.substr(0, 4), std::string("\0\0DI", 4));
    EXPECT_EQ(chunks[0].tag, 0x49440000u);
    EXPECT_EQ(chunks[0].length, 68u);
    EXPECT_EQ((pid_t)le32(b, 20), d.pid());
    EXPECT_EQ(b.substr(24, 33), std::string(MAGIC) + std::string(1, '\0'));
    EXPECT_EQ(le32(b, 60), 1u);
    EXPECT_EQ(le32(b, 64), 1u);
    // Then the system variables, the clock discipline and the NTP server's
    // counters; nothing else without a configuration.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[1].tag, 0x4e545000u);
    EXPECT_EQ(chunks[1].length, 76u);
    EXPECT_EQ(chunks[2].tag, 0x53595300u);
    EXPECT_EQ(chunks[2].length, 100u);
    EXPECT_EQ(chunks[3].tag, 0x4e545053u);
    EXPECT_EQ(chunks[3].length, 132u);
    EXPECT_EQ(b.size(), 4096u);
    EXPECT_TRUE(zero_from(b, end_of(chunks)));

    struct stat st {};
    ASSERT_EQ(lstat(PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Kills the detached daemon however the test ends.
struct Detached {
    pid_t pid = -1;
    ~Detached()
    {
        if (pid > 0 && comm_of(pid) == "horlod")
            kill(pid, SIGKILL);
    }
};

TEST(StatusFile, PidIsTheDetachedDaemons)
{
    if (getuid() != 0)
        GTEST_SKIP() << "horlod only detaches when run as root";
    harness::enter_namespaces();
    unlink(PATH);
    harness::Daemon d({});
    // The started process detaches: its child lives on, the parent exits.
    int st = d.wait_exit(5s);
    ASSERT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << d.err();

    Detached daemon;
    for (int i = 0; i < 250; i++) {
        std::string b = harness::read_file(PATH);
        if (b.size() >= 68 && le32(b, 0) == 0x49440000u && (pid_t)le32(b, 20) != d.pid()) {
            daemon.pid = (pid_t)le32(b, 20);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(daemon.pid, 0) << "pid never rewritten; stderr: " << d.err();
    EXPECT_NE(daemon.pid, d.pid());
    EXPECT_EQ(comm_of(daemon.pid), "horlod");
}

} // namespace
