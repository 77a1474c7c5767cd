// Reading trace images: header checks, records, time stamps, and damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <list>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "builders.h"
#include "trace_reader.h"
#include "trace_source.h"

using namespace ztrace::decode;
using namespace dectest;

namespace {

// Records point into their image: the images read here live as long as the test.
std::optional<TraceFile> read(const Bytes &image, std::string *error = nullptr)
{
    // A list never relocates its elements, so an image handed to an earlier call keeps its address
    // as later ones are added. Each call stores its own copy, which is why callers may pass the
    // temporary that b.image() returns.
    static std::list<Bytes> kept;
    std::string e;
    auto t = read_trace(kept.emplace_back(image), "test.ztr", &e);
    if (error)
        *error = e;
    return t;
}

// Lists the record indices in the order the reader returned them. The tests number their messages,
// so one comparison shows which records were read, which were passed over and in what order.
std::vector<uint16_t> indices(const TraceFile &t)
{
    std::vector<uint16_t> v;
    for (const Record &r : t.records)
        v.push_back(r.index);
    return v;
}

// ---- the header ----

struct HeaderCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // nothing but letters, digits and underscores.
    const char *what;
    void (*bend)(TraceBuilder &);
    // A part of the expected message, looked for anywhere in the reader's error text.
    const char *error;
};

class BadHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeader, IsNotATrace)
{
    TraceBuilder b;
    // A well-formed chunk and message come first, so the field bent afterwards is what makes the
    // file unreadable. The image is built after the bend, since later changes to the builder would
    // not reach bytes already produced.
    b.message(b.chunk(1, 1), {});
    GetParam().bend(b);
    std::string error;
    EXPECT_FALSE(read(b.image(), &error));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BadHeader,
    testing::Values(
        HeaderCase{"magic", [](TraceBuilder &b) { b.header.magic[7] = '2'; }, "bad magic"},
        HeaderCase{"version", [](TraceBuilder &b) { b.header.version = 1; }, "version 1"},
        HeaderCase{"version_newer", [](TraceBuilder &b) { b.header.version = ZTR_VERSION + 1; }, "unsupported trace version"},
        HeaderCase{"header_small", [](TraceBuilder &b) { b.header.header_size = 4096; }, "header size"},
        HeaderCase{"header_beyond_file", [](TraceBuilder &b) { b.header.header_size = 1u << 30; }, "header size"},
        HeaderCase{"chunk_zero", [](TraceBuilder &b) { b.header.chunk_size = 0; }, "chunk size"},
        HeaderCase{"chunk_unaligned", [](TraceBuilder &b) { b.header.chunk_size = 1020; }, "chunk size"},
        HeaderCase{"chunk_huge", [](TraceBuilder &b) { b.header.chunk_size = 0x80000000u; }, "chunk size"},
        HeaderCase{"clock_unknown", [](TraceBuilder &b) { b.header.clock = 2; }, "clock"},
        // The magic is written last: a file without it was never set up.
        HeaderCase{"setup_unfinished", [](TraceBuilder &b) { std::memset(b.header.magic, 0, 8); },
                   "trace set-up did not finish"}),
    [](const testing::TestParamInfo<HeaderCase> &i) { return std::string(i.param.what); });

