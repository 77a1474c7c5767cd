// The modules of recorded traces with the levels they were recorded at.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_MODULE_LEVELS_H
#define ZORVO_TOOLS_ZTRACE_DECODE_MODULE_LEVELS_H

#include <memory>
#include <ostream>
#include <vector>

#include "trace_source.h"

namespace ztrace::decode {

// One line per registered module of each trace, reading every thread's
// records of `sources` for the changes:
//   text: <pid> <module> L<level>[ L<level> from <time>]...
//         the level it started at, then each change the trace recorded
//   json: {"pid":..,"module":"..","module_id":..,"level":..,
//          "changes":[{"ts_ns":..,"from":..,"to":..}]}, "level" the last one
// A level that the file holds but the trace has not recorded a change to yet
// (the process has not emitted under the module since) ends the text line as
// "L<level> now".
void write_module_levels(std::vector<std::unique_ptr<TraceSource>> &sources, bool json, std::ostream &out);

} // namespace ztrace::decode

#endif
