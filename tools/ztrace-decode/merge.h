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
        Head h;
        if (pull(i, &h))
            push(h);
    }

    // The next record of all streams, or null at the end; *file is its
    // file's number, *stream its stream, *number the stream's number in the
    // order of add(). Valid until the next call, which moves that stream on.
    const Record *next(size_t *file, Stream **stream = nullptr, size_t *number = nullptr)
    {
        if (moved_) {
            moved_ = false;
            Head h;
            if (pull(heap_[0].slot, &h)) {
                heap_[0] = h;
            } else {
                heap_[0] = heap_.back();
                heap_.pop_back();
            }
            if (!heap_.empty())
                sift_down(0);
        }
        if (heap_.empty())
            return nullptr;
        Slot &s = slots_[heap_[0].slot];
        moved_ = true;
        *file = s.file;
        if (stream)
            *stream = s.stream;
        if (number)
            *number = heap_[0].slot;
        return &s.record;
    }

  private:
    struct Slot {
        Stream *stream;
        Record record; // the stream's next kept record
        size_t file;
    };
    struct Head {
        int64_t ts;
        size_t file;
        uint64_t order;
        size_t slot;
        bool before(const Head &o) const
        {
            return ts != o.ts ? ts < o.ts : file != o.file ? file < o.file : order < o.order;
        }
    };

    bool pull(size_t i, Head *h)
    {
        Slot &s = slots_[i];
        do {
            if (!s.stream->next(&s.record))
                return false;
        } while (!filter_.keeps(s.record));
        *h = {s.record.ts_ns, s.file, s.stream->order(), i};
        return true;
    }
    void push(const Head &h)
    {
        size_t i = heap_.size();
        heap_.push_back(h);
        while (i > 0 && h.before(heap_[(i - 1) / 2])) {
            heap_[i] = heap_[(i - 1) / 2];
            i = (i - 1) / 2;
        }
        heap_[i] = h;
    }
    // The top replaced: a stream that stays ahead costs two comparisons.
    void sift_down(size_t i)
    {
        Head h = heap_[i];
        size_t n = heap_.size();
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= n)
                break;
            if (c + 1 < n && heap_[c + 1].before(heap_[c]))
                ++c;
            if (!heap_[c].before(h))
                break;
            heap_[i] = heap_[c];
            i = c;
        }
        heap_[i] = h;
    }

    Filter filter_;
    std::vector<Slot> slots_;
    std::vector<Head> heap_;
    bool moved_ = false;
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
