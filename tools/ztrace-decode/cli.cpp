// The ztrace-decode command: options, then one timeline of every trace given,
// or one trace followed as it grows.
#include <optional>

#include "chrome.h"
#include "decoder.h"
#include "module_levels.h"
#include "session.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

const char kSynopsis[] =
    "usage: ztrace-decode [OPTION]... FILE|DIR...\n"
    "       ztrace-decode --follow [OPTION]... FILE\n"
    "       ztrace-decode --modules [--json] FILE|DIR...\n";

const char kHelp[] =
    "\n"
    "Turns recorded traces (.ztr) into text, one message a line, the messages of\n"
    "every file merged into one timeline in time order. A directory stands for\n"
    "the *.ztr files in it.\n"
    "\n"
    "Message texts are looked up in the ELF files that the trace names (its\n"
    "objects and its program); --elf adds files to search, before those.\n"
    "Backtraces show function, file and line where debug information is found.\n"
    "\n"
    "  --format=F   text (default), json, or chrome: the Trace Event Format that\n"
    "               Perfetto, chrome://tracing and speedscope open\n"
    "  --json       --format=json: one JSON object a line: ts_ns, pid, tid,\n"
    "               module, module_id, level, flags, kind, catalogue, index,\n"
    "               indent, text, args, and frames for backtraces\n"
    "  --since T    only messages at or after T; --until T  at or before T.\n"
    "               T is UTC as in the text lines (2026-12-22T18:40:01.5) or\n"
    "               seconds since the epoch (1766428801.5)\n"
    "  --level L    only messages of level L or more severe: 0-7 or fatal,\n"
    "               error, notable, info, detail\n"
    "  --follow     print the messages of one trace as its process records\n"
    "               them, until interrupted (text or json)\n"
    "  --modules    instead of the messages, each module of each trace with the\n"
    "               level it was recorded at: the level it started at, then each\n"
    "               change of it that the trace holds (ztrace-level makes them)\n"
    "  --elf PATH   also search PATH for catalogues (repeatable)\n"
    "  --help       this text\n"
    "\n"
    "Text lines read\n"
    "  2026-12-22T18:40:01.123456789 PID/TID MODULE L<level>[/<flags>] TEXT\n"
    "with the time in UTC, \"-\" for the unregistered module, and backtraces as\n"
    "\"backtrace: 0x... function+0x.. (file:line), 0x...\", two spaces further\n"
    "in per nesting level.\n"
    "Messages whose catalogue is not found show its digest and the raw payload.\n"
    "Damage, and the messages it costs, is reported on stderr, as are the counts\n"
    "of messages dropped, overwritten and unreadable.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read as a trace or the output\n"
    "could not be written, 2 bad usage.\n";

struct Options {
    Format format = Format::text;
    Filter filter;
    bool follow = false;
    bool modules = false;
    std::vector<std::string> elves, files;
};

