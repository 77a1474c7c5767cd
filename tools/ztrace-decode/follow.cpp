// ztrace-decode --follow: the trace of a running process, read again and again.
//
// The writer is never disturbed: the file is only read, with plain read()s,
// and nothing is locked. A record is known by its chunk's claim sequence and
// its place in the chunk, so each one is printed once, also when a signal
// handler's record was committed before the one it interrupted, and a reused
// chunk reads as new. While the writer runs, a chunk caught in reuse is passed
// over and an emit in flight is read on a later look, not reported as lost;
// each thread's messages come out in the order it recorded them.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <ctime>
#include <map>
#include <set>

#include "session.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

constexpr long kPollNs = 100'000'000;

std::atomic<bool> g_stop{false};

// Only stores to a lock-free atomic: async-signal-safe.
extern "C" void on_stop_signal(int)
{
    g_stop.store(true, std::memory_order_relaxed);
}

struct ChunkSeen {
    uint64_t seq = 0;
    std::vector<bool> printed; // per 8-byte record start
};

class Follower {
  public:
    Follower(Session &s, std::string path) : s_(s), path_(std::move(path)) {}
    int run();

  private:
    bool set_up() const;
    bool poll(bool first, int *status);
    std::vector<Record> fresh(const TraceFile &t, std::span<const uint8_t> image, const std::vector<LateClaim> &late);

    Session &s_;
    std::string path_;
    uint32_t pid_ = 0;
    std::map<size_t, ChunkSeen> chunks_;
    std::set<std::string> warned_;
    TraceFile last_;
};

std::vector<Record> Follower::fresh(const TraceFile &t, std::span<const uint8_t> image,
                                    const std::vector<LateClaim> &late)
{
    size_t header = read_le32(image, offsetof(ztr_file_header, header_size));
    size_t chunk_size = read_le32(image, offsetof(ztr_file_header, chunk_size));
    struct Place {
        size_t chunk, start, slot;
        uint64_t seq;
    };
    auto place = [&](const Record &r) {
        size_t at = static_cast<size_t>(r.payload.data() - image.data()) - sizeof(ztr_record_header);
        size_t chunk = (at - header) / chunk_size;
        size_t start = header + chunk * chunk_size;
        return Place{chunk, start, (at - start) / 8,
                     read_le32(image, start + offsetof(ztr_chunk_header, seq))};
    };
    // The chunks are copied one after the other while their threads go on: a
    // thread's chunk that was still being written when it was copied, or that
    // it claimed after it was copied, may get records older than those of the
    // thread's chunks copied later. Those wait until that chunk is read as
    // left, so that each thread's messages come out in the order it recorded
    // them.
    std::map<uint32_t, uint64_t> writing; // thread -> lowest claim it was writing in
    for (const LateClaim &c : late) {
        auto [it, first] = writing.try_emplace(c.tid, c.seq);
        if (!first)
            it->second = std::min<uint64_t>(it->second, c.seq);
    }
    for (size_t start = header; chunk_size && start + sizeof(ztr_chunk_header) <= t.chunks_end; start += chunk_size) {
        uint64_t seq = read_le32(image, start + offsetof(ztr_chunk_header, seq));
        if (seq == 0 || read_le32(image, start + offsetof(ztr_chunk_header, owner)) == 0)
            continue;
        uint32_t tid = read_le32(image, start + offsetof(ztr_chunk_header, tid));
        auto [it, first] = writing.try_emplace(tid, seq);
        if (!first)
            it->second = std::min(it->second, seq);
    }
    std::vector<Record> out;
    for (const Record &r : t.records) {
        Place p = place(r);
        auto w = writing.find(r.tid);
        if (w != writing.end() && p.seq > w->second)
            continue;
        ChunkSeen &seen = chunks_[p.chunk];
        if (seen.seq != p.seq) {
            seen.seq = p.seq;
            seen.printed.assign(chunk_size / 8, false);
        }
        if (p.slot < seen.printed.size() && !seen.printed[p.slot]) {
            seen.printed[p.slot] = true;
            out.push_back(r);
        }
    }
    return out;
}

bool Follower::set_up() const
{
    struct stat st;
    if (stat(path_.c_str(), &st) != 0)
        return errno != ENOENT; // what else is wrong, the first look reports
    if (!S_ISREG(st.st_mode))
        return true;
    // Sized but not yet written: zeros where the magic goes.
    char magic[8] = {};
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true;
    ssize_t n = pread(fd, magic, sizeof magic, 0);
    close(fd);
    return n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "\0\0\0\0\0\0\0\0", 8) != 0;
}

bool Follower::poll(bool first, int *status)
{
    std::vector<uint8_t> image;
    std::string error;
    std::optional<TraceFile> t;
    std::vector<LateClaim> late;
    Reading reading;
    if (read_trace_file(path_, &image, &reading, &late, &error))
        t = read_trace(image, path_, &error, reading);
    if (!t) {
        // Later on, the file may be between two processes: try again.
        if (first) {
            s_.err() << "ztrace-decode: " << path_ << ": " << error << "\n";
            *status = 1;
            return false;
        }
        return true;
    }
    if (t->pid != pid_) { // a new process records into the file
        pid_ = t->pid;
        chunks_.clear();
    }
    for (const std::string &w : t->warnings)
        if (warned_.insert(w).second)
            s_.err() << "ztrace-decode: " << path_ << ": " << w << "\n";
    s_.add_objects_of(*t);
    std::vector<Record> records = fresh(*t, image, late);
    t->records = std::move(records);
    std::vector<TraceFile> traces;
    traces.push_back(std::move(*t));
    std::vector<Line> lines = merge_in_time_order(traces, s_.filter());
    s_.print(traces, lines);
    if (!s_.out()) { // nobody reads what follows
        s_.err() << "ztrace-decode: cannot write the output: " << output_failure(s_.out()) << "\n";
        *status = 1;
        return false;
    }
    last_ = std::move(traces[0]);
    last_.records.clear();
    return true;
}

int Follower::run()
{
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the sleep ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    int status = 0;
    // A follower may start before the process: until the file is there and
    // set up (its recorder sizes it first and writes the magic last), wait.
    while (!g_stop.load(std::memory_order_relaxed) && !set_up()) {
        timespec ts{0, kPollNs};
        nanosleep(&ts, nullptr);
    }
    for (bool first = true; !g_stop.load(std::memory_order_relaxed); first = false) {
        if (!poll(first, &status))
            return status;
        timespec ts{0, kPollNs};
        nanosleep(&ts, nullptr);
    }
    // What came in since the last poll, then the losses as for a finished trace.
    poll(false, &status);
    s_.report_losses(last_);
    s_.report_unknown();
    return status;
}

} // namespace

int follow(Session &session, const std::string &path)
{
    return Follower(session, path).run();
}

} // namespace ztrace::decode
