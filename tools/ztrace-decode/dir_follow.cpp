// The directory follower.
//
// Each look reads every trace of the directory whose process may still
// record. What a thread recorded is taken in its order, each record once (by
// its position, which only grows), held for a short window so that the
// records of all files go out in time order, then handed to the sink. The
// cursor moves as far as the sink says the receiver has acknowledged.
//
// A chunk that is reused loses the records it held: its header counts them.
// Of those, the ones taken before are not lost; the rest are reported in one
// message of the follower's own, for the thread that the chunk held when it
// was last seen (a chunk reused more than once between two looks held records
// of threads not known).
#include "dir_follow.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <map>
#include <queue>
#include <set>
#include <unistd.h>

#include "cursor.h"
#include "json.h"
#include "lines.h"
#include "sink.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

constexpr long kPollNs = 200'000'000;
// Records wait this long past their time stamp for older ones of other files.
constexpr int64_t kOrderWindowNs = 500'000'000;
// The cursor is written at most this often while messages flow, and looked
// at every kAckEvery messages: what was acknowledged and not yet written is
// what a follower killed now sends again.
constexpr int64_t kCursorEveryNs = 100'000'000;
constexpr uint64_t kAckEvery = 256;

// The first SIGINT or SIGTERM ends the following: what was taken is still
// sent and waited for, for kFlushSec at most. A second signal ends that at
// once, leaving the rest to the next start, where a cursor says how far the
// receiver got.
constexpr unsigned kFlushSec = 5;
std::atomic<bool> g_stop{false}, g_abandon{false};

// Only loads and stores of lock-free atomics: async-signal-safe.
extern "C" void on_dir_stop_signal(int sig)
{
    if (sig == SIGALRM || g_stop.load(std::memory_order_relaxed))
        g_abandon.store(true, std::memory_order_relaxed);
    g_stop.store(true, std::memory_order_relaxed);
}

int64_t now_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct ChunkState {
    uint32_t claim = 0, tid = 0, lost = 0;
    uint32_t taken = 0; // records of this use taken (sent, or held to be)
    uint32_t acked = 0;
};

// A record taken, on its way to the receiver.
struct Item {
    int64_t ts = 0;
    uint32_t chunk = 0, claim = 0;
    uint64_t pos = 0;
    bool kept = true; // passes the filter: sent
    std::string message;
};

struct ThreadState {
    uint64_t taken = 0, acked = 0; // positions
    std::deque<Item> held;
};

struct Followed {
    std::string path;
    uint32_t pid = 0;
    bool seen = false;     // looked at, or known from the cursor
    bool finished = false; // its process ended and it was read to its end
    std::vector<ChunkState> chunks;
    std::map<uint32_t, ThreadState> threads;
    TraceFile header; // the last look's, without records: names for the reports
    std::set<std::string> warned;
};

// A message handed to the sink (or, filtered out, passed over): done once the
// sink's acknowledged count reaches `needs`.
struct Sent {
    uint64_t needs;
    Followed *file; // null for the follower's own messages
    uint32_t tid, chunk, claim;
    uint64_t pos;
};

class DirFollower {
  public:
    DirFollower(Session &s, const DirFollowOptions &o, Sink &sink) : s_(s), o_(o), sink_(sink) {}
    bool start(std::string *error);
    int run();

  private:
    void scan();
    void look(Followed &f);
    void account_reuse(Followed &f, uint32_t chunk, uint32_t claim, uint32_t tid, uint32_t lost,
                       uint32_t chunk_count);
    void report_loss(Followed &f, uint32_t tid, uint64_t count, uint32_t chunk, uint32_t claim);
    bool release(bool all);
    bool hand_over(Followed *f, uint32_t tid, Item &item);
    void take_acknowledged();
    void save(bool force);

    Session &s_;
    const DirFollowOptions &o_;
    Sink &sink_;
    Cursor resumed_;
    std::map<std::string, std::unique_ptr<Followed>> files_;
    std::deque<Sent> sent_;
    uint64_t handed_ = 0; // messages given to the sink
    bool cursor_dirty_ = false;
    int64_t cursor_saved_ = 0;
    bool failed_ = false;
};

