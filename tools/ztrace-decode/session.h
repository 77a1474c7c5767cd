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
#include "trace_source.h"
#include "ztr_file.h"

namespace ztrace::decode {

enum class Format { text, json, chrome, rfc5424 };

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
    // Directories given with --debug-dir, searched for objects and debug
    // information by build id.
    void add_debug_dir(const std::string &dir) { debug_.add_dir(dir); }
    // The objects and program that a trace names; files not on this machine
    // are remembered for the report of unknown catalogues.
    void add_objects_of(const TraceFile &trace);
    // Decodes a record, its backtrace symbolised with `symbols` when given,
    // its catalogue looked up through `slots` when given. The result stays
    // valid until the next call.
    const Decoded &decode(const TraceFile &trace, const Record &record, const Symbolizer *symbols,
                          SlotCatalogues *slots = nullptr, bool defer = false);
    // Writes lines of `traces` (read whole) in text or JSON form.
    void print(const std::vector<TraceFile> &traces, const std::vector<Line> &lines);
    // Decodes the records of `sources`, merged in time order and filtered,
    // and hands each to `each` with the number of its source and of its
    // thread among all threads of the sources; `defer` as for decode_record.
    template <class Each>
    void merge(std::vector<std::unique_ptr<TraceSource>> &sources, Each each, bool defer = false);
    // Writes the records of `sources`, merged, in text or JSON form.
    void print(std::vector<std::unique_ptr<TraceSource>> &sources);
    // Dropped and overwritten counts of a trace, and the unknown catalogues.
    void report_losses(const TraceFile &trace);
    void report_unknown();

    const Filter &filter() const { return filter_; }
    Format format() const { return format_; }
    const CatalogueIndex &index() const { return index_; }
    const DebugSearch &debug() const { return debug_; }
    std::ostream &out() { return out_; }
    std::ostream &err() { return err_; }

  private:
    void flush_warnings();

    Format format_;
    Filter filter_;
    std::ostream &out_, &err_;
    CatalogueIndex index_;
    DebugSearch debug_;
    Decoded decoded_;
    std::set<std::string> searched_;
    std::vector<std::string> warnings_, missing_;
    std::vector<std::string> looked_;  // ELF files read for catalogues, in order
    std::set<std::string> not_found_;  // catalogues not found: digest and the object that held it
    size_t unknown_ = 0;
};

template <class Each>
void Session::merge(std::vector<std::unique_ptr<TraceSource>> &sources, Each each, bool defer)
{
    struct PerTrace {
        SlotCatalogues slots;
        std::unique_ptr<Symbolizer> symbols; // made for the first backtrace
    };
    std::vector<PerTrace> per(sources.size());
    Merge<ThreadCursor> merge(filter_);
    for (size_t f = 0; f < sources.size(); ++f)
        for (std::unique_ptr<ThreadCursor> &c : sources[f]->threads())
            merge.add(c.get(), f);
    size_t f, thread;
    while (const Record *r = merge.next(&f, nullptr, &thread)) {
        const TraceFile &t = sources[f]->trace();
        PerTrace &p = per[f];
        if (r->kind == ZTR_KIND_BACKTRACE && !p.symbols)
            p.symbols = std::make_unique<Symbolizer>(t, index_, debug_);
        each(f, thread, *r, decode(t, *r, p.symbols.get(), &p.slots, defer));
    }
}

// Prints the records of the trace at `path` as its process records them, until
// interrupted (SIGINT, SIGTERM); returns the exit status.
int follow(Session &session, const std::string &path);

} // namespace ztrace::decode

#endif
