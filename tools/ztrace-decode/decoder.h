// From recorded records to lines of text or JSON, and the ztrace-decode command.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_DECODER_H
#define ZORVO_TOOLS_ZTRACE_DECODE_DECODER_H

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "catalogue_index.h"
#include "format.h"
#include "trace_reader.h"

namespace ztrace::decode {

// A record with its catalogue looked up and its arguments filled in.
struct Decoded {
    bool backtrace = false;
    bool level_change = false; // a module's level changed: args are the levels before and after
    int catalogue = -1;   // catalogue number; -1 when it is not known
    bool complete = true; // text found and arguments fit it
    std::string text;
    std::vector<Value> args;
    std::vector<uint64_t> frames;
    std::vector<std::string> symbols; // per frame, when the backtrace was symbolised
};

Decoded decode_record(const TraceFile &file, const Record &record, const CatalogueIndex &index);

// One line, without its newline.
//   text: 2026-12-22T18:40:01.123456789 <pid>/<tid> <module> L<level>[/<flags>] <text>
//         (UTC; module "-" for identifier 0, "#<id>" for an identifier without a
//         name; two spaces per indent level before the text)
//   json: {"ts_ns":..,"pid":..,"tid":..,"module":"..","module_id":..,"level":..,
//          "flags":..,"kind":"message"|"backtrace"|"level","catalogue":..,"index":..,
//          "indent":..,"text":"..","args":[..]} and "frames":[".."] for backtraces,
//          with "symbols":[".."] (frame_text of each frame) when they were symbolised
std::string text_line(const TraceFile &file, const Record &record, const Decoded &decoded);
std::string json_line(const TraceFile &file, const Record &record, const Decoded &decoded);

// The time stamp of the text lines.
std::string format_time(int64_t ts_ns);

// ztrace-decode with `args` (without the program name); returns the exit status.
int run(std::span<const std::string> args, std::ostream &out, std::ostream &err);

} // namespace ztrace::decode

#endif
