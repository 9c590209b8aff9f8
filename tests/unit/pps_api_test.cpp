// PpsCreate, PpsConfig and PpsPickup against a scripted capture device and
// against simulation files.
#include <gtest/gtest.h>

#include "horlo.h"
#include "../../main/internal.h"
#include "fake_platform.h"
#include "platform.h"
#include "command_words.h"
#include "memstream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- a scripted PPS-API backend ----

struct FakeDevice {
    bool pps = true;     // answers time_pps_create
    // No capability unless a test grants it: a device added by name alone can be opened but
    // captures nothing.
    int caps = 0;
    // The failure flags are read at each call, so a test can let a device be configured first and
    // make it fail afterwards.
    bool getcap_fails = false;
    bool getparams_fails = false;
    bool setparams_fails = false;
    bool fetch_fails = false;
    pps_info_t info{};
    pps_params_t params{};
};

struct FakeKernel {
    std::map<std::string, FakeDevice> devices;
    // Descriptors and handles are kept apart so that a test can count what is still held of each.
    // A handle has the same number as its descriptor, which lets device_of serve both.
    std::map<int, std::string> open;   // descriptor -> path
    std::set<int> handles;             // live handles
    // Numbers only go up, so a closed descriptor is not handed out again before the next reset.
    // None is ever 0, so a zeroed handle can't pass for a live one.
    int next_fd = 100;
    int setparams_calls = 0;
};

FakeKernel fk;

// Gives null for a descriptor that is not open. The pointer stays good while other devices are
// added, because a std::map does not move its elements, but not across the reset in SetUp.
FakeDevice *device_of(int fd)
{
    auto it = fk.open.find(fd);
    return it == fk.open.end() ? nullptr : &fk.devices[it->second];
}

int fake_open(const char *path, int flags)
{
    EXPECT_EQ(flags, O_RDONLY | O_NONBLOCK);
    // Looked up with count, since indexing the map would create the device and every path would
    // then open.
    if (!fk.devices.count(path)) {
        errno = ENOENT;
        return -1;
    }
    int fd = fk.next_fd++;
    fk.open[fd] = path;
    return fd;
}

int fake_close(int fd)
{
    // The handle has to be destroyed while its descriptor is still open. The shared number makes
    // the check possible here.
    EXPECT_EQ(fk.handles.count(fd), 0u) << "descriptor closed before its handle";
    return fk.open.erase(fd) ? 0 : (errno = EBADF, -1);
}

int fake_create(int fd, pps_handle_t *h)
{
    FakeDevice *d = device_of(fd);
    if (d == nullptr || !d->pps) {
        errno = EOPNOTSUPP;
        return -1;
    }
    fk.handles.insert(fd);
    *h = fd;
    return 0;
}

int fake_destroy(pps_handle_t h) { return fk.handles.erase(h) ? 0 : (errno = EBADF, -1); }

// Records a test failure besides returning null. A call through a zeroed or already destroyed
// handle thus shows up even where the caller treats the error as an ordinary one.
FakeDevice *live(pps_handle_t h)
{
    if (!fk.handles.count(h)) {
        ADD_FAILURE() << "call on a handle that is not live: " << h;
        errno = EBADF;
        return nullptr;
    }
    return device_of(h);
}

int fake_getcap(pps_handle_t h, int *mode)
{
    FakeDevice *d = live(h);
    if (d == nullptr || d->getcap_fails)
        return -1;
    *mode = d->caps;
    return 0;
}

int fake_getparams(pps_handle_t h, pps_params_t *p)
{
    FakeDevice *d = live(h);
    if (d != nullptr && d->getparams_fails) {
        // As Linux does: the unread buffer is copied out all the same.
        memset(p, 0xa5, sizeof *p);
        return -1;
    }
    if (d == nullptr)
        return -1;
    *p = d->params;
    return 0;
}

int fake_setparams(pps_handle_t h, const pps_params_t *p)
{
    // Counted before the handle is looked at, so a count that stays the same proves that no call
    // was made, not merely that none succeeded.
    fk.setparams_calls++;
    FakeDevice *d = live(h);
    if (d == nullptr || d->setparams_fails)
        return -1;
    d->params = *p;
    return 0;
}

int fake_fetch(pps_handle_t h, int fmt, pps_info_t *info, const struct timespec *timeout)
{
    EXPECT_EQ(fmt, PPS_TSFMT_TSPEC);
    // A null timeout would wait for the next pulse, while a zero one returns the latest edges at
    // once.
    EXPECT_TRUE(timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0) << "pickups never block";
    FakeDevice *d = live(h);
    if (d == nullptr || d->fetch_fails) {
        errno = EIO;
        return -1;
    }
    *info = d->info;
    return 0;
}