// Parses the command line; an exit status when the run ends here.
std::optional<int> parse(std::span<const std::string> args, Options *o, std::ostream &out, std::ostream &err)
{
    auto usage_error = [&](const std::string &why) {
        err << "ztrace-decode: " << why << "\n" << kSynopsis << "Try 'ztrace-decode --help' for more.\n";
        return 2;
    };
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // --name VALUE or --name=VALUE
        auto value = [&](std::string_view name, std::string *v) {
            if (a == name) {
                if (i + 1 >= args.size())
                    return -1;
                *v = args[++i];
                return 1;
            }
            if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
                *v = a.substr(name.size() + 1);
                return 1;
            }
            return 0;
        };
        std::string v;
        int got = 0;
        if (!options || a.size() < 2 || a[0] != '-') {
            o->files.push_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--help" || a == "-h") {
            out << kSynopsis << kHelp;
            return 0;
        } else if (a == "--json") {
            o->format = Format::json;
        } else if (a == "--follow") {
            o->follow = true;
        } else if (a == "--modules") {
            o->modules = true;
        } else if ((got = value("--elf", &v)) != 0) {
            if (got < 0)
                return usage_error("--elf needs a path");
            o->elves.push_back(v);
        } else if ((got = value("--format", &v)) != 0) {
            if (got < 0 || (v != "text" && v != "json" && v != "chrome"))
                return usage_error("--format takes text, json or chrome");
            o->format = v == "json" ? Format::json : v == "chrome" ? Format::chrome : Format::text;
        } else if ((got = value("--level", &v)) != 0) {
            std::optional<unsigned> level = got < 0 ? std::nullopt : parse_level(v);
            if (!level)
                return usage_error("--level takes 0 to 7, fatal, error, notable, info or detail");
            o->filter.max_level = *level;
        } else if ((got = value("--since", &v)) != 0 || (got = value("--until", &v)) != 0) {
            bool since = a.starts_with("--since");
            std::optional<int64_t> t = got < 0 ? std::nullopt : parse_time(v);
            if (!t)
                return usage_error(std::string(since ? "--since" : "--until") +
                                   " takes a UTC time like 2026-12-22T18:40:01.5 or seconds since the epoch");
            (since ? o->filter.since : o->filter.until) = *t;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (o->files.empty())
        return usage_error("no trace file given");
    if (o->follow && (o->files.size() != 1 || o->format == Format::chrome))
        return usage_error("--follow takes one trace file, in text or json");
    if (o->modules && (o->follow || o->format == Format::chrome))
        return usage_error("--modules lists in text or json, of traces as they are");
    return std::nullopt;
}

} // namespace

int run(std::span<const std::string> args, std::ostream &out, std::ostream &err)
{
    // A run that wrote less than all of its output failed, and says why.
    auto written = [&](int status) {
        if (!out) {
            err << "ztrace-decode: cannot write the output: " << output_failure(out) << "\n";
            return 1;
        }
        return status;
    };
    Options o;
    if (std::optional<int> status = parse(args, &o, out, err))
        return written(*status);
    Session session(o.format, o.filter, out, err);
    for (const std::string &e : o.elves)
        session.add_elf(e);
    if (o.follow)
        return follow(session, o.files[0]);

    int status = 0;
    std::vector<std::string> errors;
    std::vector<std::string> files = expand_inputs(o.files, &errors);
    for (const std::string &e : errors) {
        err << "ztrace-decode: " << e << "\n";
        status = 1;
    }
    std::vector<LoadedTrace> loaded;
    for (const std::string &f : files) {
        auto image = std::make_unique<std::vector<uint8_t>>();
        std::string error;
        std::optional<TraceFile> t;
        Reading reading;
        if (read_trace_file(f, image.get(), &reading, nullptr, &error))
            t = read_trace(*image, f, &error, reading);
        if (!t) {
            err << "ztrace-decode: " << f << ": " << error << "\n";
            status = 1;
            continue;
        }
        for (const std::string &w : t->warnings)
            err << "ztrace-decode: " << f << ": " << w << "\n";
        loaded.push_back({std::move(image), std::move(*t)});
    }
    std::vector<TraceFile> traces;
    std::vector<std::span<const uint8_t>> images;
    for (LoadedTrace &l : loaded) {
        session.add_objects_of(l.trace);
        images.emplace_back(*l.image);
        traces.push_back(std::move(l.trace));
    }

    if (o.modules) {
        write_module_levels(traces, o.format == Format::json, out);
        return written(traces.empty() ? 1 : status);
    }
    std::vector<Line> lines = merge_in_time_order(traces, o.filter);
    if (o.format == Format::chrome) {
        std::vector<std::unique_ptr<Symbolizer>> symbols(traces.size());
        write_chrome(traces, lines, [&](const Line &l) {
            const TraceFile &t = traces[l.file];
            const Record &r = t.records[l.record];
            if (r.kind == ZTR_KIND_BACKTRACE && !symbols[l.file])
                symbols[l.file] = std::make_unique<Symbolizer>(t, images[l.file], session.index());
            return session.decode(t, r, symbols[l.file].get());
        }, out);
    } else {
        session.print(traces, images, lines);
    }
    for (const TraceFile &t : traces)
        session.report_losses(t);
    session.report_unknown();
    if (traces.empty())
        status = 1;
    return written(status);
}

} // namespace ztrace::decode
