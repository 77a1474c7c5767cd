// Many traces as one timeline: the records of every thread of every file in
// time order, with the filters of the command line.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_MERGE_H
#define ZORVO_TOOLS_ZTRACE_DECODE_MERGE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "trace_reader.h"

namespace ztrace::decode {

// Which records to keep: a time window (both ends included) and the least
// severe level (records of that level and more severe ones are kept).
struct Filter {
    int64_t since = std::numeric_limits<int64_t>::min();
    int64_t until = std::numeric_limits<int64_t>::max();
    unsigned max_level = 0xff;

    bool keeps(const Record &r) const { return r.ts_ns >= since && r.ts_ns <= until && (r.level >> 24) <= max_level; }
};

// Merges streams of records, one per thread of a file, by time. A Stream has
// `bool next(Record *)`, giving its thread's records in the order the thread
// wrote them, and `uint64_t order() const`, rising with them and ordering the
// records of one file by claim and place.
//
// Each thread's records keep the order in which the thread wrote them,
// whatever their time stamps say: stamps taken in different chunks are
// converted with different time bases and may be a little off against each
// other, while the order in the file is exact. Equal times go in claim order
// within a file, then in the order of the files.
template <class Stream>
class Merge {
  public:
    explicit Merge(const Filter &filter) : filter_(filter) {}

    // A stream of file number `file`; all are added before the first next().
    void add(Stream *stream, size_t file)
    {
        size_t i = slots_.size();
        slots_.push_back({stream, {}, file});
        leaves_.push_back(pull(i));
    }

    // The next record of all streams, or null at the end; *file is its
    // file's number, *stream its stream, *number the stream's number in the
    // order of add(). Valid until the next call, which moves that stream on.
    const Record *next(size_t *file, Stream **stream = nullptr, size_t *number = nullptr)
    {
        if (!built_)
            build();
        else if (!tree_.empty() && !slots_[tree_[0].slot].done)
            replay(tree_[0].slot);
        if (tree_.empty() || slots_[tree_[0].slot].done)
            return nullptr;
        Slot &s = slots_[tree_[0].slot];
        *file = s.file;
        if (stream)
            *stream = s.stream;
        if (number)
            *number = tree_[0].slot;
        return &s.record;
    }

  private:
    struct Slot {
        Stream *stream;
        Record record; // the stream's next kept record
        size_t file;
        uint64_t order = 0; // the stream's order() for it
        bool done = false;  // no record left
    };
    // A stream's next record as the tree holds it: its time, and the stream,
    // whose slot breaks ties. A stream at its end has the latest time and
    // comes after every record of that time.
    struct Head {
        int64_t ts;
        size_t slot;
    };
    bool before(const Head &a, const Head &b) const
    {
        // Times mostly differ: the branch on equal ones is well predicted,
        // the comparison itself becomes a flag rather than a branch.
        if (a.ts != b.ts) [[likely]]
            return a.ts < b.ts;
        const Slot &x = slots_[a.slot], &y = slots_[b.slot];
        if (x.done != y.done)
            return y.done;
        return x.file != y.file ? x.file < y.file : x.order < y.order;
    }

    Head pull(size_t i)
    {
        Slot &s = slots_[i];
        do {
            if (!s.stream->next(&s.record)) {
                s.done = true;
                return {std::numeric_limits<int64_t>::max(), i};
            }
        } while (!filter_.keeps(s.record));
        s.order = s.stream->order();
        return {s.record.ts_ns, i};
    }

    // A tournament (loser) tree over the streams: leaf i sits at n + i,
    // node j above leaves 2j and 2j + 1 keeps the loser of the match there,
    // and tree_[0] the overall winner. Moving the winner's stream on replays
    // only the matches on its leaf's path: one comparison a level, whatever
    // the other streams hold.
    void build()
    {
        built_ = true;
        size_t n = leaves_.size();
        if (n == 0)
            return;
        tree_.resize(n);
        std::vector<Head> winner(n); // winner of the match at node j
        auto at = [&](size_t j) -> const Head & { return j >= n ? leaves_[j - n] : winner[j]; };
        for (size_t j = n - 1; j >= 1; --j) {
            const Head &a = at(2 * j), &b = at(2 * j + 1);
            bool a_wins = before(a, b);
            tree_[j] = a_wins ? b : a;
            winner[j] = a_wins ? a : b;
        }
        tree_[0] = n == 1 ? leaves_[0] : winner[1];
        leaves_ = {};
    }
    // Which of two streams wins a match is as good as random: the winner is
    // selected by a mask, which compilers keep free of branches.
    void replay(size_t slot)
    {
        Head h = pull(slot);
        for (size_t j = (tree_.size() + slot) >> 1; j >= 1; j >>= 1) {
            Head n = tree_[j];
            uint64_t swap = 0 - static_cast<uint64_t>(before(n, h));
            uint64_t ts = (static_cast<uint64_t>(n.ts) ^ static_cast<uint64_t>(h.ts)) & swap;
            size_t sl = (n.slot ^ h.slot) & swap;
            tree_[j] = {static_cast<int64_t>(static_cast<uint64_t>(n.ts) ^ ts), n.slot ^ sl};
            h = {static_cast<int64_t>(static_cast<uint64_t>(h.ts) ^ ts), h.slot ^ sl};
        }
        tree_[0] = h;
    }

    Filter filter_;
    std::vector<Slot> slots_;
    std::vector<Head> leaves_; // the first heads, until the tree is built
    std::vector<Head> tree_;
    bool built_ = false;
};

// A record of traces[file].records[record].
struct Line {
    int64_t ts;
    size_t file, record;
};

// The kept records of traces read whole (read_trace), merged as above.
std::vector<Line> merge_in_time_order(const std::vector<TraceFile> &traces, const Filter &filter = {});

} // namespace ztrace::decode

#endif
