// shmview against status files built here byte by byte, against damaged and
// odd files, and against the status file of a running horlod.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "partner.h"
#include "program.h"
#include "shmem.h"
#include "source.h"

namespace {

using namespace std::chrono_literals;

// The statistics line shmview shows: timeline 8.
constexpr int LINE = 8;
// Valid slots are filled in this order, so that the viewer has to look at the
// validity marks rather than at the first n slots.
constexpr int SLOT_ORDER[TIMELINE_SLOTS] = {7, 0, 3, 5, 1, 6, 2, 4};

// A status file assembled chunk by chunk.
class StatusFile {
public:
    void chunk(uint32_t tag, const void *payload, size_t len)
    {
        struct shmem_hdr h{};
        h.tag = tag;
        h.length = static_cast<uint32_t>(sizeof h + len);
        bytes_.append(reinterpret_cast<const char *>(&h), sizeof h);
        bytes_.append(static_cast<const char *>(payload), len);
    }
    void identity()
    {
        struct horlo_id id{};
        id.pid = 4242;
        std::strcpy(id.magic, "4357406e13d9b9abe4d43fb75946fc10");
        id.major = id.minor = 1;
        chunk(SHMEM_TAG_ID, &id, sizeof id);
    }
    // A source whose statistics line holds `values`; the other slots are
    // invalid and carry the marker value.
    void source(const std::string &name, const std::vector<double> &values, uint32_t flags = 0)
    {
        struct source s{};
        s.flags = flags;
        std::strncpy(s.name, name.c_str(), sizeof s.name - 1);
        s.state = SRC_UTC;
        struct timeline &t = s.t[LINE];
        for (int k = 0; k < TIMELINE_SLOTS; k++)
            t.d[k] = TIMELINE_MARKER;
        for (size_t i = 0; i < values.size(); i++) {
            t.v[SLOT_ORDER[i]] = 1;
            t.d[SLOT_ORDER[i]] = values[i];
            t.s += values[i];
        }
        t.n = static_cast<int32_t>(values.size());
        chunk(SHMEM_TAG_SRC, &s, sizeof s);
    }
    // Zero fill to the next page, as the daemon leaves it.
    void pad() { bytes_.resize((bytes_.size() + 4095) / 4096 * 4096, '\0'); }
    std::string &bytes() { return bytes_; }
    std::string write(const std::string &path) const { return harness::write_file(path, bytes_); }

private:
    std::string bytes_;
};

class ShmviewStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        char templ[] = "/tmp/shmview.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static harness::ProgramResult shmview(const std::vector<std::string> &files)
    {
        std::vector<std::string> argv = {SHMVIEW_PATH};
        argv.insert(argv.end(), files.begin(), files.end());
        harness::ProgramResult r = harness::run_program(argv, 20s);
        EXPECT_FALSE(r.timed_out) << "shmview hung";
        return r;
    }
    std::string dir_;
};

// The sign of a NaN is the arithmetic's business, not the viewer's.
std::string unsigned_nan(std::string s)
{
    for (size_t p; (p = s.find("-nan")) != std::string::npos;)
        s.replace(p, 4, " nan");
    return s;
}

struct StatsCase {
    const char *name;
    std::vector<double> values;
    const char *line; // after "<file> Source name: "
};