TEST(Reader, TablesAndRecordFields)
{
    TraceBuilder b;
    b.module(1, "netd");
    b.module(2, std::string(40, 'm')); // unterminated: cut at the slot's end
    b.object(0, "/usr/lib/libnet.so");
    b.program("/usr/bin/netd");
    b.catalogue(3, digest_of(1), 1);
    b.catalogue(4, digest_of(2), 1, false); // not ready: its digest is not trusted
    // The thread number 77 is given to the chunk, not to the message. The record's tid checked
    // below must therefore be taken over from the chunk that holds it.
    size_t c = b.chunk(77, 1);
    b.message(c, {.catalogue = 3, .index = 9, .module = 1, .time = kBaseMono + 5, .level = 3u << 24 | 4, .indent = 2},
              Payload().u32(0xa1b2c3d4));
    auto t = read(b.image());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pid, kTracePid);
    EXPECT_EQ(t->program, "/usr/bin/netd");
    EXPECT_EQ(t->module_name(0), "");
    EXPECT_EQ(t->module_name(1), "netd");
    // A name that fills its slot has no closing zero, so the reader has to stop at the slot's
    // width: 40 characters go in and 32 come out.
    EXPECT_EQ(t->module_name(2), std::string(32, 'm'));
    // An identifier without a name gives an empty string, so callers can look up whatever number a
    // record carries without checking it first.
    EXPECT_EQ(t->module_name(999), "");
    EXPECT_EQ(t->objects[0], "/usr/lib/libnet.so");
    EXPECT_TRUE(t->catalogues[3].ready);
    EXPECT_EQ(t->catalogues[3].digest, digest_of(1));
    EXPECT_EQ(t->catalogues[3].object, 1u);
    EXPECT_FALSE(t->catalogues[4].ready);
    // Slot 0 was never filled in. It has to look the same as a catalogue that was announced but is
    // not ready.
    EXPECT_FALSE(t->catalogues[0].ready);
    ASSERT_EQ(t->records.size(), 1u);
    const Record &r = t->records[0];
    EXPECT_EQ(r.tid, 77u);
    EXPECT_EQ(r.kind, ZTR_KIND_MESSAGE);
    EXPECT_EQ(r.catalogue, 3);
    EXPECT_EQ(r.index, 9);
    EXPECT_EQ(r.module, 1);
    EXPECT_EQ(r.indent, 2);
    EXPECT_EQ(r.level, 3u << 24 | 4);
    // The message was stamped 5 ns after kBaseMono, the monotonic counterpart of kBaseReal, so it
    // lands 5 ns after kBaseReal.
    EXPECT_EQ(r.ts_ns, static_cast<int64_t>(kBaseReal + 5));
    EXPECT_EQ(r.payload.size(), 8u); // padded to eight bytes
    // Words are stored with the lowest byte first, so 0xa1b2c3d4 begins with 0xd4.
    EXPECT_EQ(r.payload[0], 0xd4);
    EXPECT_TRUE(t->warnings.empty());
}

// The tables read the same from a file of version 5, each table in one piece,
// as from one of this version, which keeps each table's first slots in the
// header's first two pages: slots on either side of that split included.
TEST(Reader, TablesOfVersionFiveAndSix)
{
    for (uint32_t version : {ZTR_VERSION_WHOLE_TABLES, ZTR_VERSION}) {
        SCOPED_TRACE(version);
        TraceBuilder b;
        b.header.version = version;
        for (uint16_t id : {1, 16, 17, 256})
            b.module(id, "mod" + std::to_string(id));
        for (size_t slot : {size_t{0}, size_t{13}, size_t{14}, size_t{63}})
            b.object(slot, "/lib/obj" + std::to_string(slot) + ".so");
        for (uint8_t slot : {0, 31, 32, 255})
            b.catalogue(slot == 255 ? ZTR_MAX_CATALOGUES - 1 : slot, digest_of(slot), 1);
        auto t = read(b.image());
        ASSERT_TRUE(t);
        for (uint16_t id : {1, 16, 17, 256})
            EXPECT_EQ(t->module_name(id), "mod" + std::to_string(id));
        EXPECT_EQ(t->module_name(2), "");
        for (size_t slot : {size_t{0}, size_t{13}, size_t{14}, size_t{63}})
            EXPECT_EQ(t->objects[slot], "/lib/obj" + std::to_string(slot) + ".so");
        EXPECT_EQ(t->objects[1], "");
        for (uint8_t slot : {0, 31, 32, 255}) {
            const CatalogueSlot &c = t->catalogues[slot == 255 ? ZTR_MAX_CATALOGUES - 1 : slot];
            EXPECT_TRUE(c.ready) << int(slot);
            EXPECT_EQ(c.digest, digest_of(slot)) << int(slot);
        }
        EXPECT_FALSE(t->catalogues[1].ready);
        EXPECT_TRUE(t->warnings.empty());
    }
}

// ---- time stamps ----

struct TimeCase {
    const char *what;
    uint32_t clock;
    uint64_t ticks_per_sec;
    // The chunk's pair names one moment on both clocks. A stamp is the distance from
    // chunk_base_time, converted to nanoseconds if it counts ticks, added to chunk_base_mono and
    // then moved from kBaseMono to kBaseReal.
    uint64_t chunk_base_time, chunk_base_mono, time;
    int64_t expected; // nanoseconds after kBaseReal
};