bool DirFollower::start(std::string *error)
{
    return o_.cursor.empty() || load_cursor(o_.cursor, &resumed_, error);
}

void DirFollower::scan()
{
    DIR *d = opendir(o_.dir.c_str());
    if (!d)
        return; // not there yet, or gone for a moment
    std::set<std::string> present;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.ends_with(".ztr"))
            present.insert(o_.dir + (o_.dir.ends_with("/") ? "" : "/") + name);
    }
    closedir(d);
    for (const std::string &p : present) {
        if (files_.count(p))
            continue;
        auto f = std::make_unique<Followed>();
        f->path = p;
        if (auto c = resumed_.find(p); c != resumed_.end()) {
            f->pid = c->second.pid;
            f->seen = true;
            for (const auto &[i, cc] : c->second.chunks) {
                if (f->chunks.size() <= i)
                    f->chunks.resize(i + 1);
                f->chunks[i] = {cc.claim, cc.tid, cc.lost, cc.acked, cc.acked};
            }
            for (const auto &[tid, pos] : c->second.threads)
                f->threads[tid].taken = f->threads[tid].acked = pos;
        }
        files_.emplace(p, std::move(f));
    }
    // A file removed takes its state along, once nothing of it is on the way.
    for (auto it = files_.begin(); it != files_.end();) {
        Followed &f = *it->second;
        bool busy = std::any_of(f.threads.begin(), f.threads.end(), [](auto &t) { return !t.second.held.empty(); }) ||
                    std::any_of(sent_.begin(), sent_.end(), [&](const Sent &x) { return x.file == &f; });
        if (!present.count(it->first) && !busy) {
            it = files_.erase(it);
            cursor_dirty_ = true;
        } else {
            ++it;
        }
    }
}

void DirFollower::report_loss(Followed &f, uint32_t tid, uint64_t count, uint32_t chunk, uint32_t claim)
{
    std::string m = rfc5424_loss_message(o_.syslog, f.header, tid, count, chunk, claim);
    if (s_.format() != Format::rfc5424)
        s_.err() << "ztrace-decode: " << f.path << ": " << count << " messages of "
                 << (tid ? "thread " + std::to_string(tid) : std::string("threads not known"))
                 << " overwritten before they could be shown\n";
    else if (sink_.send(m))
        sent_.push_back({++handed_, nullptr, 0, 0, 0, 0});
    else
        failed_ = true;
}

void DirFollower::account_reuse(Followed &f, uint32_t i, uint32_t claim, uint32_t tid, uint32_t lost,
                                uint32_t chunk_count)
{
    if (f.chunks.size() <= i)
        f.chunks.resize(i + 1);
    ChunkState &c = f.chunks[i];
    if (claim == c.claim)
        return;
    uint32_t gone = lost - c.lost; // the count only grows (saturating at its top)
    if (gone > c.taken) {
        // One reuse since the last look: the records were the last holder's.
        // A chunk is reused at least three quarters of the file's claims later.
        bool once = c.claim != 0 && static_cast<uint64_t>(claim - c.claim) < chunk_count + chunk_count / 2;
        report_loss(f, once ? c.tid : 0, gone - c.taken, i, claim - 1);
    }
    c = {claim, tid, lost, 0, 0};
    cursor_dirty_ = true;
}