// Every count of valid values from 0 to 8.  Even counts take the upper of
// the two central values when the lower half is the more spread out (6 and
// 8 values here), else the lower one (2 and 4).  Equal values have a
// standard deviation of 0, not the NaN a slightly negative variance gives.
const std::vector<StatsCase> STATS = {
    {"1.0.0.0", {},
     "1.0.0.0                         0        nan n 0 med        nan stddev:        nan\n"},
    {"1.0.0.1", {2.5e-4},
     "1.0.0.1                         1 2.500000e-04 n 1 med 2.500000e-04 stddev:        nan\n"},
    {"1.0.0.2", {3e-4, -1e-4},
     "1.0.0.2                         2 1.000000e-04 n 2 med -1.000000e-04 stddev: 2.828427e-04\n"},
    {"1.0.0.3", {1e-3, 5e-4, 2e-3},
     "1.0.0.3                         3 1.166667e-03 n 3 med 1.000000e-03 stddev: 7.637626e-04\n"},
    {"1.0.0.4", {0.010, 0.020, 0.011, 0.012},
     "1.0.0.4                         4 1.325000e-02 n 4 med 1.100000e-02 stddev: 4.573474e-03\n"},
    {"1.0.0.5", {-2e-5, 7e-5, 1e-5, 3e-5, -8e-5},
     "1.0.0.5                         5 2.000000e-06 n 5 med 1.000000e-05 stddev: 5.630275e-05\n"},
    {"1.0.0.6", {0.004, -0.05, 0.001, 0.003, 0.0, 0.002},
     "1.0.0.6                         6 -6.666667e-03 n 6 med 2.000000e-03 stddev: 2.127596e-02\n"},
    {"1.0.0.7", {1.5, -0.25, 0.75, 0.125, 2.0, -1.0, 0.5},
     "1.0.0.7                         7 5.178571e-01 n 7 med 5.000000e-01 stddev: 1.021714e+00\n"},
    {"1.0.0.8", {0.5, -0.9, 0.1, 0.7, 0.3, 0.2, 0.6, 0.4},
     "1.0.0.8                         8 2.375000e-01 n 8 med 4.000000e-01 stddev: 5.012484e-01\n"},
    {"10.0.0.9", {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3},
     "10.0.0.9                        8 3.000000e-01 n 8 med 3.000000e-01 stddev: 0.000000e+00\n"},
    {"1234567890123456789012345678901", {0.01, 0.03},
     "1234567890123456789012345678901 2 2.000000e-02 n 2 med 1.000000e-02 stddev: 1.414214e-02\n"},
};

// The synthetic file: the cases above between reference clocks, a source
// without a name, a released one, and chunks of other kinds in between.
StatusFile synthetic(bool with_identity = true)
{
    StatusFile f;
    if (with_identity)
        f.identity();
    struct horlo_shmem sys{};
    f.chunk(SHMEM_TAG_NTP, &sys, sizeof sys);
    f.source("dcf77_0", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8});
    for (const StatsCase &c : STATS) {
        f.source(c.name, c.values);
        if (std::string(c.name) == "1.0.0.4") {
            const char other[40] = "not a chunk kind the viewer knows";
            f.chunk(0x58595a00, other, sizeof other);
        }
    }
    f.source("m12_1", {1.0});
    f.source("", {});
    f.source("192.0.2.9", {1.0}, SRC_F_DELETED);
    f.pad();
    return f;
}

std::string expected_lines(const std::string &file)
{
    const std::string pre = file + " Source name: ";
    std::string out = pre + "dcf77_0                         8 4.500000e-01 n 8 med 4.000000e-01 stddev: 2.449490e-01\n";
    for (const StatsCase &c : STATS)
        out += pre + c.line;
    return out + pre + "m12_1                           1 1.000000e+00 n 1 med 1.000000e+00 stddev:        nan\n";
}