class Times : public testing::TestWithParam<TimeCase> {};

TEST_P(Times, FromTheChunkPair)
{
    const TimeCase &c = GetParam();
    TraceBuilder b;
    b.header.clock = c.clock;
    b.header.ticks_per_sec = c.ticks_per_sec;
    // Any stamp computed from this value instead of the chunk's own base would miss the expected
    // result.
    b.header.base_time = 123; // the file's pair only anchors the realtime base
    b.message(b.chunk(1, 1, c.chunk_base_time, c.chunk_base_mono), {.time = c.time});
    auto t = read(b.image());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->records.size(), 1u);
    // Subtracted as signed numbers, because a message may precede the base and then has a negative
    // offset.
    EXPECT_EQ(t->records[0].ts_ns - static_cast<int64_t>(kBaseReal), c.expected);
}

// In mono_later_chunk, 950 - 900 is 50, and the chunk began 1000 after the base, which gives 1050.
// In ticks, 3'000'000'001 ticks at 3 GHz are one second and a dropped third of a nanosecond, plus
// the chunk's offset of 1. In ticks_backwards, 4e9 - 10e9 is -6e9 ticks, or minus two seconds.
INSTANTIATE_TEST_SUITE_P(
    Clocks, Times,
    testing::Values(
        TimeCase{"mono_same_pair", 0, 0, kBaseMono, kBaseMono, kBaseMono + 7, 7},
        TimeCase{"mono_later_chunk", 0, 0, 900, kBaseMono + 1000, 950, 1050},
        TimeCase{"mono_before_base", 0, 0, 900, kBaseMono, 800, -100},
        TimeCase{"ticks", 1, 3'000'000'000ull, 10, kBaseMono + 1, 10 + 3'000'000'001ull, 1 + 1'000'000'000},
        TimeCase{"ticks_backwards", 1, 3'000'000'000ull, 10'000'000'000ull, kBaseMono, 4'000'000'000ull, -2'000'000'000},
        TimeCase{"ticks_fraction", 1, 3, 0, kBaseMono, 1, 333'333'333}),
    [](const testing::TestParamInfo<TimeCase> &i) { return std::string(i.param.what); });

// A counter whose rate the file does not state: the decoder takes it from the
// (counter, monotonic) pairs that lie furthest apart, whichever of the
// header's rate pair and the chunks' they are.
TEST(Reader, CounterRateDerivedFromThePairs)
{
    constexpr uint64_t kRate = 2'500'000'000ull;
    struct Case {
        const char *what;
        bool rate_pair;    // the header's rate pair, 2 s after the base
        bool late_chunk;   // a chunk claimed 4 s after the base
        int64_t expected;  // the first chunk's record, 1 ms after its claim
    } cases[] = {
        {"rate pair", true, false, 1'000'000},
        {"late chunk", false, true, 1'000'000},
        {"both", true, true, 1'000'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TraceBuilder b;
        b.header.clock = ZTR_CLOCK_TICKS;
        b.header.ticks_per_sec = 0;
        b.header.base_time = 1000;
        if (c.rate_pair) {
            b.header.rate_pair = 2;
            b.header.rate_pairs[1][0] = 1000 + 2 * kRate;
            b.header.rate_pairs[1][1] = kBaseMono + 2'000'000'000ull;
            b.header.rate_pairs[0][0] = 1; // the slot not named is ignored
            b.header.rate_pairs[0][1] = kBaseMono + 9'000'000'000ull;
        }
        b.message(b.chunk(1, 1, 1000, kBaseMono), {.time = 1000 + kRate / 1000});
        if (c.late_chunk)
            b.message(b.chunk(1, 2, 1000 + 4 * kRate, kBaseMono + 4'000'000'000ull), {.time = 1000 + 4 * kRate});
        auto t = read(b.image());
        ASSERT_TRUE(t);
        ASSERT_GE(t->records.size(), 1u);
        EXPECT_EQ(t->records[0].ts_ns - static_cast<int64_t>(kBaseReal), c.expected);
        EXPECT_TRUE(t->warnings.empty()) << t->warnings.front();
    }
    // A process that ended before any second pair, and pairs so damaged that
    // their rate fits no count: said, not guessed silently.
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged pair" : "no second pair");
        TraceBuilder b;
        b.header.clock = ZTR_CLOCK_TICKS;
        b.header.ticks_per_sec = 0;
        if (damaged) {
            b.header.rate_pair = 1;
            b.header.rate_pairs[0][0] = ~0ull;
            b.header.rate_pairs[0][1] = kBaseMono + 1;
        }
        b.message(b.chunk(1, 1), {});
        auto t = read(b.image());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->records.size(), 1u);
        ASSERT_EQ(t->warnings.size(), 1u);
        EXPECT_NE(t->warnings[0].find("rate"), std::string::npos);
    }
}

TEST(Reader, TimesSaturateInsteadOfWrapping)
{
    TraceBuilder late;
    late.header.base_real_ns = ~0ull;
    // The distance from the chunk's base, the monotonic base and the realtime base are each near
    // 2^64 here. Their sum fits no 64-bit type, so it has to be clamped at the end and not cut
    // short on the way.
    late.message(late.chunk(1, 1, 0, ~0ull), {.time = ~0ull});
    auto t = read(late.image());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->records.size(), 1u);
    EXPECT_EQ(t->records[0].ts_ns, INT64_MAX);

    TraceBuilder early;
    early.header.base_real_ns = 0;
    // The mirror image: the stamp lies 2^64 - 1 before the chunk's base. In plain 64-bit
    // arithmetic 0 - ~0ull is 1, which would pass for a time just after the base.
    early.message(early.chunk(1, 1, ~0ull, 0), {.time = 0});
    t = read(early.image());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->records.size(), 1u);
    EXPECT_EQ(t->records[0].ts_ns, INT64_MIN);
}