// The system clock as the pickup of a simulation file reads it: by
// default past every line a test writes.
struct timespec sys_now;
// 2^33 is 8589934592, beyond 4294967295, the largest second a simulation line may hold. This needs
// a time_t of 64 bits.
constexpr struct timespec LATE = {time_t{1} << 33, 0};

// The PPS entries and the system clock of the fake platform; setting the
// clock stays refused.
void use_fake_kernel()
{
    harness::FakePlatform &p = harness::fake_platform();
    sys_now = LATE;
    // The variable is read at each call, so a test moves the time by assigning sys_now. The comma
    // expression stores the time and then returns 0 for success.
    p.clock_gettime_real = [](struct timespec *ts) { return *ts = sys_now, 0; };
    p.pps_open = fake_open;
    p.pps_close = fake_close;
    p.pps_create = fake_create;
    p.pps_destroy = fake_destroy;
    p.pps_getcap = fake_getcap;
    p.pps_getparams = fake_getparams;
    p.pps_setparams = fake_setparams;
    p.pps_fetch = fake_fetch;
}

constexpr int ALL_MODES = PPS_CAPTUREBOTH | PPS_ECHOASSERT | PPS_ECHOCLEAR | PPS_TSFMT_TSPEC;

// Takes sequence, seconds and nanoseconds of the assert edge, then the same for the clear edge. A
// pickup tells a new edge by its sequence number, so a test that wants a pulse has to change that
// number and not just the time.
void set_edges(FakeDevice &d, pps_seq_t aseq, time_t as, long an, pps_seq_t cseq, time_t cs, long cn)
{
    d.info.assert_sequence = aseq;
    d.info.assert_timestamp = {as, an};
    d.info.clear_sequence = cseq;
    d.info.clear_timestamp = {cs, cn};
}

class PpsApi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once, ahead of the first test of the suite. The log has to be set up before Lerror
        // is looked at below.
        init_config(evContext{});
        init_log(evContext{});
        // The daemon's time base: the rate limit of fetch warnings reads it.
        ASSERT_EQ(evSetOption(nullptr, "monotime", 1), 0);
        // Keep test runs out of the machine's system log.
        if (Lerror)
            Lerror->flags &= ~LOG_F_SYSLOG;
    }

    void SetUp() override
    {
        // Drops all devices, descriptors and handles of the test before, so it must come before
        // the devices are added. References into the old state are no longer valid.
        fk = FakeKernel{};
        fk.devices["/dev/pps0"].caps = ALL_MODES;
        fk.devices["/dev/pps1"].caps = ALL_MODES;
        use_fake_kernel();
        // The process id and the test name keep runs that go on at the same time out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("pps_api_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override
    {
        // Releases what PpsCreate and PpsConfig left in the records. The pointers keep their old
        // values, so a test that calls this itself has to clear them.
        for (struct ppsdev *pp : {one_, two_}) {
            if (pp == nullptr)
                continue;
            // A record without a device has -1 here and no handle to destroy. The handle goes
            // before the descriptor, as fake_close demands.
            if (pp->fd >= 0) {
                platform->pps_destroy(pp->handle);
                platform->pps_close(pp->fd);
            }
            if (pp->simulate)
                fclose(pp->simulate);
            free(pp->name);
            free(pp);
        }
        std::filesystem::remove_all(dir_);
    }

    // Runs one {pps_params} command; returns its result and output.
    int config(struct ppsdev **slot, const std::string &words, std::string *out, int flag = 0)
    {
        // The holder of the words stays in scope until PpsConfig has returned.
        harness::CommandWords tok(words);
        harness::MemoryStream stream;
        int r = PpsConfig(evContext{}, stream.f, slot, tok.tok(), flag);
        *out = stream.text();
        return r;
    }

    // For commands that must be silent: any output is a failure, whatever the result. Commands
    // expected to complain go through the form with an output string.
    int config(struct ppsdev **slot, const std::string &words)
    {
        std::string out;
        int r = config(slot, words, &out);
        EXPECT_EQ(out, "") << words;
        return r;
    }

    std::string show(struct ppsdev **slot)
    {
        std::string out;
        EXPECT_EQ(config(slot, "", &out, CFG_SHOW), 0);
        return out;
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ / name;
        // The stream is a temporary, flushed and closed at the end of the statement, so the text
        // is complete on disk before the path is handed on.
        std::ofstream(path) << text;
        return path;
    }

    struct ppsdev *one_ = nullptr;
    struct ppsdev *two_ = nullptr;
    std::filesystem::path dir_;
};

