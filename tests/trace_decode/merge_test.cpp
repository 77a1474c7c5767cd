// The merge at scale: the order of many traces' records, and memory that does
// not grow with the size of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "builders.h"
#include "cli.h"
#include "fixture_elf.h"
#include "session.h"

using namespace ztrace::decode;
using namespace dectest;

namespace {

constexpr uint16_t kUnknown = 9; // a catalogue slot whose catalogue is not found: "index" tells the record

TEST(MergeOrder, ManyFilesByTimeWithEachThreadsOrder)
{
    // 24 traces of three threads each, their chunks placed in the files out
    // of claim order, times drawn so that many are equal across threads and
    // files. The expected order: time, then file, then claim and place.
    TempDir dir;
    std::mt19937 rng(28);
    struct Expected {
        int64_t ts;
        size_t file;
        uint32_t seq;
        size_t place;
        uint32_t pid;
        uint16_t index;
        bool operator<(const Expected &o) const
        {
            return std::tie(ts, file, seq, place) < std::tie(o.ts, o.file, o.seq, o.place);
        }
    };
    std::vector<Expected> expected;
    std::vector<std::string> args{"--json"};
    for (size_t f = 0; f < 24; ++f) {
        TraceBuilder b;
        b.header.pid = kTracePid + static_cast<uint32_t>(f);
        b.catalogue(kUnknown, digest_of(0xee));
        uint16_t index = 0;
        // Each thread's chunks in claim order; claims dealt round the threads.
        std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> claims; // seq, tid, first time
        uint64_t time[3] = {kBaseMono, kBaseMono, kBaseMono};
        for (uint32_t seq = 1; seq <= 12; ++seq)
            claims.emplace_back(seq, 10 + seq % 3, 0);
        std::vector<size_t> place(claims.size());
        for (size_t i = 0; i < place.size(); ++i)
            place[i] = i;
        std::shuffle(place.begin(), place.end(), rng);
        std::vector<size_t> chunk_of(claims.size());
        for (size_t i = 0; i < place.size(); ++i) // chunks made in file order
            for (size_t k = 0; k < claims.size(); ++k)
                if (place[k] == i)
                    chunk_of[k] = b.chunk(std::get<1>(claims[k]), std::get<0>(claims[k]));
        for (size_t k = 0; k < claims.size(); ++k) {
            auto [seq, tid, unused] = claims[k];
            for (int n = 0; n < 6; ++n) {
                uint64_t &t = time[tid - 10];
                t += rng() % 3; // steps of 0, 1 or 2 ns: ties everywhere
                size_t at =
                    b.message(chunk_of[k], {.catalogue = kUnknown, .index = index, .time = t}, Payload().u32(index));
                expected.push_back({static_cast<int64_t>(kBaseReal + (t - kBaseMono)), f, seq, at,
                                    b.header.pid, index++});
            }
        }
        std::string p = dir.file("t" + std::to_string(f) + ".ztr");
        write_bytes(p, b.image());
        args.push_back(p);
    }
    std::stable_sort(expected.begin(), expected.end());
    std::ostringstream out, err;
    ASSERT_EQ(run(args, out, err), 0) << err.str();
    std::vector<std::string> got, want;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) {
        auto field = [&](const char *name) {
            size_t at = l.find(name) + std::strlen(name);
            return l.substr(at, l.find(',', at) - at);
        };
        got.push_back(field("\"pid\":") + ":" + field("\"index\":"));
    }
    for (const Expected &e : expected)
        want.push_back(std::to_string(e.pid) + ":" + std::to_string(e.index));
    EXPECT_EQ(got, want);
}

// A trace of 96 MiB (two threads, 2 KiB messages) decoded to /dev/null in a
// child: the child's peak resident memory stays under 64 MiB.
TEST(MergeMemory, StaysBoundedOnALargeTrace)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory would be measured";
#elif defined(ZORVO_TEST_EMULATOR)
    GTEST_SKIP() << "the emulator's own memory would be measured";
#else
    constexpr uint32_t kChunk = 16384, kChunks = 96 * 64;
    TempDir dir;
    TraceBuilder head(kChunk);
    head.object(0, kFixture);
    head.catalogue(5, fixture_digests().at(7), 1);
    head.header.chunk_count = kChunks;
    std::string path = dir.file("large.ztr");
    write_bytes(path, head.image());

    // One chunk of 2 KiB texts, written again and again, each time as the
    // next claim of one of the two threads, a little later.
    TraceBuilder one(kChunk);
    size_t c = one.chunk(1, 1);
    std::string text(2000, 'x');
    for (int i = 0; i < 8; ++i)
        one.message(c, {.catalogue = 5, .index = 1, .time = kBaseMono + static_cast<uint64_t>(i)},
                    Payload().text(text));
    Bytes image = one.image();
    Bytes chunk(image.begin() + ZTR_HEADER_SIZE, image.end());
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (uint32_t i = 0; i < kChunks; ++i) {
        ztr_chunk_header h;
        std::memcpy(&h, chunk.data(), sizeof h);
        h.owner = h.tid = 1 + i % 2;
        h.seq = i + 1;
        h.base_time = kBaseMono - 1000 * i; // each chunk's records later than the one before
        std::memcpy(chunk.data(), &h, sizeof h);
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    close(fd);

    pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        int null = open("/dev/null", O_WRONLY);
        FdOutput buf(null);
        std::ostream out(&buf);
        std::ostringstream err;
        std::vector<std::string> args{path};
        _exit(run(args, out, err) == 0 && err.str().empty() ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    struct rusage ru{};
    ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(ru.ru_maxrss, 64 * 1024) << "KiB at the peak";
#endif
}

} // namespace