// Fractions are cut toward zero, so -1 tick at 3 per second is -333'333'333 and not the
// -333'333'334 that rounding down would give. Results beyond the range clamp to its ends:
// INT64_MAX ticks at 1 per second stay at INT64_MAX. A rate of 0 gives 0 instead of a division by
// zero.
TEST(Reader, TicksToNanoseconds)
{
    struct Case {
        int64_t count;
        uint64_t rate;
        int64_t ns;
    } cases[] = {
        {3, 3, 1'000'000'000},
        {1, 3, 333'333'333},
        {-1, 3, -333'333'333},
        {INT64_MAX, 1, INT64_MAX},
        {INT64_MIN, 1, INT64_MIN},
        {INT64_MAX, 1'000'000'000, INT64_MAX},
        {int64_t{1} << 62, uint64_t{1} << 63, 500'000'000},
        {INT64_MAX, ~0ull, 499'999'999}, // exact: needs the full 128-bit product
        {5, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ticks_to_ns(c.count, c.rate), c.ns) << c.count << " / " << c.rate;
}

// ---- records ----

TEST(Reader, ZeroWordsAtTheEndCloseTheChunk)
{
    TraceBuilder b;
    size_t c = b.chunk(1, 1);
    b.message(c, {.index = 1}, Payload().u32(1));
    b.message(c, {.index = 2});
    // The rest of the chunk is zeros with no record after them. That is what tells the normal end
    // of a chunk from a hole, so nothing may be counted as lost.
    auto t = read(b.image());
    ASSERT_TRUE(t);
    EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1, 2}));
    EXPECT_TRUE(t->warnings.empty());
    EXPECT_EQ(t->unreadable, 0u);
}