void DirFollower::look(Followed &f)
{
    std::vector<uint8_t> image;
    std::vector<LateClaim> late;
    Reading reading;
    std::string error;
    if (!read_trace_file(f.path, &image, &reading, &late, &error))
        return;
    std::optional<TraceFile> t = read_trace(image, f.path, &error, reading);
    if (!t)
        return; // being set up, or not a trace: looked at again
    if (f.seen && t->pid != f.pid) { // another process records into the file now
        f.chunks.clear();
        f.threads.clear();
        f.seen = false;
    }
    f.pid = t->pid;
    f.header = *t;
    f.header.records.clear();
    s_.add_objects_of(*t);

    size_t header = read_le32(image, offsetof(ztr_file_header, header_size));
    size_t chunk_size = read_le32(image, offsetof(ztr_file_header, chunk_size));
    uint32_t chunk_count = chunk_size ? static_cast<uint32_t>((t->chunks_end - header) / chunk_size) : 0;
    // The lowest claim that each thread is still writing in: its records in
    // later chunks wait, so that each thread's records go in its order.
    std::map<uint32_t, uint32_t> writing;
    auto note_writing = [&](uint32_t tid, uint32_t claim) {
        auto [it, first] = writing.try_emplace(tid, claim);
        if (!first)
            it->second = std::min(it->second, claim);
    };
    for (const LateClaim &c : late)
        note_writing(c.tid, c.seq);
    uint64_t lost_before = 0;
    for (uint32_t i = 0; i < chunk_count; ++i) {
        size_t start = header + size_t{i} * chunk_size;
        uint32_t claim = read_le32(image, start + offsetof(ztr_chunk_header, seq));
        uint32_t lost = read_le32(image, start + offsetof(ztr_chunk_header, lost));
        uint32_t tid = read_le32(image, start + offsetof(ztr_chunk_header, tid));
        if (claim != 0 && read_le32(image, start + offsetof(ztr_chunk_header, owner)) != 0)
            note_writing(tid, claim);
        if (!f.seen) {
            // The first look: what was lost before is told once, as a whole.
            if (f.chunks.size() <= i)
                f.chunks.resize(i + 1);
            f.chunks[i] = {claim, tid, lost, 0, 0};
            lost_before += lost;
        } else if (claim != 0) {
            account_reuse(f, i, claim, tid, lost, chunk_count);
        }
    }
    if (!f.seen && lost_before)
        report_loss(f, 0, lost_before, 0, 0);
    f.seen = true;

    std::unique_ptr<Symbolizer> symbols;
    for (const Record &r : t->records) {
        size_t at = static_cast<size_t>(r.payload.data() - image.data()) - sizeof(ztr_record_header);
        uint32_t i = static_cast<uint32_t>((at - header) / chunk_size);
        size_t start = header + size_t{i} * chunk_size;
        uint32_t claim = read_le32(image, start + offsetof(ztr_chunk_header, seq));
        if (i >= f.chunks.size() || f.chunks[i].claim != claim)
            continue;
        if (auto w = writing.find(r.tid); w != writing.end() && claim > w->second)
            continue;
        ThreadState &th = f.threads[r.tid];
        uint64_t pos = position_of(claim, static_cast<uint32_t>(at - start));
        if (pos <= th.taken)
            continue;
        th.taken = pos;
        ++f.chunks[i].taken;
        Item item{r.ts_ns, i, claim, pos, s_.filter().keeps(r), {}};
        if (item.kept) {
            if (r.kind == ZTR_KIND_BACKTRACE && !symbols)
                symbols = std::make_unique<Symbolizer>(*t, s_.index(), s_.debug());
            Decoded d = s_.decode(*t, r, symbols.get());
            switch (s_.format()) {
            case Format::rfc5424:
                item.message = rfc5424_message(o_.syslog, *t, r, d, pos);
                break;
            case Format::json:
                item.message = json_line(*t, r, d);
                break;
            default:
                item.message = text_line(*t, r, d);
                break;
            }
        }
        th.held.push_back(std::move(item));
    }
    for (const std::string &w : t->warnings)
        if (f.warned.insert(w).second)
            s_.err() << "ztrace-decode: " << f.path << ": " << w << "\n";
    if (reading == Reading::finished)
        f.finished = true;
}

bool DirFollower::hand_over(Followed *f, uint32_t tid, Item &item)
{
    if (item.kept) {
        if (!sink_.send(item.message)) {
            failed_ = true;
            return false;
        }
        ++handed_;
    }
    sent_.push_back({handed_, f, tid, item.chunk, item.claim, item.pos});
    return true;
}