const char USAGE[] = "{pps_params} = device $filename [assert] [clear] [echoassert] [echoclear]\n";

// ---- PpsCreate ----

TEST_F(PpsApi, CreateMakesAnEmptyRecordOnce)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    ASSERT_NE(two_, nullptr);
    EXPECT_EQ(two_->fd, -1);
    EXPECT_EQ(two_->name, nullptr);
    EXPECT_EQ(two_->flanks, 2);
    EXPECT_EQ(two_->flank, 0);
    EXPECT_EQ(two_->simulate, nullptr);
    // A second call on a filled slot succeeds but changes nothing. The count stays 2 although 1 is
    // asked for, and the address shows that no new record was made.
    struct ppsdev *before = two_;
    EXPECT_EQ(PpsCreate(&two_, 1), 0);
    EXPECT_EQ(two_, before);
    EXPECT_EQ(two_->flanks, 2);
}

TEST_F(PpsApi, CreateWithWrongFlankCountEndsTheDaemon)
{
    // The exit happens in a child process, so the slot in this process stays null and TearDown has
    // nothing to free.
    EXPECT_EXIT(PpsCreate(&one_, 3), ::testing::ExitedWithCode(1),
                "Wrong number of flanks to PpsCreate: 3");
    EXPECT_EXIT(PpsCreate(&one_, 0), ::testing::ExitedWithCode(1),
                "Wrong number of flanks to PpsCreate: 0");
}

// ---- PpsConfig: flags, show, usage ----

TEST_F(PpsApi, ConfigWithoutRecordEndsTheDaemon)
{
    std::string out;
    EXPECT_EXIT(config(&one_, "device /dev/pps0", &out), ::testing::ExitedWithCode(1),
                "PpsConfig on NULL");
}

// The epoch is stored as a number: 2 is clear, and both 1 and the initial 0 stand for assert. That
// is why a fresh record already shows assert, with the 0 beside it.
TEST_F(PpsApi, ShowBeforeAndAfterConfiguration)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    // A show request has no words, so the syntax line comes first.
    EXPECT_EQ(show(&two_), std::string(USAGE) +
                           "device:              (none)\n"
                           "flanks:              2\n"
                           "epoch:               assert (0)\n");
    ASSERT_EQ(config(&two_, "device /dev/pps0 clear"), 0);
    EXPECT_EQ(show(&two_), std::string(USAGE) +
                           "device:              /dev/pps0\n"
                           "flanks:              2\n"
                           "epoch:               clear (2)\n");
}

// The words name a device that would open, so the empty table of open descriptors shows that they
// were not acted on. Only the help form prints the syntax line.
TEST_F(PpsApi, HelpAndNegatedFormsDoNothing)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string out;
    EXPECT_EQ(config(&one_, "device /dev/pps0", &out, CFG_HELP), -1);
    EXPECT_EQ(out, std::string(USAGE) + "XXX: pps_config flag 1\n");
    EXPECT_EQ(config(&one_, "device /dev/pps0", &out, CFG_NEGATE), -1);
    EXPECT_EQ(out, "XXX: pps_config flag 2\n");
    EXPECT_EQ(one_->fd, -1);
    EXPECT_TRUE(fk.open.empty());
}

// An empty command still reaches the step that writes the parameters. Without a device it has to
// fail there with the same message as a refused write, but without calling the platform.
TEST_F(PpsApi, NoWordsWithoutDevicePrintsUsageAndFailsToSetParameters)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string out;
    EXPECT_EQ(config(&one_, "", &out), -1);
    EXPECT_EQ(out, std::string(USAGE) + "(none): time_pps_setparams() failed\n");
    EXPECT_EQ(fk.setparams_calls, 0) << "no call on the zeroed handle";
    EXPECT_EQ(one_->flank, 1) << "the epoch flank is stored before the write";
}

// ---- PpsConfig: the device word ----

struct DeviceFailure {
    const char *name;
    int flanks;
    // Applied to a device that has every capability, so each row states only what is lacking. The
    // rows that never reach the new device leave it alone.
    void (*script)(FakeDevice &);
    const char *words;
    const char *message;
};