// Emits that never finished: a record reserved and left zero (its emit was
// interrupted by a signal handler that emitted and ended the process), and a
// record whose commit bit is clear. Each is one lost message, reported, and the
// records after it still read.
TEST(Reader, UnfinishedRecordsAreCountedAndSkipped)
{
    struct Case {
        const char *what;
        // Puts the unfinished record into the chunk at the place where it is called, so the same
        // sequence of messages runs for both kinds of damage.
        void (*middle)(TraceBuilder &, size_t chunk);
    };
    for (const Case &k : {Case{"hole", [](TraceBuilder &b, size_t c) { b.raw(c, Bytes(40, 0)); }},
                          Case{"uncommitted",
                               [](TraceBuilder &b, size_t c) {
                                   // Index 9 would show up among the indices if the record were
                                   // read despite its clear commit bit. Its payload is all ones,
                                   // so a reader that stepped into it instead of over it would
                                   // find a nonsense record there.
                                   b.message(c, {.index = 9, .committed = false}, Payload().u32(~0u).u32(~0u));
                               }}}) {
        TraceBuilder b;
        size_t c = b.chunk(1, 1);
        b.message(c, {.index = 1}, Payload().u32(1));
        k.middle(b, c);
        b.message(c, {.index = 2});
        k.middle(b, c);
        k.middle(b, c); // two in a row
        b.message(c, {.index = 3});
        b.message(c, {.index = 4, .committed = false}); // the last, cut off by the end
        auto t = read(b.image());
        ASSERT_TRUE(t) << k.what;
        EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1, 2, 3})) << k.what;
        // Both kinds have a gap after record 1, two after record 2, and the uncommitted record 4
        // at the end. Uncommitted records still carry their lengths and are counted singly, 1 + 2
        // + 1 = 4. Two touching holes of zeros cannot be told apart, so they count as one, 1 + 1 +
        // 1 = 3.
        bool hole = std::string(k.what) == "hole";
        // Adjacent holes are one run of zeros: one message at least.
        EXPECT_EQ(t->unreadable, hole ? 3u : 4u) << k.what;
        ASSERT_EQ(t->warnings.size(), t->unreadable) << k.what;
        for (const std::string &w : t->warnings)
            EXPECT_NE(w.find("1 message lost"), std::string::npos) << k.what << ": " << w;
        // The first warning belongs to the single gap after record 1, so for the hole it names
        // exactly the 40 bytes put there.
        EXPECT_NE(t->warnings[0].find(hole ? "40 bytes never written" : "not committed"), std::string::npos)
            << t->warnings[0];
    }
}

// A running process's trace: an emit in flight in a chunk that its thread
// still writes is no loss; the chunk is read up to it, and the rest later.
// Once the chunk is left, the same place is a loss as in a finished trace.
TEST(Reader, LiveTraceWaitsForEmitsInFlight)
{
    // All four combinations run, because the owner alone decides whether a gap is waited for or
    // counted as lost, whichever form the gap takes.
    for (bool hole : {true, false}) {
        for (bool owned : {true, false}) {
            TraceBuilder b;
            size_t c = b.chunk(1, 1);
            b.message(c, {.index = 1});
            if (hole)
                b.raw(c, Bytes(32, 0));
            else
                b.message(c, {.index = 9, .committed = false});
            b.message(c, {.index = 2});
            // Owner 0 marks a chunk its thread has left. It is written into the builder's bytes
            // and so has to precede the call of image() below.
            if (!owned)
                reinterpret_cast<ztr_chunk_header *>(b.chunk_bytes(c))->owner = 0;
            // The helper read() does not ask for the live mode, so this test calls read_trace
            // itself and keeps its images alive in the same way.
            static std::list<Bytes> kept;
            std::string error;
            auto t = read_trace(kept.emplace_back(b.image()), "live.ztr", &error, Reading::live);
            ASSERT_TRUE(t) << error;
            SCOPED_TRACE(std::string(hole ? "hole" : "uncommitted") + (owned ? ", owned" : ", left"));
            // With an owner, record 2 is held back although it is complete: reading stops at the
            // gap so that a later pass can take the rest in order. Without one, the gap is skipped
            // and reported once.
            EXPECT_EQ(indices(*t), (owned ? std::vector<uint16_t>{1} : std::vector<uint16_t>{1, 2}));
            EXPECT_EQ(t->unreadable, owned ? 0u : 1u);
            EXPECT_EQ(t->warnings.size(), owned ? 0u : 1u);
        }
    }
}

// Whether a trace's writer still runs is asked again and again while it ends:
// the process may be reaped at any moment of a look, also between the open
// and the read of its status, and each look is an answer, not a failure.
// (A follower started before its process must still show all of a trace
// whose process ended before the follower first read it.)
TEST(WriterRunning, AnswersWhileTheProcessEndsAndIsReaped)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    for (int child = 0; child < 200; ++child) {
        pid_t pid = fork();
        if (pid == 0) {
            usleep(500);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        std::atomic<bool> reaped{false};
        std::thread reaper([&] {
            waitpid(pid, nullptr, 0);
            reaped = true;
        });
        bool ended = false;
        while (!reaped)
            ended = !writer_running(static_cast<uint32_t>(pid), fileno(file));
        reaper.join();
        EXPECT_TRUE(ended || !writer_running(static_cast<uint32_t>(pid), fileno(file)));
    }
    fclose(file);
}

