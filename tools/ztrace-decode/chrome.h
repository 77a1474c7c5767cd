// The Trace Event Format (JSON) that trace viewers open: Perfetto's UI,
// chrome://tracing, speedscope.
//
// One track per process and thread; every message is an instant event named
// by its text, with its module as category and level, flags, catalogue and
// index as arguments; a backtrace is an instant "backtrace" with its frames.
// Watchdog disable blocks ("Disabling watchdog" to "Re-enabling watchdog" of
// the module "sw_wdog") and CPU-hog reports (the watchdog's expiry, which
// tells how long the thread ran since its last restart) are also duration
// events. Times are microseconds from the earliest event; otherData.start
// holds that moment in UTC.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_CHROME_H
#define ZORVO_TOOLS_ZTRACE_DECODE_CHROME_H

#include <functional>
#include <ostream>
#include <vector>

#include "decoder.h"
#include "merge.h"

namespace ztrace::decode {

// Writes the lines of `traces` as one JSON document; `decode` decodes a line.
void write_chrome(const std::vector<TraceFile> &traces, const std::vector<Line> &lines,
                  const std::function<Decoded(const Line &)> &decode, std::ostream &out);

} // namespace ztrace::decode

#endif