TEST_F(ShmviewStatus, PrintsEveryLiveSourceWithAName)
{
    const std::string file = synthetic().write(path("horlo.shmem"));
    harness::ProgramResult r = shmview({file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unsigned_nan(r.out), expected_lines(file));
    EXPECT_EQ(r.err, "");
}

TEST_F(ShmviewStatus, TheSameFileTwiceIsPrintedOnce)
{
    const std::string file = synthetic().write(path("horlo.shmem"));
    ASSERT_EQ(link(file.c_str(), path("hardlink").c_str()), 0);
    const std::string copy = synthetic().write(path("copy"));

    harness::ProgramResult r = shmview({file, file, path("hardlink")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unsigned_nan(r.out), expected_lines(file));
    EXPECT_EQ(r.err, "");

    // Another file in between makes the first one new again; a copy is
    // another file even with equal contents.
    r = shmview({file, copy, file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unsigned_nan(r.out), expected_lines(file) + expected_lines(copy) + expected_lines(file));
}

TEST_F(ShmviewStatus, AMissingFileWarnsAndFails)
{
    const std::string file = synthetic().write(path("horlo.shmem"));
    const std::string missing = path("missing");
    harness::ProgramResult r = shmview({missing});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "shmview: stat(" + missing + "): No such file or directory\n");

    // The status is that of the last file; a missing file forgets the open
    // one, so naming it again prints it again.
    r = shmview({file, missing});
    EXPECT_EQ(r.status, 255);
    r = shmview({missing, file});
    EXPECT_EQ(r.status, 0) << r.err;
    r = shmview({file, missing, file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(unsigned_nan(r.out), expected_lines(file) + expected_lines(file));
}

TEST_F(ShmviewStatus, WithoutIdentityTheSourcesComeFirstThenTheWarning)
{
    const std::string file = synthetic(false).write(path("noid"));
    harness::ProgramResult r = shmview({file});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(unsigned_nan(r.out), expected_lines(file));
    EXPECT_EQ(r.err, "shmview: no ID in shmem\n");

    // A failed file is not kept open: naming it twice reads it twice.
    r = shmview({file, file});
    EXPECT_EQ(unsigned_nan(r.out), expected_lines(file) + expected_lines(file));
    EXPECT_EQ(r.err, "shmview: no ID in shmem\nshmview: no ID in shmem\n");
}

TEST_F(ShmviewStatus, WithoutFileNamesPrintsItsUsage)
{
    harness::ProgramResult r = shmview({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: shmview [-p] file ...\n");
}

struct DamageCase {
    const char *what;
    int status;
    const char *err;   // expected on standard error
    int lines;         // source lines expected on standard output
};

// Files that are not what they claim: the viewer stops where the file
// stops making sense, prints what it could read and never hangs or crashes.
TEST_F(ShmviewStatus, DamagedFilesNeitherCrashNorHang)
{
    const std::string good = synthetic().bytes();
    const size_t first_src = sizeof(struct shmem_hdr) * 2 + sizeof(struct horlo_id) +
                             sizeof(struct horlo_shmem) + sizeof(struct shmem_hdr) +
                             sizeof(struct source); // header of 1.0.0.0
    auto set_length = [](std::string b, size_t at, uint32_t len) {
        std::memcpy(&b[at + 4], &len, sizeof len);
        return b;
    };
    struct File {
        DamageCase c;
        std::string bytes;
    };
    const std::vector<File> files = {
        // dcf77_0, the first source, is whole in each of the first three.
        {{"cut inside a source record", 0, "truncated source record", 1},
         good.substr(0, first_src + 100)},
        {{"cut inside a chunk header", 0, "truncated chunk header", 2},
         good.substr(0, first_src + sizeof(struct shmem_hdr) + sizeof(struct source) + 7)},
        {{"a length past the end", 0, "", 2},
         set_length(good, first_src, 0xfffffff0U)},
        {{"a length shorter than a header", 255, "no ID in shmem", 0},
         set_length(std::string(64, '\0'), 0, 1)},
        {{"an empty file", 255, "mmap", 0}, ""},
    };
    for (const File &f : files) {
        SCOPED_TRACE(f.c.what);
        const std::string file = harness::write_file(path("damaged"), f.bytes);
        harness::ProgramResult r = shmview({file});
        EXPECT_EQ(r.status, f.c.status) << r.err;
        EXPECT_NE(r.err.find(f.c.err), std::string::npos) << r.err;
        size_t lines = 0;
        for (char ch : r.out)
            lines += ch == '\n';
        EXPECT_EQ(lines, static_cast<size_t>(f.c.lines)) << r.out;
    }
}

TEST_F(ShmviewStatus, AFifoOrADeviceIsRefusedWithoutBlocking)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &file : {fifo, std::string("/dev/zero")}) {
        harness::ProgramResult r = shmview({file});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "shmview: " + file + ": not a regular file\n");
    }
}

TEST_F(ShmviewStatus, OutputThatCannotBeWrittenIsAFailure)
{
    const std::string file = synthetic().write(path("horlo.shmem"));
    harness::ProgramResult r =
        harness::run_program({"/bin/sh", "-c", std::string(SHMVIEW_PATH) + " " + file + " >/dev/full"}, 20s);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "shmview: write error: No space left on device\n");
}

// The file's owner truncates it while shmview walks it: shmview is held in
// the middle of its walk by a full output pipe, the file shrinks to one
// page, and the rest of the walk would read pages that are gone.  It
// reports the file as changed instead of dying of SIGBUS.
TEST_F(ShmviewStatus, AFileThatShrinksDuringTheWalkIsReportedAsChanged)
{
    constexpr int SOURCES = 3000; // some 300 KB of lines, beyond a pipe's 64 KB
    constexpr int PIPE_HELD = 32 * 1024;
    StatusFile sf;
    sf.identity();
    for (int i = 0; i < SOURCES; i++)
        sf.source("1.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), {1e-3});
    sf.pad();
    const std::string file = sf.write(path("horlo.shmem"));

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string errfile = path("err");
    int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    pid_t pid = fork();
    if (pid == 0)
        harness::exec_program({SHMVIEW_PATH, file}, out[1], err);
    close(out[1]);
    close(err);

    // Once the pipe is full, shmview waits in a write in mid-walk.
    int held = 0;
    for (int i = 0; i < 500 && held < PIPE_HELD; i++) {
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ioctl(out[0], FIONREAD, &held), 0);
    }
    ASSERT_GE(held, PIPE_HELD) << "shmview never filled its pipe";
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(truncate(file.c_str(), 4096), 0);

    std::string lines;
    EXPECT_EQ(harness::read_into(out[0], lines, 10s, harness::never), harness::ReadEnd::CLOSED);
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(st)) << "killed by signal " << WTERMSIG(st);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    const std::string e = harness::read_file(errfile);
    EXPECT_NE(e.find("shmview: " + file + ": file changed while being read"), std::string::npos) << e;
    EXPECT_EQ(e.find("no ID in shmem"), std::string::npos) << e;
    EXPECT_LT(harness::count(lines, "\n"), size_t(SOURCES)) << "the walk ended early";
    EXPECT_EQ(lines.back(), '\n') << "only whole lines";
}

// A partner table of four slots: an IPv4 client, a free slot, an IPv6
// server, and one cut short by the end of the chunk.
TEST_F(ShmviewStatus, PartnersOfBothFamilies)
{
    StatusFile f;
    f.identity();
    f.source("1.2.3.4", {0.5});
    std::vector<struct partner> slots(3);
    slots[0].generation = 1;
    slots[0].family = 2;
    slots[0].addr.len = 16;
    slots[0].addr.family = 2;
    slots[0].addr.port = htons(4321);
    slots[0].addr.addr = htonl(0xc0000209);
    slots[0].last = 1800000000;
    slots[0].packet.version = 4;
    slots[0].packet.mode = 3;
    slots[1].generation = 2;
    slots[2].generation = 3;
    slots[2].family = 10;
    slots[2].port = htons(123);
    const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    memcpy(slots[2].address, six, 16);
    slots[2].packet.version = 4;
    slots[2].packet.mode = 4;
    slots[2].packet.stratum = 5;
    std::string payload(reinterpret_cast<const char *>(slots.data()), slots.size() * sizeof(struct partner));
    payload.append(100, '\x01'); // not a whole slot
    f.chunk(SHMEM_TAG_PART, payload.data(), payload.size());
    f.pad();
    std::string file = f.write(path("partners"));
    harness::ProgramResult r = shmview({"-p", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file + " Partner 192.0.2.9:4321                                 generation 1 last "
                            "1800000000 version 4 mode 3 stratum 0\n" +
                     file + " Partner [2001:db8::2]:123                              generation 3 last 0 "
                            "version 4 mode 4 stratum 5\n");
    EXPECT_EQ(r.err, "");
    // Without -p the sources, as ever.
    r = shmview({file});
    EXPECT_EQ(r.out.find("Partner"), std::string::npos);
    EXPECT_NE(r.out.find(" Source name: 1.2.3.4 "), std::string::npos);
}

TEST_F(ShmviewStatus, ReadsTheStatusFileOfARunningDaemon)
{
    harness::Daemon d({"-d"});
    d.wait_stderr("SHMEM tag 4e545000 len 56", 20s);
    // No source yet: only the identity and the system variables.
    harness::ProgramResult r = shmview({SHMEM_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Clients of both families in its partner table.
    harness::ProgramResult dig = harness::run_program({"/usr/bin/ntpdig", "-t", "1", "127.0.0.7"}, 10s);
    dig = harness::run_program({"/usr/bin/ntpdig", "-t", "1", "::1"}, 10s);
    d.drain(200ms);
    r = shmview({"-p", SHMEM_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" Partner 127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Partner [::1]:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("generation 1 last "), std::string::npos) << r.out;
}

} // namespace