// The one-flank rows fail for the path or the device itself. The last two fail only because the
// record asks for two flanks and the device captures one.
const DeviceFailure DEVICE_FAILURES[] = {
    {"missing path", 1, [](FakeDevice &) {}, "device", "missing device argument to pps\n"},
    {"no such file", 1, [](FakeDevice &) {}, "device /dev/nope",
     "cannot open /dev/nope: No such file or directory\n"},
    {"not a PPS device", 1, [](FakeDevice &d) { d.pps = false; }, "device /dev/new",
     "/dev/new: does not support PPS-API.\n"},
    {"getcap fails", 1, [](FakeDevice &d) { d.getcap_fails = true; }, "device /dev/new",
     "/dev/new: time_pps_getcap() failed\n"},
    {"two flanks, no clear capture", 2, [](FakeDevice &d) { d.caps = PPS_CAPTUREASSERT; },
     "device /dev/new", "/dev/new: device can not capture clear flank.\n"},
    {"two flanks, no assert capture", 2, [](FakeDevice &d) { d.caps = PPS_CAPTURECLEAR; },
     "device /dev/new", "/dev/new: device can not capture assert flank.\n"},
};

TEST_F(PpsApi, RefusedDeviceKeepsThePreviousOne)
{
    for (const DeviceFailure &c : DEVICE_FAILURES) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh kernel and a fresh record; otherwise the count of open
        // descriptors would carry over from the row before.
        SetUp();
        // A reference to the member itself, so that the record PpsCreate stores there is the one
        // TearDown frees.
        struct ppsdev *&pp = c.flanks == 1 ? one_ : two_;
        ASSERT_EQ(PpsCreate(&pp, c.flanks), 0);
        ASSERT_EQ(config(&pp, "device /dev/pps0"), 0);
        int fd = pp->fd;
        FakeDevice &nd = fk.devices["/dev/new"];
        nd.caps = ALL_MODES;
        c.script(nd);

        std::string out;
        EXPECT_EQ(config(&pp, c.words, &out), -1);
        EXPECT_EQ(out, c.message);
        EXPECT_STREQ(pp->name, "/dev/pps0");
        // The same descriptor, not just the same name, proves that the old device was kept open
        // and not closed and opened again. The new one must therefore be tried before the old one
        // is given up.
        EXPECT_EQ(pp->fd, fd);
        EXPECT_EQ(fk.open.size(), 1u) << "the new path is released again";
        EXPECT_EQ(fk.handles.size(), 1u);
        TearDown();
        // TearDown has freed the record but left the pointer. Without this the next PpsCreate
        // would take it for an existing record, and the last TearDown would free it twice.
        one_ = two_ = nullptr;
    }
}

TEST_F(PpsApi, DeviceSwitchReleasesTheOldDevice)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps1"), 0);
    EXPECT_STREQ(one_->name, "/dev/pps1");
    // One entry left means that the old descriptor was closed. The handle count below says the
    // same for the old handle.
    ASSERT_EQ(fk.open.size(), 1u);
    EXPECT_EQ(fk.open.begin()->second, "/dev/pps1");
    EXPECT_EQ(fk.handles.size(), 1u);
    EXPECT_EQ(one_->mode, ALL_MODES);
}

TEST_F(PpsApi, GetparamsFailureKeepsTheSwitchedDevice)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    // The fake fills the buffer with 0xa5 before it fails, so a record that kept the buffer would
    // write stray mode bits later. The flag stays set, so the second command can succeed only
    // without another read of the parameters.
    fk.devices["/dev/pps1"].getparams_fails = true;
    std::string out;
    EXPECT_EQ(config(&one_, "device /dev/pps1", &out), -1);
    EXPECT_EQ(out, "/dev/pps1: time_pps_getparams() failed\n");
    EXPECT_STREQ(one_->name, "/dev/pps1");
    EXPECT_EQ(fk.open.size(), 1u);

    // The next command writes the requested modes only, nothing of the
    // failed read nor of the previous device.
    ASSERT_EQ(config(&one_, "assert"), 0);
    EXPECT_EQ(fk.devices["/dev/pps1"].params.mode, PPS_CAPTUREASSERT);
}

// ---- PpsConfig: capture, echo and epoch ----

TEST_F(PpsApi, WordsTheDeviceCannotServe)
{
    struct Case {
        const char *words;
        const char *message;
    } cases[] = {
        {"clear", "/dev/pps0: device can not capture clear flank.\n"},
        {"echoassert", "/dev/pps0: device can not echo assert flank.\n"},
        {"echoclear", "/dev/pps0: device can not echo clear flank.\n"},
        {"assert bogus", "unrecognized: \"bogus\"\n"},
    };
    // Narrowed before the device word, because the capabilities are taken when the device is
    // opened.
    fk.devices["/dev/pps0"].caps = PPS_CAPTUREASSERT | PPS_TSFMT_TSPEC;
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    // Configuring the device has already written once, so the count is taken after it. In the last
    // case assert is valid, yet it must not be written since the word after it is unknown.
    int calls = fk.setparams_calls;
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(config(&one_, c.words, &out), -1) << c.words;
        EXPECT_EQ(out, c.message);
    }
    EXPECT_EQ(fk.setparams_calls, calls) << "a failing word ends the command";
    // The refused clear must not move the epoch: it stays at assert, as the device command left
    // it.
    EXPECT_EQ(one_->flank, 1);
}