// Two copies of a chunk of a running trace, the second taken after the first:
// what the first shows of a chunk in reuse, or of a record before its body
// was visible, must not be read.
TEST(SettleLiveChunk, KeepsWhatBothCopiesAgreeOn)
{
    constexpr size_t kChunk = 1024;
    auto chunk_of = [](const TraceBuilder &b) {
        Bytes image = b.image();
        return Bytes(image.begin() + ZTR_HEADER_SIZE, image.begin() + ZTR_HEADER_SIZE + kChunk);
    };
    TraceBuilder later; // the chunk as the second copy shows it
    size_t c = later.chunk(7, 3);
    size_t first_at = later.message(c, {.index = 1});
    size_t second_at = later.message(c, {.index = 2}, Payload().u32(42));
    size_t third_at = later.message(c, {.index = 3});
    const Bytes second = chunk_of(later);
    auto header_of = [](Bytes &chunk) { return reinterpret_cast<ztr_chunk_header *>(chunk.data()); };

    enum Outcome { kUnchanged, kCleared, kCutAtSecond, kCutAtThird };
    struct Case {
        const char *what;
        void (*bend)(Bytes &first, size_t second_at, size_t third_at);
        Outcome outcome;
    };
    const Case cases[] = {
        {"the same", [](Bytes &, size_t, size_t) {}, kUnchanged},
        {"more records counted, owner gone",
         [](Bytes &f, size_t, size_t) {
             reinterpret_cast<ztr_chunk_header *>(f.data())->records = 1;
             reinterpret_cast<ztr_chunk_header *>(f.data())->owner = 0;
         },
         kUnchanged},
        {"claimed anew", [](Bytes &f, size_t, size_t) { reinterpret_cast<ztr_chunk_header *>(f.data())->seq = 2; },
         kCleared},
        {"another thread", [](Bytes &f, size_t, size_t) { reinterpret_cast<ztr_chunk_header *>(f.data())->tid = 8; },
         kCleared},
        {"another time base",
         [](Bytes &f, size_t, size_t) { reinterpret_cast<ztr_chunk_header *>(f.data())->base_time = 1; }, kCleared},
        // Committed, but its time, level and payload not yet seen.
        {"a body behind its commit",
         [](Bytes &f, size_t at, size_t) { std::fill(f.begin() + at + 8, f.begin() + at + 32, 0); }, kCutAtSecond},
        // Space reserved, not yet written; the next record already there.
        {"a record not yet written",
         [](Bytes &f, size_t at, size_t) { std::fill(f.begin() + at, f.begin() + at + 32, 0); }, kCutAtSecond},
        {"the last record not yet committed", [](Bytes &f, size_t, size_t at) { f[at + 3] &= 0x7f; }, kCutAtThird},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes first = second;
        k.bend(first, second_at, third_at);
        Bytes before = first;
        settle_live_chunk(first, second, sizeof(ztr_chunk_header));
        switch (k.outcome) {
        case kUnchanged:
            EXPECT_EQ(first, before);
            break;
        case kCleared: // passed over this time, its records untouched
            EXPECT_EQ(header_of(first)->seq, 0u);
            EXPECT_TRUE(std::equal(first.begin() + sizeof(ztr_chunk_header), first.end(),
                                   before.begin() + sizeof(ztr_chunk_header)));
            break;
        case kCutAtSecond:
        case kCutAtThird: { // zeros from the record that differs, the chunk its thread's
            size_t cut = k.outcome == kCutAtThird ? third_at : second_at;
            EXPECT_TRUE(std::equal(first.begin() + first_at, first.begin() + cut, second.begin() + first_at));
            EXPECT_TRUE(std::all_of(first.begin() + cut, first.end(), [](uint8_t v) { return v == 0; }));
            EXPECT_EQ(header_of(first)->owner, 7u);
            EXPECT_EQ(header_of(first)->seq, 3u);
            break;
        }
        }
    }
    // A second copy that came out shorter: the file is being taken over.
    Bytes first = second;
    settle_live_chunk(first, std::span<const uint8_t>(second).first(kChunk / 2), sizeof(ztr_chunk_header));
    EXPECT_EQ(header_of(first)->seq, 0u);
}

