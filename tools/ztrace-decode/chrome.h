// The Trace Event Format (JSON) that trace viewers open: Perfetto's UI,
// chrome://tracing, speedscope.
//
// One track per process and thread. Every message is an instant event named
// by its text, with its module and level as categories ("netd,L3"), so that
// viewers filter by them, and level, flags, catalogue and index as arguments;
// a backtrace is an instant "backtrace" with its frames. A level-0 message,
// which ends its process, is a process-scoped instant "FATAL: <text>", and a
// process that has ended has a process-scoped instant "process ended" at its
// last message. Each thread is a duration event from its first message to its
// last (at least 1 us), which viewers that show only durations need for a row;
// watchdog disable blocks ("Disabling watchdog" to "Re-enabling watchdog" of
// the module "sw_wdog") are durations inside it. CPU-hog reports (the event
// library's report of one callback, the watchdog's expiry) are instants
// "CPU hog: <callback>" and "CPU hog" carrying the charged milliseconds: the
// work they count was not one span before the report. Times are microseconds
// from 1 us before the first message; otherData.start holds that moment in UTC.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_CHROME_H
#define ZORVO_TOOLS_ZTRACE_DECODE_CHROME_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "decoder.h"
#include "lines.h"
#include "trace_reader.h"

namespace ztrace::decode {

// Writes events as the records come, in time order; what spans whole threads
// and processes at the end.
class ChromeWriter {
  public:
    explicit ChromeWriter(std::ostream &out);
    // A record of the trace numbered `file`.
    void add(const TraceFile &trace, size_t file, const Record &record, const Decoded &decoded);
    // Closes the document; `traces[f]` is the trace numbered f, `ended[f]`
    // whether its process has ended.
    void finish(const std::vector<const TraceFile *> &traces, const std::vector<bool> &ended);

  private:
    struct Open {
        int64_t ts;
        std::string reason;
    };
    struct Thread {
        int64_t first = 0, last = 0;
        std::vector<Open> disabled; // open blocks, innermost last
    };
    void event(char ph, const std::string &name, const std::string &cat, uint32_t pid, uint32_t tid, int64_t ts,
               int64_t dur, const std::string &args, char scope = 't');

    OutputBuffer out_;
    bool started_ = false, first_event_ = true;
    int64_t base_ = 0;
    std::map<std::pair<size_t, uint32_t>, Thread> threads_; // (file, tid)
    std::map<size_t, int64_t> last_;                         // file -> its last record
    std::string line_;
};

} // namespace ztrace::decode

#endif