// Without a device the capabilities are zero, so even assert is refused, and the message has to do
// without a name.
TEST_F(PpsApi, CapabilityWordsWithoutDeviceNameNone)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string out;
    EXPECT_EQ(config(&one_, "assert", &out), -1);
    EXPECT_EQ(out, "(none): device can not capture assert flank.\n");
}

TEST_F(PpsApi, ModeBitsAccumulateAndEpochFollowsTheLastFlankWord)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    EXPECT_EQ(one_->flank, 1) << "without assert or clear the epoch is assert";
    // No capture word: every capture bit the device has is added.
    EXPECT_EQ(fk.devices["/dev/pps0"].params.mode, PPS_CAPTUREBOTH);

    fk.devices["/dev/pps1"].caps = ALL_MODES;
    // The new device starts from its own parameters, here 0, and not from those of pps0. Only
    // clear capture and assert echo are set, as one capture word is enough to stop the default of
    // adding both.
    ASSERT_EQ(config(&one_, "device /dev/pps1 clear echoassert"), 0);
    EXPECT_EQ(fk.devices["/dev/pps1"].params.mode, PPS_CAPTURECLEAR | PPS_ECHOASSERT);
    EXPECT_EQ(one_->flank, 2);
    // No device word, so the new bits join those already set: clear and echoassert, plus echoclear
    // and assert, give all four. The epoch moves from 2 to 1 because assert is the last flank
    // word.
    ASSERT_EQ(config(&one_, "echoclear assert"), 0);
    EXPECT_EQ(fk.devices["/dev/pps1"].params.mode, PPS_CAPTUREBOTH | PPS_ECHOASSERT | PPS_ECHOCLEAR);
    EXPECT_EQ(one_->flank, 1);
}

TEST_F(PpsApi, TwoFlankDeviceCapturesBoth)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    // With two flanks the word picks only the epoch. The clear flank is captured as well, since a
    // pulse needs both of its ends.
    ASSERT_EQ(config(&two_, "device /dev/pps0 assert"), 0);
    EXPECT_EQ(fk.devices["/dev/pps0"].params.mode, PPS_CAPTUREBOTH);
}

TEST_F(PpsApi, SetparamsAndFetchFailures)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    fk.devices["/dev/pps0"].setparams_fails = true;
    std::string out;
    EXPECT_EQ(config(&one_, "device /dev/pps0 clear", &out), -1);
    EXPECT_EQ(out, "/dev/pps0: time_pps_setparams() failed\n");
    // The epoch is changed even though the write failed, so the result of the command says nothing
    // about this field.
    EXPECT_EQ(one_->flank, 2);

    fk.devices["/dev/pps0"].setparams_fails = false;
    fk.devices["/dev/pps0"].fetch_fails = true;
    // The write now works and the command fails one step later, when it fetches the current edges
    // as its baseline.
    EXPECT_EQ(config(&one_, "assert", &out), -1);
    EXPECT_EQ(out, "/dev/pps0: time_pps_fetch() failed\n");
}

TEST_F(PpsApi, ConfigurationTakesTheCurrentEventAsBaseline)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    // Both edges are there before the command runs. Configuration stores assert number 41, and the
    // pickup that finds 41 again sees nothing new.
    set_edges(fk.devices["/dev/pps0"], 41, 99, 5, 40, 99, 100000005);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    EXPECT_EQ(one_->event.assert_sequence, 41u);
    struct ts t[1];
    EXPECT_EQ(PpsPickup(&one_, t, 1), 0) << "a pulse from before the configuration";
}

// ---- PpsPickup from the kernel ----

TEST_F(PpsApi, OneTimestampPickupReportsEachPulseOnce)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    FakeDevice &d = fk.devices["/dev/pps0"];
    // Configuration saw sequence 0, so number 1 is the first pulse. The clear edge stays at 0
    // throughout, because one timestamp needs only the epoch flank.
    set_edges(d, 1, 1000, 250, 0, 0, 0);
    struct ts t[1];
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].fmt, (uint32_t)TS_TIMESPEC);
    EXPECT_EQ(t[0].ts.ts.sec, 1000);
    EXPECT_EQ(t[0].ts.ts.nsec, 250);
    EXPECT_EQ(PpsPickup(&one_, t, 1), 0) << "no new pulse";
    set_edges(d, 2, 1001, 300, 0, 0, 0);
    EXPECT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.sec, 1001);
}

