// Damaged traces: what the chunk headers and the file header count (claims,
// records reserved) against what is found. Every message lost is counted and
// named in a warning, by both readers: the whole-image one and the per-thread
// cursors of a merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <regex>

#include "builders.h"
#include "fixture_elf.h"
#include "trace_reader.h"
#include "trace_source.h"

using namespace ztrace::decode;
using namespace dectest;

namespace {

constexpr size_t kChunk = 512;
constexpr size_t kRecord = 32; // a message with one 32-bit argument

size_t place(size_t p)
{
    return ZTR_HEADER_SIZE + p * kChunk;
}

size_t record_at(size_t p, size_t i)
{
    return place(p) + sizeof(ztr_chunk_header) + i * kRecord;
}

void zero(Bytes &image, size_t from, size_t to)
{
    std::fill(image.begin() + static_cast<ptrdiff_t>(from), image.begin() + static_cast<ptrdiff_t>(to), 0);
}

ztr_chunk_header *head_of(Bytes &image, size_t p)
{
    return reinterpret_cast<ztr_chunk_header *>(image.data() + place(p));
}

// Three chunks in use, in claim order, then one never used:
//   place 0: thread 1, claim 1, messages 0-5
//   place 1: thread 2, claim 2, messages 10-14
//   place 2: thread 1, claim 3, messages 20-23
Bytes fixture()
{
    TraceBuilder b(kChunk);
    const uint16_t first[] = {0, 10, 20};
    const size_t count[] = {6, 5, 4};
    for (size_t p = 0; p < 3; ++p) {
        size_t c = b.chunk(p == 1 ? 2 : 1, static_cast<uint32_t>(p + 1));
        for (uint16_t i = 0; i < count[p]; ++i)
            b.message(c, {.index = static_cast<uint16_t>(first[p] + i)}, Payload().u32(i));
    }
    b.chunk(0, 0);
    return b.image();
}
constexpr size_t kMessages = 15;

std::vector<uint16_t> range(uint16_t from, uint16_t to)
{
    std::vector<uint16_t> v;
    for (uint16_t i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a reader made of a trace: the messages it shows (sorted), and its losses.
struct Outcome {
    std::vector<uint16_t> shown;
    uint64_t unreadable = 0, overwritten = 0;
    std::vector<std::string> warnings;
};

Outcome whole_image(const Bytes &image)
{
    static std::list<Bytes> kept; // records point into their image
    std::string error;
    auto t = read_trace(kept.emplace_back(image), "damaged.ztr", &error);
    EXPECT_TRUE(t) << error;
    Outcome o;
    if (!t)
        return o;
    for (const Record &r : t->records)
        o.shown.push_back(r.index);
    std::sort(o.shown.begin(), o.shown.end());
    o.unreadable = t->unreadable;
    o.overwritten = t->overwritten;
    o.warnings = t->warnings;
    return o;
}

Outcome cursors(const Bytes &image)
{
    TempDir dir;
    std::string path = dir.file("damaged.ztr");
    write_bytes(path, image);
    std::string error;
    auto source = TraceSource::open(path, &error);
    EXPECT_TRUE(source) << error;
    Outcome o;
    if (!source)
        return o;
    for (auto &thread : source->threads())
        for (Record r; thread->next(&r);)
            o.shown.push_back(r.index);
    std::sort(o.shown.begin(), o.shown.end());
    o.unreadable = source->trace().unreadable;
    o.overwritten = source->trace().overwritten;
    o.warnings = source->trace().warnings;
    return o;
}

// The messages that the warnings say were lost: "N messages lost", "at least 1 message lost".
uint64_t named_lost(const std::vector<std::string> &warnings)
{
    static const std::regex lost("([0-9]+) messages? lost");
    uint64_t n = 0;
    for (const std::string &w : warnings)
        for (std::sregex_iterator it(w.begin(), w.end(), lost), end; it != end; ++it)
            n += std::stoull((*it)[1]);
    return n;
}

struct Case {
    const char *what;
    void (*damage)(Bytes &);
    std::vector<uint16_t> shown;
    uint64_t lost;         // counted as unreadable
    const char *warning;   // in one of the warnings; null: none at all
    bool exact = true;     // every message not shown is counted
    uint64_t overwritten = 0;
};

TEST(Damage, EveryLostMessageIsCountedAndNamed)
{
    const Case cases[] = {
        {"undamaged", [](Bytes &) {}, range(0, 5) + range(10, 14) + range(20, 23), 0, nullptr},
        {"chunk header zeroed", [](Bytes &i) { zero(i, place(1), place(1) + sizeof(ztr_chunk_header)); },
         range(0, 5) + range(20, 23), 5, "chunk 1: its header reads as free, but the chunk holds records"},
        {"first 32 bytes of a chunk header zeroed", [](Bytes &i) { zero(i, place(1), place(1) + 32); },
         range(0, 5) + range(20, 23), 5, "chunk 1: its header reads as free"},
        {"header of the last chunk in use zeroed",
         [](Bytes &i) { zero(i, place(2), place(2) + sizeof(ztr_chunk_header)); }, range(0, 5) + range(10, 14), 4,
         "chunk 2: its header reads as free"},
        // The first record gone too: the claims and the chunk after it tell.
        {"header and first record zeroed", [](Bytes &i) { zero(i, place(1), record_at(1, 1)); },
         range(0, 5) + range(20, 23), 5, "chunk 1: its header reads as free"},
        {"tail zeroed", [](Bytes &i) { zero(i, record_at(0, 3), place(1)); }, range(0, 2) + range(10, 14) + range(20, 23),
         3, "chunk 0, offset 152: 3 records that the chunk's header counts are not there"},
        {"last record zeroed", [](Bytes &i) { zero(i, record_at(2, 3), place(3)); },
         range(0, 5) + range(10, 14) + range(20, 22), 1, "chunk 2, offset 152: a record reserved and never written"},
        {"tail zeroed after a hole",
         [](Bytes &i) {
             zero(i, record_at(0, 1), record_at(0, 2));
             zero(i, record_at(0, 4), place(1));
         },
         range(0, 0) + range(2, 3) + range(10, 14) + range(20, 23), 3, "chunk 0, offset 184: 2 records"},
        // How much the chunk held went with it: one message at least, for its claim.
        {"chunk zeroed whole", [](Bytes &i) { zero(i, place(1), place(2)); }, range(0, 5) + range(20, 23), 1,
         "chunk 1: its header reads as free, but the header counts 3 claims and later chunks are in use", false},
        {"file cut inside a chunk", [](Bytes &i) { i.resize(record_at(2, 2) + 5); },
         range(0, 5) + range(10, 14) + range(20, 21), 2, "cut short by the file's end; 2 messages lost"},
        // Not lost in the file: the process died while the chunk was taken for
        // reuse, its old records already counted as overwritten.
        {"chunk being cleared for reuse",
         [](Bytes &i) {
             head_of(i, 1)->seq = 0;
             head_of(i, 1)->lost = 5;
         },
         range(0, 5) + range(20, 23), 0, nullptr, true, 5},
        {"count of records beyond what a chunk holds", [](Bytes &i) { head_of(i, 0)->records = 1000; },
         range(0, 5) + range(10, 14) + range(20, 23), 0, "more than the chunk holds"},
    };
    const Bytes clean = fixture();
    for (const Case &k : cases) {
        Bytes image = clean;
        k.damage(image);
        for (auto read : {whole_image, cursors}) {
            SCOPED_TRACE(std::string(k.what) + (read == whole_image ? ", whole image" : ", cursors"));
            Outcome o = read(image);
            EXPECT_EQ(o.shown, k.shown);
            EXPECT_EQ(o.unreadable, k.lost);
            EXPECT_EQ(o.overwritten, k.overwritten);
            EXPECT_EQ(named_lost(o.warnings), o.unreadable);
            if (k.exact) {
                EXPECT_EQ(o.shown.size() + o.unreadable + o.overwritten, kMessages);
            }
            std::string all;
            for (const std::string &w : o.warnings)
                all += w + "\n";
            if (!k.warning) {
                EXPECT_EQ(all, "");
            } else {
                EXPECT_NE(all.find(k.warning), std::string::npos) << all;
            }
        }
    }
}

// Claims past the last chunk in use that failed (a file system that refused
// more space: the recorder then takes no new place) leave free places after
// it, which are no loss.
TEST(Damage, FreePlacesAfterTheLastInUseAreNoLoss)
{
    Bytes image = fixture();
    reinterpret_cast<ztr_file_header *>(image.data())->next_chunk_seq = 9;
    for (auto read : {whole_image, cursors}) {
        Outcome o = read(image);
        EXPECT_EQ(o.shown.size(), kMessages);
        EXPECT_EQ(o.unreadable, 0u);
        EXPECT_TRUE(o.warnings.empty());
    }
}

} // namespace
