// The exporter's reading of status files and its metric text: label
// escaping, source kinds, what a file's chunks turn into, and files that
// are damaged or change while they are read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "harness.h"
#include "metrics.h"
#include "statusread.h"

namespace {

// A status file put together chunk by chunk, as the daemon lays it out.
struct FileBuilder {
    // The file's bytes so far. Each chunk is appended here, and source() hands out references into
    // this buffer, so a later append may leave them dangling.
    std::string b;
    // The length stored in the header counts the header itself as well as the payload, so the next
    // chunk starts exactly that many bytes after this one.
    void chunk(uint32_t tag, const void *p, size_t len)
    {
        struct shmem_hdr h {};
        h.tag = tag;
        h.length = static_cast<uint32_t>(sizeof h + len);
        b.append(reinterpret_cast<const char *>(&h), sizeof h);
        b.append(static_cast<const char *>(p), len);
    }
    void identity()
    {
        struct horlo_id id {};
        id.major = id.minor = 1;
        chunk(SHMEM_TAG_ID, &id, sizeof id);
    }
    // Appends a live source record and returns a reference to its copy inside b, so that a test
    // can change fields afterwards. Use the reference before the next chunk is added: the append
    // may move the buffer.
    struct source &source(const char *name, uint32_t idx, double offset)
    {
        struct source s {};
        s.idx = idx;
        snprintf(s.name, sizeof s.name, "%s", name);
        s.state = SRC_UTC;
        s.votes = 1;
        s.los_timeout = 60;
        s.last_delta = offset;
        // Only the deviation is filled in. The sample count n stays 0, so a test that wants an
        // estimate exported has to raise n itself.
        for (struct timeline &t : s.t)
            t.a = 1.0;
        chunk(SHMEM_TAG_SRC, &s, sizeof s);
        return *reinterpret_cast<struct source *>(&b[b.size() - sizeof s]);
    }
};

// Takes the whole path the exporter takes: the bytes go to a real file, status_read opens it by
// name, and the text is made from the snapshot alone, after the file is gone. A failed read is not
// reported here but passed on to render_metrics as ok.
std::string render(const std::string &bytes, text_format f = text_format::PROMETHEUS)
{
    char templ[] = "/tmp/exporter_test.XXXXXX";
    int fd = mkstemp(templ);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    status_snapshot snap;
    std::string error;
    const bool ok = status_read(templ, snap, error);
    unlink(templ);
    return render_metrics(snap, ok, f);
}

bool has_line(const std::string &text, const std::string &line)
{
    // The added line feed lets the first line match too. Matching up to both line ends keeps
    // "horlo_stratum 2" from being found in "horlo_stratum 25".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

struct EscapeCase {
    const char *what;
    std::string in, out;
};

TEST(ExporterMetrics, LabelValuesAreEscapedAndKeptUtf8)
{
    // Bytes that form no valid UTF-8 are replaced one by one, each with its own U+FFFD (EF BF BD):
    // the cut E2 82 gives two of them, the four bytes beyond U+10FFFF give four.
    const EscapeCase cases[] = {
        {"plain", "dcf77_0", "dcf77_0"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"line feed", "a\nb", "a\\nb"},
        {"valid multibyte", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x95\x90", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x95\x90"},
        {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"cut sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong encoding", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const EscapeCase &c : cases)
        EXPECT_EQ(metric_label_escape(c.in), c.out) << c.what;
}

TEST(ExporterMetrics, SourceKindFromItsName)
{
    // A kind is the part before an underscore that is followed by a number. Four dotted numbers
    // count as an NTP peer, three or five do not. What fits neither form becomes "other", so odd
    // names cannot add new values of the type label.
    const std::pair<const char *, const char *> cases[] = {
        {"dcf77_0", "dcf77"}, {"m12_12", "m12"},     {"192.168.1.10", "ntp"},
        {"ppsclock_3", "ppsclock"}, {"1.2.3", "other"}, {"1.2.3.4.5", "other"},
        {"_1", "other"},      {"dcf77_", "other"},   {"a b_1", "other"},
        {"", "other"},        {"dcf77_x", "other"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(source_type(c.first), c.second) << c.first;
}

TEST(ExporterMetrics, ChunksBecomeTheirMetrics)
{
    FileBuilder f;
    f.identity();
    struct horlo_shmem ntp {};
    ntp.clockstate = UTC_LOCK;
    f.chunk(SHMEM_TAG_NTP, &ntp, sizeof ntp);
    struct horlo_sysstat sys {};
    sys.pll_locked = 1;
    sys.pll_stage = 5;
    sys.stratum = 2;
    // Selects by idx, not by position: 10001 is m12_1 below, so its selected metric must be 1 and
    // that of dcf77_0 must be 0.
    sys.selected = 10001;
    sys.offset_valid = 1;
    sys.offset = -2.5e-6;
    // Stored as a fraction and exported in parts per million, hence 12.5 in the expected text.
    sys.frequency = 12.5e-6;
    sys.steps = 3;
    f.chunk(SHMEM_TAG_SYS, &sys, sizeof sys);
    f.source("dcf77_0", 10000, 1e-3);
    // The reference points into f.b, so all four writes through it must come before the next chunk
    // is appended.
    struct source &m12 = f.source("m12_1", 10001, -2.5e-6);
    // The slot index is the power of two of the averaging time: slot 3 appears as tau_seconds="8",
    // and slot 4 would appear as "16".
    m12.t[3].n = 8;
    m12.t[3].a = 4e-9;
    m12.t[4].n = 2;
    m12.t[4].a = 7e-9; // too few samples to count
    // Counters are joined to their source by idx: 4 losses and 900 samples for 10001. Source 10000
    // gets no such chunk, and its loss counter must then be absent rather than 0.
    struct horlo_srcstat st {10001, 4, 900, 0};
    f.chunk(SHMEM_TAG_SRCS, &st, sizeof st);
    // Deleted, and a second live record of a name already seen.
    f.source("m12_2", 10002, 0.5).flags = SRC_F_DELETED;
    f.source("dcf77_0", 10003, 0.25);
    // Two chunks of the same tag are added up: 7 + 5 gives 12 requests, and 0 + 3 gives 3 clients.
    struct horlo_ntpstat n1 {}, n2 {};
    n1.requests = 7;
    n1.drop_unsynchronised = 2;
    n2.requests = 5;
    n2.clients = 3;
    f.chunk(SHMEM_TAG_NTPS, &n1, sizeof n1);
    f.chunk(SHMEM_TAG_NTPS, &n2, sizeof n2);

    const std::string t = render(f.b);
    const char *lines[] = {
        "horlo_status_file_readable 1",
        "horlo_clock_state{state=\"utc_lock\"} 1",
        "horlo_clock_state{state=\"nosrc\"} 0",
        "horlo_pll_locked 1",
        "horlo_pll_stage 5",
        "horlo_stratum 2",
        "horlo_system_offset_seconds -2.5e-06",
        "horlo_frequency_ppm 12.5",
        "horlo_clock_steps_total 3",
        "horlo_source_offset_seconds{name=\"dcf77_0\",type=\"dcf77\"} 0.001",
        "horlo_source_state{name=\"m12_1\",type=\"m12\",state=\"utc\"} 1",
        "horlo_source_selected{name=\"m12_1\",type=\"m12\"} 1",
        "horlo_source_selected{name=\"dcf77_0\",type=\"dcf77\"} 0",
        "horlo_source_losses_total{name=\"m12_1\",type=\"m12\"} 4",
        "horlo_source_samples_total{name=\"m12_1\",type=\"m12\"} 900",
        "horlo_source_allan_deviation{name=\"m12_1\",type=\"m12\",tau_seconds=\"8\"} 4e-09",
        "horlo_ntp_requests_total 12",
        "horlo_ntp_drops_total{cause=\"unsynchronised\"} 2",
        "horlo_ntp_clients 3",
    };
    for (const char *l : lines)
        EXPECT_TRUE(has_line(t, l)) << l << "\n" << t;
    EXPECT_EQ(t.find("m12_2"), std::string::npos) << "a deleted source";
    // Searches the whole text, so no other value in this test may print with these digits in it.
    EXPECT_EQ(t.find("0.25"), std::string::npos) << "the second record of a name";
    EXPECT_EQ(t.find("tau_seconds=\"16\""), std::string::npos) << "an estimate of two samples";
    EXPECT_EQ(t.find("losses_total{name=\"dcf77_0\""), std::string::npos) << "no counters chunk";

    // OpenMetrics: counters named without their suffix, units, the end.
    const std::string om = render(f.b, text_format::OPENMETRICS);
    EXPECT_TRUE(has_line(om, "# TYPE horlo_clock_steps counter")) << om;
    EXPECT_TRUE(has_line(om, "horlo_clock_steps_total 3")) << om;
    EXPECT_TRUE(has_line(om, "# UNIT horlo_system_offset_seconds seconds")) << om;
    EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
}

// Whatever the bytes, the walk ends, keeps what it could read and says why
// it stopped.
TEST(ExporterMetrics, DamagedFilesGiveWhatTheyHold)
{
    FileBuilder good;
    good.identity();
    struct horlo_shmem ntp {};
    ntp.clockstate = COAST;
    good.chunk(SHMEM_TAG_NTP, &ntp, sizeof ntp);
    // Offset of the source chunk's header. The cuts and the changed lengths below are all placed
    // relative to it.
    const size_t src_at = good.b.size();
    good.source("dcf77_0", 10000, 1e-3);
    // Changes the length in a copy, so good.b stays whole for the other cases. It relies on the
    // length field lying four bytes into the header.
    auto with_length = [&](uint32_t len) {
        std::string b = good.b;
        std::memcpy(&b[src_at + 4], &len, sizeof len);
        return b;
    };
    // The three flags say which chunks must survive. A null problem means that none may be
    // recorded; otherwise it is a part of the first one.
    struct Case {
        const char *what;
        std::string bytes;
        bool identity, state, source;
        const char *problem;
    };
    // What counts is whether the record's own bytes are there. With the length past the end they
    // are, so the source is kept and the problem noted; cut after 100 bytes they are not, and it
    // is dropped. The length 0xfffffff0 would also wrap if added to the offset in 32 bits, landing
    // 16 bytes before the chunk.
    const Case cases[] = {
        {"whole", good.b, true, true, true, nullptr},
        {"cut inside the source record", good.b.substr(0, src_at + 100), true, true, false,
         "file ends inside"},
        {"cut inside a header", good.b.substr(0, src_at + 7), true, true, false, "truncated chunk header"},
        {"length past the end", with_length(0xfffffff0U), true, true, true, "runs past the end"},
        {"length shorter than a header", with_length(3), true, true, false, "shorter than its header"},
        {"length shorter than the record", with_length(100), true, true, false, "chunk too short"},
        {"empty", "", false, false, false, nullptr},
        {"garbage", std::string(5000, '\xff'), false, false, false, "runs past the end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char templ[] = "/tmp/exporter_test.XXXXXX";
        int fd = mkstemp(templ);
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        status_snapshot snap;
        // The write left the descriptor's position at the end of the file, so the reader must not
        // depend on that position.
        status_read_fd(fd, snap);
        close(fd);
        unlink(templ);
        EXPECT_EQ(snap.have_id, c.identity);
        EXPECT_EQ(snap.have_ntp && snap.ntp.clockstate == COAST, c.state);
        EXPECT_EQ(snap.sources.size(), c.source ? 1u : 0u);
        if (c.problem) {
            ASSERT_FALSE(snap.problems.empty());
            EXPECT_NE(snap.problems.front().find(c.problem), std::string::npos) << snap.problems.front();
        } else {
            EXPECT_TRUE(snap.problems.empty());
        }
        // Although the read is passed as successful, the file counts as readable only if its
        // identity chunk was found.
        EXPECT_TRUE(has_line(render_metrics(snap, true, text_format::PROMETHEUS),
                             std::string("horlo_status_file_readable ") + (c.identity ? "1" : "0")));
    }
}

TEST(ExporterMetrics, AFifoOrAMissingFileIsNoStatusFile)
{
    char dir[] = "/tmp/exporter_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, which would hang the
    // exporter on such a path.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    status_snapshot snap;
    std::string error;
    EXPECT_FALSE(status_read(fifo, snap, error)); // returns at once: nobody writes
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // Uses the same error string again, so the second failure has to replace the first message.
    EXPECT_FALSE(status_read(std::string(dir) + "/missing", snap, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_TRUE(has_line(render_metrics(snap, false, text_format::PROMETHEUS), "horlo_status_file_readable 0"));
    unlink(fifo.c_str());
    rmdir(dir);
}

// A file cut short and grown again while it is read, over and over: a
// reader that mapped it would fault on the pages beyond the end.
TEST(ExporterMetrics, AFileShrinkingWhileReadIsNoFault)
{
    FileBuilder f;
    f.identity();
    for (uint32_t i = 0; i < 40; i++)
        f.source("m12_1", 10000 + i, 1e-6);
    // Pads with zeros to a multiple of 4096, for example 5000 bytes to 8192. The reader also meets
    // this zero tail after the last record.
    f.b.resize((f.b.size() + 4095) / 4096 * 4096, '\0');
    char templ[] = "/tmp/exporter_test.XXXXXX";
    int fd = mkstemp(templ);
    ASSERT_EQ(write(fd, f.b.data(), f.b.size()), static_cast<ssize_t>(f.b.size()));
    std::atomic<bool> done{false};
    // Opens the file by name for its own descriptor, so the file may be unlinked only after the
    // join.
    std::thread cutter([&] {
        int w = open(templ, O_WRONLY);
        // Even rounds cut to 0 bytes, odd ones to 100, and each then writes the full contents
        // back. The results are dropped on purpose; the round limit ends the thread even if done
        // is never set.
        for (int i = 0; !done && i < 100000; i++) {
            (void)!ftruncate(w, i % 2 ? 100 : 0);
            (void)!pwrite(w, f.b.data(), f.b.size(), 0);
        }
        close(w);
    });
    size_t partial = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; i++) {
        status_snapshot snap;
        status_read_fd(fd, snap);
        // How many records a read catches depends on timing, so only the upper bound is checked.
        // This must not become an ASSERT: returning from here would destroy a thread that has not
        // been joined, which ends the program.
        EXPECT_LE(snap.sources.size(), 40u);
        partial += snap.sources.size() < 40;
    }
    done = true;
    cutter.join();
    close(fd);
    unlink(templ);
    // Recorded but not checked, as a run in which no read met a cut is possible.
    RecordProperty("partial_reads", static_cast<int>(partial));
}

} // namespace