TEST_F(PpsApi, ClearEpochInOneTimestampPickup)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0 clear"), 0);
    FakeDevice &d = fk.devices["/dev/pps0"];
    // The assert number moves from 0 to 5 and must be ignored, as the epoch is clear. The next
    // step leaves it alone and moves only the clear number.
    set_edges(d, 5, 2000, 0, 0, 0, 0);
    struct ts t[1];
    EXPECT_EQ(PpsPickup(&one_, t, 1), 0) << "only an assert edge came";
    set_edges(d, 5, 2000, 0, 1, 2000, 200000000);
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.sec, 2000);
    EXPECT_EQ(t[0].ts.ts.nsec, 200000000);
}

TEST_F(PpsApi, ClearEpochInTwoTimestampPickup)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    ASSERT_EQ(config(&two_, "device /dev/pps0 clear"), 0);
    // Clear at 10.9 starts the pulse, assert at 11.0 ends it.
    set_edges(fk.devices["/dev/pps0"], 11, 11, 0, 10, 10, 900000000);
    struct ts t[2];
    ASSERT_EQ(PpsPickup(&two_, t, 2), 2);
    EXPECT_EQ(t[0].ts.ts.sec, 10);
    EXPECT_EQ(t[0].ts.ts.nsec, 900000000);
    EXPECT_EQ(t[1].ts.ts.sec, 11);
    EXPECT_EQ(t[1].ts.ts.nsec, 0);
}

TEST_F(PpsApi, TwoTimestampPickupWaitsForTheEndFlank)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    FakeDevice &d = fk.devices["/dev/pps0"];
    // Both edges carry number 3 when the device is configured, so this pulse is the baseline and
    // the first pickup gives nothing.
    set_edges(d, 3, 100, 0, 3, 100, 100000000);
    ASSERT_EQ(config(&two_, "device /dev/pps0"), 0);
    struct ts t[2];
    EXPECT_EQ(PpsPickup(&two_, t, 2), 0);

    // The next pulse has started; the clear edge is still the previous one.
    set_edges(d, 4, 101, 0, 3, 100, 100000000);
    EXPECT_EQ(PpsPickup(&two_, t, 2), 0);
    // Its clear edge arrives with a new sequence number but is still
    // earlier than the start: not remembered, looked at again.
    set_edges(d, 5, 102, 0, 4, 101, 200000000);
    EXPECT_EQ(PpsPickup(&two_, t, 2), 0);
    // The clear edge at 102.2 now follows the assert edge at 102.0, which completes the pulse. The
    // one at 101.2 was new as well but lay before the start, and pairing it would have given a
    // negative length.
    set_edges(d, 5, 102, 0, 5, 102, 200000000);
    ASSERT_EQ(PpsPickup(&two_, t, 2), 2);
    EXPECT_EQ(t[0].ts.ts.sec, 102);
    EXPECT_EQ(t[1].ts.ts.sec, 102);
    EXPECT_EQ(t[1].ts.ts.nsec, 200000000);
    EXPECT_EQ(PpsPickup(&two_, t, 2), 0);
}

