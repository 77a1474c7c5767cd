/*
 * Sorts the records of fully read traces into one timeline. Each trace's records are split by
 * thread into streams of record indices, which Merge then draws from by time and filter. The
 * result holds indices, not copies, so it is of use only with the same traces.
 */
#include "merge.h"

#include <algorithm>

namespace ztrace::decode {
namespace {

// One thread's records of a trace read whole, which come chunk by chunk in
// claim order: a thread's chunks are already in order.
class RecordsOfThread {
  public:
    explicit RecordsOfThread(const TraceFile &t) : t_(t) {}
    void add(size_t record) { records_.push_back(record); }
    bool next(Record *r)
    {
        if (pos_ == records_.size())
            return false;
        // The index in the trace serves both as the order for ties and as the record number in
        // Line.
        order_ = records_[pos_++];
        *r = t_.records[order_];
        return true;
    }
    uint64_t order() const { return order_; }

  private:
    const TraceFile &t_;
    std::vector<size_t> records_;
    size_t pos_ = 0, order_ = 0;
};

} // namespace

std::vector<Line> merge_in_time_order(const std::vector<TraceFile> &traces, const Filter &filter)
{
    std::vector<std::vector<RecordsOfThread>> threads(traces.size());
    size_t total = 0;
    for (size_t f = 0; f < traces.size(); ++f) {
        std::vector<uint32_t> tids; // few per file
        for (size_t r = 0; r < traces[f].records.size(); ++r) {
            uint32_t tid = traces[f].records[r].tid;
            // A thread has the same position in tids and in threads[f]: thread ids 7, 9, 7 go to
            // streams 0, 1, 0.
            size_t i = static_cast<size_t>(std::find(tids.begin(), tids.end(), tid) - tids.begin());
            if (i == tids.size()) {
                tids.push_back(tid);
                threads[f].emplace_back(traces[f]);
            }
            threads[f][i].add(r);
            ++total;
        }
    }
    Merge<RecordsOfThread> merge(filter);
    // Merge keeps pointers to the streams and pulls a first record in add(), so all streams must
    // be filled and in their final place by now.
    for (size_t f = 0; f < traces.size(); ++f)
        for (RecordsOfThread &t : threads[f])
            merge.add(&t, f);
    std::vector<Line> out;
    out.reserve(total);
    size_t file;
    RecordsOfThread *stream;
    // The stream moves on at the next call, so order() still belongs to the record just returned.
    while (const Record *r = merge.next(&file, &stream))
        out.push_back({r->ts_ns, file, static_cast<size_t>(stream->order())});
    return out;
}

} // namespace ztrace::decode
