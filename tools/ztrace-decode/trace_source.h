// Trace files read for a merge: the header and the chunk index are held, the
// records are not. Each thread of a file has a cursor that reads the thread's
// chunks in claim order, one at a time, into a buffer of its own, so that
// merging any number of traces of any size takes a chunk per thread.
//
// A trace that its process still records into is the exception: it is copied
// whole when it is opened, each chunk settled by a second copy
// (settle_live_chunk), since by the time a cursor reached a chunk of a busy
// writer, the chunk would have been reused.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_TRACE_SOURCE_H
#define ZORVO_TOOLS_ZTRACE_DECODE_TRACE_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trace_reader.h"

namespace ztrace::decode {

class TraceSource;

// The records of one thread of a trace file, in the order it wrote them.
class ThreadCursor {
  public:
    ThreadCursor(TraceSource *source, std::vector<ChunkHead> chunks);
    // The next record; its payload stays valid until the next call. False at
    // the thread's end.
    bool next(Record *r);
    // A key that rises with the thread's records and orders records of one
    // file by claim, then place: the record last returned.
    uint64_t order() const { return order_; }
    uint32_t tid() const { return tid_; }

  private:
    bool load(const ChunkHead &head);

    TraceSource *source_;
    std::vector<ChunkHead> chunks_;
    size_t next_chunk_ = 0;
    std::vector<uint8_t> buf_;
    ChunkRecords records_;
    uint32_t tid_, seq_ = 0;
    uint64_t order_ = 0;
};

class TraceSource {
  public:
    // Opens `path` and reads its header and chunk heads; null with *error when
    // it cannot be read as a trace.
    static std::unique_ptr<TraceSource> open(const std::string &path, std::string *error);
    ~TraceSource();
    TraceSource(const TraceSource &) = delete;
    TraceSource &operator=(const TraceSource &) = delete;

    // The trace's header, tables and, as the cursors go, its losses and damage.
    TraceFile &trace() { return trace_; }
    // Whether its process was still running when it was opened.
    bool live() const { return live_; }
    // One cursor per thread, in order of each thread's first claim.
    std::vector<std::unique_ptr<ThreadCursor>> &threads() { return threads_; }

  private:
    friend class ThreadCursor;
    TraceSource() = default;
    // The bytes of chunk `head` into *buf (settled, for a live trace); false
    // when it cannot be read, or it was taken for reuse since the index.
    bool read_chunk(const ChunkHead &head, std::vector<uint8_t> *buf, bool *cut);

    int fd_ = -1;
    size_t size_ = 0;
    bool live_ = false;
    TraceLayout layout_;
    ChunkPlaces places_;
    TraceFile trace_;
    std::vector<uint8_t> snapshot_; // live: the settled copy of the whole file
    std::vector<std::unique_ptr<ThreadCursor>> threads_;
};

// Whether the process that a trace names still records into it, the trace
// open as `fd`: the process runs, as seen from this pid namespace (it exists
// and has not ended yet unwaited: a zombie writes no more), and the file is
// locked as its recorder locks it, unless the kernel's list of locks cannot be
// read. A file system without flock() has no such lock: a trace there reads as
// finished.
bool writer_running(uint32_t pid, int fd);

// A chunk that a thread claimed while the file was being read, after the
// chunk itself had been copied.
struct LateClaim {
    uint32_t tid;
    uint32_t seq;
};

// Reads a whole trace file into *out, and says in *reading how to read the
// image. While the process that the trace names runs, a chunk at a time, each
// settled by a second copy (settle_live_chunk), then, where `late` is given,
// every chunk's header again for the claims made meanwhile; otherwise as it is.
bool read_trace_file(const std::string &path, std::vector<uint8_t> *out, Reading *reading,
                     std::vector<LateClaim> *late, std::string *error);

} // namespace ztrace::decode

#endif