// The two cases differ: an empty slot is logged and counts as no pulse, while a record without a
// device is an error and returns -1.
TEST_F(PpsApi, PickupOnEmptySlotOrWithoutDevice)
{
    struct ts t[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(PpsPickup(&one_, t, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PpsPickup(NULL)"), std::string::npos);

    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(PpsPickup(&one_, t, 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("time_pps_fetch() failed: "),
              std::string::npos);
}

TEST_F(PpsApi, KernelFetchFailureIsAnError)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    fk.devices["/dev/pps0"].fetch_fails = true;
    struct ts t[1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(PpsPickup(&one_, t, 1), -1);
    // The reason is compared with strerror(EIO), the value the fake sets, so errno has to survive
    // from the fetch until the message is built.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("time_pps_fetch() failed: " +
                                                          std::string(strerror(EIO))),
              std::string::npos);
}

// ---- simulation files ----

TEST_F(PpsApi, SimulationLineOfAHundredMillisecondPulse)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    // A line holds seconds, a dot with nanoseconds and a sequence number, first for the assert
    // edge and then for the clear edge.
    std::string file = write("sim", "100 .500000000 7 100 .600000000 7\n");
    ASSERT_EQ(config(&two_, "device /dev/pps0 simulate " + file), 0);
    struct ts t[2];
    ASSERT_EQ(PpsPickup(&two_, t, 2), 2);
    EXPECT_EQ(t[0].fmt, (uint32_t)TS_TIMESPEC);
    EXPECT_EQ(t[0].ts.ts.sec, 100);
    EXPECT_EQ(t[0].ts.ts.nsec, 500000000);
    EXPECT_EQ(t[1].ts.ts.sec, 100);
    EXPECT_EQ(t[1].ts.ts.nsec, 600000000);
    EXPECT_NEAR(TsDiff(&t[1], &t[0]), 0.1, 1e-8);
}

// A line of a two-flank device is handed out once the system clock has
// passed the pulse it describes, not earlier: the pulse after a minute mark comes in its own
// second, not one second early at the poll after the last pulse.
TEST_F(PpsApi, SimulationLineWaitsForItsPulse)
{
    ASSERT_EQ(PpsCreate(&two_, 2), 0);
    std::string file = write("sim", "58 .048000000 1 58 .148000000 1\n"
                                    "60 .048000000 2 60 .248000000 2\n");
    ASSERT_EQ(config(&two_, "device /dev/pps0 simulate " + file), 0);
    struct ts t[2];
    const struct {
        struct timespec now;
        int got;
        int32_t sec;  // of the leading edge handed out
    } polls[] = {
        {{58, 100000000}, 0, 0},  // not ended yet
        {{58, 193000000}, 2, 58},
        {{59, 193000000}, 0, 0},  // the minute mark: nothing
        {{59, 303000000}, 0, 0},
        {{60, 193000000}, 0, 0},  // a one bit: not ended at the first instant
        {{60, 303000000}, 2, 60},
    };
    // The rows depend on their order, as they share one record and one position in the file. The
    // pulse from 60.048 to 60.248 is refused at three polls and must still be there at 60.303, so
    // a line that was read too early has to be kept.
    for (const auto &p : polls) {
        sys_now = p.now;
        ASSERT_EQ(PpsPickup(&two_, t, 2), p.got) << p.now.tv_sec << "." << p.now.tv_nsec;
        if (p.got) {
            EXPECT_EQ(t[0].ts.ts.sec, p.sec);
        }
    }
    // A one-flank device takes a line at each pickup.
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps1 simulate " + file), 0);
    // Second 10 is well before the pulse at 58, and the line is handed out all the same. This
    // record opens the file for itself and starts at the first line, wherever the other one
    // stands.
    sys_now = {10, 0};
    EXPECT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.sec, 58);
}

TEST_F(PpsApi, SimulationLinesAreEventsInTurn)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string file = write("sim", "5 .5 1 5 .9 1\n"      // ".5" is five nanoseconds
                                    "5 .5 1 5 .9 1\n"      // the same pulse again
                                    "6 .000000007 2 6 .1 2"); // no final newline
    ASSERT_EQ(config(&one_, "device /dev/pps0 simulate " + file), 0);
    struct ts t[1];
    // The second line repeats sequence number 1, so its pickup uses the line up but reports
    // nothing. The third has number 2 and counts again. After it the file is at its end, which
    // ends the process.
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.sec, 5);
    EXPECT_EQ(t[0].ts.ts.nsec, 5);
    EXPECT_EQ(PpsPickup(&one_, t, 1), 0);
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.nsec, 7);
    EXPECT_EXIT(PpsPickup(&one_, t, 1), ::testing::ExitedWithCode(1), "EOF on pps simulate file");
}

TEST_F(PpsApi, MalformedSimulationLines)
{
    const char *bad[] = {
        "100 .500000000 7 100 .600000000",     // five numbers
        "100 500000000 7 100 600000000 7",     // no dots
        "100 .1000000000 7 100 .600000000 7",  // more than a second of nanoseconds
        "",
        // Out of range: scanf read these as 4294967291 and 4294967295.
        "-5 .500000000 7 100 .600000000 7",
        "100 .500000000 -5 100 .600000000 7",
        "100 .500000000 7 99999999999999999999 .600000000 7",
        "100 .500000000 7 100 .600000000 4294967296",
        "100 .-5 7 100 .600000000 7",
    };
    std::string text;
    for (const char *b : bad)
        text += std::string(b) + "\n";
    // Over-long: the numbers fit, the blanks after them push it past 199.
    text += "1 .1 1 1 .2 1" + std::string(200, ' ') + "9 .9 9 9 .9 9\n";
    // A good line at the end shows that the reader is back in step. The tail of the over-long line
    // would itself pass as a line, so a reader that resumed in the middle of it would report
    // second 9 and not 2.
    text += "2 .3 2 2 .4 2\n";
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string file = write("sim", text);
    ASSERT_EQ(config(&one_, "device /dev/pps0 simulate " + file), 0);
    struct ts t[1];
    // One more than the array, for the over-long line. Each pickup must use up exactly one line,
    // the empty one included, or the good line would come too early or too late.
    for (size_t i = 0; i < std::size(bad) + 1; i++) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(PpsPickup(&one_, t, 1), -1) << "line " << i;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("format error in pps simulate file"),
                  std::string::npos);
    }
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1) << "the over-long line is skipped whole";
    EXPECT_EQ(t[0].ts.ts.sec, 2);
    EXPECT_EQ(t[0].ts.ts.nsec, 3);
}