// Hands over the held records older than the window (all of them with
// `all`), oldest first; false when the sink gave up.
bool DirFollower::release(bool all)
{
    int64_t cutoff = all ? INT64_MAX : now_ns(CLOCK_REALTIME) - kOrderWindowNs;
    struct Head {
        int64_t ts;
        Followed *file;
        uint32_t tid;
        bool operator>(const Head &o) const { return ts > o.ts; }
    };
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (auto &[path, f] : files_)
        for (auto &[tid, th] : f->threads)
            if (!th.held.empty())
                heads.push({th.held.front().ts, f.get(), tid});
    while (!heads.empty() && heads.top().ts <= cutoff) {
        Head h = heads.top();
        heads.pop();
        ThreadState &th = h.file->threads[h.tid];
        if (!hand_over(h.file, h.tid, th.held.front()))
            return false;
        th.held.pop_front();
        if (handed_ % kAckEvery == 0) {
            take_acknowledged();
            save(false);
        }
        if (!th.held.empty())
            heads.push({th.held.front().ts, h.file, h.tid});
    }
    return true;
}

void DirFollower::take_acknowledged()
{
    uint64_t acked = sink_.acknowledged();
    while (!sent_.empty() && sent_.front().needs <= acked) {
        const Sent &x = sent_.front();
        if (x.file) {
            x.file->threads[x.tid].acked = x.pos;
            if (x.chunk < x.file->chunks.size() && x.file->chunks[x.chunk].claim == x.claim)
                ++x.file->chunks[x.chunk].acked;
        }
        sent_.pop_front();
        cursor_dirty_ = true;
    }
}

void DirFollower::save(bool force)
{
    if (o_.cursor.empty() || !cursor_dirty_)
        return;
    int64_t now = now_ns(CLOCK_MONOTONIC);
    if (!force && now - cursor_saved_ < kCursorEveryNs)
        return;
    Cursor c;
    for (auto &[path, f] : files_) {
        if (!f->seen)
            continue;
        FileCursor &fc = c[path];
        fc.pid = f->pid;
        std::set<uint32_t> holders;
        for (uint32_t i = 0; i < f->chunks.size(); ++i) {
            const ChunkState &s = f->chunks[i];
            if (s.claim || s.lost)
                fc.chunks[i] = {s.claim, s.tid, s.lost, s.acked};
            holders.insert(s.tid);
        }
        // A thread that no chunk holds any more has nothing left to resume:
        // whatever it (or a thread given its id later) records comes in
        // chunks claimed after its last acknowledged one.
        for (auto &[tid, th] : f->threads)
            if (th.acked && holders.count(tid))
                fc.threads[tid] = th.acked;
    }
    std::string error;
    if (!save_cursor(o_.cursor, c, &error))
        s_.err() << "ztrace-decode: " << error << "\n";
    cursor_saved_ = now;
    cursor_dirty_ = false;
}

int DirFollower::run()
{
    struct sigaction sa{};
    sa.sa_handler = on_dir_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    while (!g_stop.load(std::memory_order_relaxed) && !failed_) {
        scan();
        for (auto &[path, f] : files_)
            if (!f->finished)
                look(*f);
        uint64_t before = handed_;
        if (!release(false))
            break;
        // Nothing new: learn that the rest of what was sent arrived.
        if (handed_ == before && !sent_.empty())
            sink_.settle();
        take_acknowledged();
        save(false);
        timespec ts{0, kPollNs};
        nanosleep(&ts, nullptr);
    }
    // What came in since the last look, then everything held.
    alarm(kFlushSec);
    if (!failed_) {
        scan();
        for (auto &[path, f] : files_)
            if (!f->finished)
                look(*f);
        if (release(true) && !sent_.empty())
            sink_.settle();
        take_acknowledged();
    }
    save(true);
    s_.report_unknown();
    return failed_ || !sent_.empty() ? 1 : 0;
}

} // namespace

int follow_directory(Session &session, const DirFollowOptions &options)
{
    std::string error;
    std::unique_ptr<Sink> sink = make_sink(options.to, session.out(), session.err(), g_abandon, &error);
    if (!sink) {
        session.err() << "ztrace-decode: " << error << "\n";
        return 2;
    }
    DirFollower f(session, options, *sink);
    if (!f.start(&error)) {
        session.err() << "ztrace-decode: " << error << "\n";
        return 1;
    }
    return f.run();
}

} // namespace ztrace::decode