TEST(Reader, ChunksInClaimOrderAndFreeOnesIgnored)
{
    // The chunks lie in the file as 5, 0, 2. Sorting by the claim number and leaving out 0 gives
    // 2, 5.
    TraceBuilder b;
    b.message(b.chunk(1, 5), {.index = 5});
    b.message(b.chunk(1, 0), {.index = 99}); // being cleared
    b.message(b.chunk(2, 2), {.index = 2});
    auto t = read(b.image());
    ASSERT_TRUE(t);
    EXPECT_EQ(indices(*t), (std::vector<uint16_t>{2, 5}));
}

TEST(Reader, FullChunkWithoutEndWord)
{
    TraceBuilder b(280);
    size_t c = b.chunk(1, 1);
    // A 56-byte chunk header and four 56-byte records fill 280 bytes.
    for (uint16_t i = 0; i < 4; ++i)
        b.message(c, {.index = i}, Payload().u64(i).u64(0).u64(0).u64(0));
    b.message(b.chunk(1, 2), {.index = 4});
    auto t = read(b.image());
    ASSERT_TRUE(t);
    EXPECT_EQ(indices(*t), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(t->warnings.empty());
}

class BadRecordLength : public testing::TestWithParam<uint32_t> {};

TEST_P(BadRecordLength, EndsItsChunkOnly)
{
    TraceBuilder b;
    size_t c = b.chunk(1, 1);
    b.message(c, {.index = 1});
    Bytes bad;
    // The commit bit is set, so the length is the only thing wrong with this record. The next
    // record is found by adding the length, so index 2 behind it is out of reach, while the chunk
    // of thread 2 has its own start and still reads.
    put32(bad, GetParam() | ZTR_REC_COMMITTED);
    bad.resize(24, 0);
    b.raw(c, bad);
    b.message(c, {.index = 2});
    b.message(b.chunk(2, 2), {.index = 3});
    auto t = read(b.image());
    ASSERT_TRUE(t);
    EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1, 3}));
    ASSERT_EQ(t->warnings.size(), 1u);
    EXPECT_NE(t->warnings[0].find("1 message"), std::string::npos) << t->warnings[0];
    EXPECT_EQ(t->unreadable, 1u);
}

// Shorter than a header, not a multiple of eight, beyond the chunk (1024 bytes).
INSTANTIATE_TEST_SUITE_P(Lengths, BadRecordLength, testing::Values(8u, 20u, 26u, 28u, 1024u, 0xfff8u));

TEST(Reader, UncommittedRecordWithBadLengthEndsTheChunk)
{
    TraceBuilder b;
    size_t c = b.chunk(1, 1);
    b.message(c, {.index = 1});
    Bytes bad;
    // The length 12 is smaller than a record header and the commit bit is clear. Unlike an
    // ordinary uncommitted record, this one cannot be stepped over, so its length has to be
    // checked before it is skipped.
    put32(bad, 12);
    b.raw(c, bad);
    auto t = read(b.image());
    ASSERT_TRUE(t);
    EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1}));
}

TEST(Reader, ChunkCountIsBoundedByTheFile)
{
    // The file holds two chunks, so 3 is one too many, and 0xffffffff times the chunk size
    // overflows 32 bits. The size of the file has to set the limit, and the wrong count still
    // earns a warning.
    for (uint32_t count : {3u, 1000u, 0xffffffffu}) {
        TraceBuilder b;
        b.message(b.chunk(1, 1), {.index = 1});
        b.message(b.chunk(1, 2), {.index = 2});
        b.header.chunk_count = count;
        auto t = read(b.image());
        ASSERT_TRUE(t);
        EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1, 2})) << count;
        EXPECT_FALSE(t->warnings.empty()) << count;
    }
}