TEST_F(PpsApi, SimulationFieldsAtTheirLimitsAreAccepted)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    // Seconds and sequence numbers go up to 2^32 - 1 and nanoseconds up to 999999999. A plus sign
    // is accepted, and zero is a valid value in each field of the clear edge.
    std::string file = write("sim", "4294967295 .999999999 4294967295 +0 .0 0\n");
    ASSERT_EQ(config(&one_, "device /dev/pps0 simulate " + file), 0);
    struct ts t[1];
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1);
    // The cast compares the value as unsigned, since 4294967295 would read as -1 in a signed field
    // of 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(t[0].ts.ts.sec), 4294967295u);
    EXPECT_EQ(t[0].ts.ts.nsec, 999999999);
}

TEST_F(PpsApi, SimulateRefusesWhatIsNotARegularFile)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0"), 0);
    std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "not a regular file"},   // would wait for a writer
        {"/dev/zero", "not a regular file"}, // would never end a line
        {dir_.string(), strerror(EISDIR)},
    };
    // The command itself succeeds, because the device set up above still takes its parameters. The
    // refusal shows only in the output and in the stream that stays null.
    for (const auto &[path, why] : cases) {
        SCOPED_TRACE(path);
        std::string out;
        EXPECT_EQ(config(&one_, "simulate " + path, &out), 0);
        EXPECT_EQ(out, "could not open pps simulate file " + path + ": " + why + "\n");
        EXPECT_EQ(one_->simulate, nullptr);
    }
}

TEST_F(PpsApi, LongestSimulationLineIsAccepted)
{
    std::string line = "3 .3 3 3 .4 3";
    // The numbers take 13 characters and 186 blanks fill the line up to 199. The newline comes on
    // top and does not count towards the limit.
    line += std::string(199 - line.size(), ' ');
    ASSERT_EQ(line.size(), 199u);
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    ASSERT_EQ(config(&one_, "device /dev/pps0 simulate " + write("sim", line + "\n")), 0);
    struct ts t[1];
    EXPECT_EQ(PpsPickup(&one_, t, 1), 1);
}

TEST_F(PpsApi, SimulateFileReplacedOrMissing)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string a = write("a", "1 .1 1 1 .2 1\n");
    std::string b = write("b", "2 .1 2 2 .2 2\n");
    ASSERT_EQ(config(&one_, "device /dev/pps0 simulate " + a), 0);
    ASSERT_EQ(config(&one_, "simulate " + b), 0);
    struct ts t[1];
    // Second 2 can only come from the first line of the new file. Had the old stream been kept,
    // this would be 1.
    ASSERT_EQ(PpsPickup(&one_, t, 1), 1);
    EXPECT_EQ(t[0].ts.ts.sec, 2);

    std::string out;
    std::string missing = (dir_ / "missing").string();
    // A file that can't be opened still ends the simulation that was running, and the command
    // returns 0. A missing path, tried last, is an error of the command and returns -1.
    EXPECT_EQ(config(&one_, "simulate " + missing, &out), 0);
    EXPECT_EQ(out, "could not open pps simulate file " + missing + ": No such file or directory\n");
    EXPECT_EQ(one_->simulate, nullptr) << "back to the kernel";

    EXPECT_EQ(config(&one_, "simulate", &out), -1);
    EXPECT_EQ(out, "missing simulate argument to pps\n");
}

TEST_F(PpsApi, SimulateWithoutDeviceStillFeedsPickups)
{
    ASSERT_EQ(PpsCreate(&one_, 1), 0);
    std::string out;
    // Nothing to set without a device: the line succeeds, so a start-up
    // file that replays pulses passes its check.
    EXPECT_EQ(config(&one_, "simulate " + write("sim", "1 .1 1 1 .2 1\n"), &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fk.setparams_calls, 0);
    struct ts t[1];
    // The record has no descriptor, so a fetch from the kernel would fail with -1. The 1 shows
    // that the file is asked in its place.
    EXPECT_EQ(PpsPickup(&one_, t, 1), 1);
}

} // namespace
