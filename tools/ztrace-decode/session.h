// What one ztrace-decode run shares between its modes: the catalogues found so
// far, the ELF files already searched, and how records become output lines.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_SESSION_H
#define ZORVO_TOOLS_ZTRACE_DECODE_SESSION_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include "catalogue_index.h"
#include "decoder.h"
#include "merge.h"
#include "symbolize.h"

namespace ztrace::decode {

enum class Format { text, json, chrome, rfc5424 };

// A trace read from a file, with the image its records point into.
struct LoadedTrace {
    std::unique_ptr<std::vector<uint8_t>> image;
    TraceFile trace;
};

// A chunk that a thread claimed while the file was being read, after the
// chunk itself had been copied.
struct LateClaim {
    uint32_t tid;
    uint32_t seq;
};

// Reads a trace file into *out, and says in *reading how to read the image.
// While the process that the trace names runs (as seen from this pid
// namespace), a chunk at a time, each settled by a second copy
// (settle_live_chunk), then, where `late` is given, every chunk's header
// again for the claims made meanwhile; otherwise as it is.
bool read_trace_file(const std::string &path, std::vector<uint8_t> *out, Reading *reading,
                     std::vector<LateClaim> *late, std::string *error);

// The trace files that the command line names: a directory stands for its
// *.ztr files in name order. Unreadable arguments go to *errors.
std::vector<std::string> expand_inputs(const std::vector<std::string> &args, std::vector<std::string> *errors);

// Output to a descriptor, written through at once (the callers write in large
// pieces), that keeps the reason of its first failed write: an ostream only
// tells that a write failed.
class FdOutput : public std::streambuf {
  public:
    explicit FdOutput(int fd) : fd_(fd) {}
    // The errno of the first write that failed; 0 while none has.
    int error() const { return error_; }

  protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int_type overflow(int_type c) override;

  private:
    int fd_;
    int error_ = 0;
};

// Why `out` can no longer be written: the reason its FdOutput keeps, or a
// plain word for other streams.
std::string output_failure(const std::ostream &out);

class Session {
  public:
    Session(Format format, Filter filter, std::ostream &out, std::ostream &err)
        : format_(format), filter_(filter), out_(out), err_(err) {}

    // ELF files given with --elf, searched before those the traces name.
    void add_elf(const std::string &path);
    // The objects and program that a trace names; files not on this machine
    // are remembered for the report of unknown catalogues.
    void add_objects_of(const TraceFile &trace);
    // Decodes a record, its backtrace symbolised with `symbols` when given.
    Decoded decode(const TraceFile &trace, const Record &record, const Symbolizer *symbols);
    // Writes lines of `traces` in text or JSON form.
    void print(const std::vector<TraceFile> &traces, std::span<const std::span<const uint8_t>> images,
               const std::vector<Line> &lines);
    // Dropped and overwritten counts of a trace, and the unknown catalogues.
    void report_losses(const TraceFile &trace);
    void report_unknown();

    const Filter &filter() const { return filter_; }
    Format format() const { return format_; }
    const CatalogueIndex &index() const { return index_; }
    std::ostream &out() { return out_; }
    std::ostream &err() { return err_; }

  private:
    void flush_warnings();

    Format format_;
    Filter filter_;
    std::ostream &out_, &err_;
    CatalogueIndex index_;
    std::set<std::string> searched_;
    std::vector<std::string> warnings_, missing_;
    size_t unknown_ = 0;
};

// Prints the records of the trace at `path` as its process records them, until
// interrupted (SIGINT, SIGTERM); returns the exit status.
int follow(Session &session, const std::string &path);

} // namespace ztrace::decode

#endif