// The checksum covers the fields fixed at set-up: a bent field is reported,
// and chunks past a bent count are read, with their number of messages.
TEST(Reader, DamagedHeaderIsReported)
{
    auto build = [](void (*bend)(TraceBuilder &)) {
        TraceBuilder b;
        b.message(b.chunk(1, 1), {.index = 1});
        size_t c = b.chunk(1, 2);
        b.message(c, {.index = 2});
        b.message(c, {.index = 3});
        b.chunk(2, 0); // free
        b.keep_checksum = true;
        // The checksum is taken from an image of the intact header, before the bend. With
        // keep_checksum set it stays in place when the final image is built, so it no longer fits
        // a bent field.
        b.header.checksum = ztr_header_checksum(b.image().data());
        bend(b);
        return b.image();
    };
    auto t = read(build([](TraceBuilder &) {}));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->header_checked);
    EXPECT_TRUE(t->warnings.empty());

    // Two chunks lie past a count of 1, but the last is free and is not mentioned. The warning
    // therefore speaks of 1 chunk, with the 2 messages of indices 2 and 3.
    t = read(build([](TraceBuilder &b) { b.header.chunk_count = 1; }));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->header_checked);
    EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1, 2, 3}));
    ASSERT_EQ(t->warnings.size(), 2u);
    EXPECT_NE(t->warnings[0].find("checksum"), std::string::npos) << t->warnings[0];
    EXPECT_NE(t->warnings[1].find("1 chunks past the header's count of 1"), std::string::npos) << t->warnings[1];
    EXPECT_NE(t->warnings[1].find("2 messages"), std::string::npos) << t->warnings[1];

    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the list could not be deduced.
    for (auto bend : {+[](TraceBuilder &b) { b.header.pid = 1; }, +[](TraceBuilder &b) { b.header.program[3] = 'x'; },
                      +[](TraceBuilder &b) { b.header.base_real_ns ^= 1u << 20; },
                      +[](TraceBuilder &b) { ++b.header.checksum; }}) {
        t = read(build(bend));
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->header_checked);
        ASSERT_EQ(t->warnings.size(), 1u);
        EXPECT_EQ(indices(*t), (std::vector<uint16_t>{1, 2, 3}));
    }
    // Counters change while recording and are not covered.
    t = read(build([](TraceBuilder &b) { b.header.dropped = 5; }));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->header_checked);
    EXPECT_EQ(t->dropped, 5u);
}

TEST(Reader, TruncatedAtAnyOffset)
{
    TraceBuilder b(512);
    for (uint16_t k = 0; k < 3; ++k) {
        // Claim numbers rise with the position in the file, so the reader's order is the file's
        // order. That is what makes the records of a shortened file a prefix of the full list.
        size_t c = b.chunk(k + 1u, k + 1u);
        for (uint16_t i = 0; i < 5; ++i)
            b.message(c, {.index = static_cast<uint16_t>(k * 10 + i)}, Payload().text(std::string(i * 7u, 'x')));
    }
    Bytes full = b.image();
    auto all = read(full);
    ASSERT_TRUE(all);
    std::vector<uint16_t> expected = indices(*all);
    // Makes sure that all 3 * 5 messages were read from the whole file, since the comparisons
    // below are only as good as this list.
    ASSERT_EQ(expected.size(), 15u);

    // Within the header: not readable. Every cut point of the chunks: a prefix.
    for (size_t cut : {size_t{0}, size_t{7}, size_t{8}, size_t{100}, sizeof(ztr_file_header) - 1,
                       sizeof(ztr_file_header), size_t{ZTR_OFF_CATALOGUES + 5}, size_t{ZTR_HEADER_SIZE - 1}}) {
        std::string error;
        EXPECT_FALSE(read_trace(std::span(full).first(cut), "cut", &error)) << cut;
        EXPECT_FALSE(error.empty());
    }
    size_t last = 0;
    for (size_t cut = ZTR_HEADER_SIZE; cut <= full.size(); ++cut) {
        std::string error;
        auto t = read_trace(std::span(full).first(cut), "cut", &error);
        ASSERT_TRUE(t) << cut << ": " << error;
        std::vector<uint16_t> got = indices(*t);
        ASSERT_LE(got.size(), expected.size());
        ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << cut;
        // One more byte may complete a record but must never cost one that was already readable.
        ASSERT_GE(got.size(), last) << cut;
        last = got.size();
        // The bytes behind the cut still exist in full, so reading past the end would not crash.
        // Comparing addresses shows that no payload reaches beyond the shortened view.
        for (const Record &r : t->records)
            ASSERT_LE(r.payload.data() + r.payload.size(), full.data() + cut);
    }
    EXPECT_EQ(last, expected.size());
}

} // namespace
