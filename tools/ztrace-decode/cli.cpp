// The ztrace-decode command: options, then one timeline of every trace given,
// or one trace followed as it grows.
#include <cstdlib>
#include <optional>

#include <sys/stat.h>

#include "chrome.h"
#include "cli.h"
#include "cli_values.h"
#include "decoder.h"
#include "dir_follow.h"
#include "module_levels.h"
#include "session.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// Shared by --help, which prints it to the output with status 0, and by each usage error, which
// prints it to the error stream with status 2.
const char kSynopsis[] =
    "usage: ztrace-decode [OPTION]... FILE|DIR...\n"
    "       ztrace-decode --follow [OPTION]... FILE\n"
    "       ztrace-decode --follow [OPTION]... [--to SINK] [--cursor FILE] DIR\n"
    "       ztrace-decode --modules [--json] FILE|DIR...\n";

// %LEVELS% is a placeholder that parse() replaces with kLevelNames. It has to stay in the text:
// without it find() gives npos, and replace() throws std::out_of_range.
const char kHelp[] =
    "\n"
    "Turns recorded traces (.ztr) into text, one message a line, the messages of\n"
    "every file merged into one timeline in time order. A directory stands for\n"
    "the *.ztr files in it.\n"
    "\n"
    "Message texts are looked up in the ELF files that the trace names (its\n"
    "objects and its program); --elf adds files to search, before those.\n"
    "Backtraces show function, file and line where debug information is found:\n"
    "in the object, in the debug file that its .gnu_debuglink names, or by its\n"
    "GNU build id under /usr/lib/debug, in the --debug-dir directories and from\n"
    "the debuginfod servers that DEBUGINFOD_URLS names (elfutils' client;\n"
    "DEBUGINFOD_CACHE_PATH keeps what it fetched).\n"
    "\n"
    "  --format=F   text (default), json, or chrome: the Trace Event Format that\n"
    "               Perfetto, chrome://tracing and speedscope open\n"
    "  --json       --format=json: one JSON object a line: ts_ns, pid, tid,\n"
    "               module, module_id, level, flags, kind, catalogue, index,\n"
    "               indent, text, args, and frames for backtraces\n"
    "  --since T    only messages at or after T; --until T  at or before T.\n"
    "               T is UTC as in the text lines (2026-12-22T18:40:01.5, or\n"
    "               with a space: '2026-12-22 18:40:01'), a date alone\n"
    "               (2026-12-22, its midnight) or seconds since the epoch\n"
    "               (1766428801.5)\n"
    "  --level L    only messages of level L or more severe, by number or name\n"
    "               (any case):\n"
    "               %LEVELS%\n"
    "  --follow     print the messages of one trace as its process records\n"
    "               them, until interrupted (text or json); waits for a file\n"
    "               that does not exist yet. With a directory, of every trace\n"
    "               in it, those of processes that start later too, merged in\n"
    "               time order (text, json or rfc5424)\n"
    "  --format=rfc5424  syslog messages (RFC 5424): APP-NAME the program,\n"
    "               PROCID the pid, MSGID the module, the text as MSG, and the\n"
    "               record's fields in [ztrace@32473 tid level catalogue index\n"
    "               seq a1...]; levels 0-2 crit, 3 err, 4 warning, 5 notice,\n"
    "               6 info, 7 debug\n"
    "  --facility F syslog facility, a name (local0 ... local7, daemon, user...)\n"
    "               or 0-23; local0 by default\n"
    "  --enterprise N  the enterprise number of the structured data; 32473 by\n"
    "               default, which is reserved for documentation: give yours\n"
    "  --to SINK    where --follow DIR sends its messages: relp:HOST:PORT, or\n"
    "               unix:PATH, a local syslog socket (datagrams); tried again\n"
    "               with growing delays while the receiver is away\n"
    "  --cursor FILE  keeps in FILE what the receiver acknowledged; a follower\n"
    "               started again resumes there, and says in a message of its\n"
    "               own how many messages were overwritten before being sent\n"
    "  --modules    instead of the messages, each module of each trace with the\n"
    "               level it was recorded at: the level it started at, then each\n"
    "               change of it that the trace holds (ztrace-level makes them)\n"
    "  --elf PATH   also search PATH for catalogues (repeatable)\n"
    "  --debug-dir DIR  also search DIR for objects and their debug information\n"
    "               by build id (repeatable): a debug-symbol store laid out as\n"
    "               DIR/.build-id/xx/rest.debug, or a build tree, whose ELF\n"
    "               files anywhere below it count whatever their names\n"
    "  --version    the decoder's version\n"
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

// What parse() gathers for run(). The fields also choose the mode: a non-empty dir.dir means
// following a directory, otherwise follow means following one file, and with neither the traces
// are read once.
struct Options {
    Format format = Format::text;
    Filter filter;
    bool follow = false;
    bool modules = false;
    DirFollowOptions dir;
    std::vector<std::string> elves, debug_dirs, files;
};

// Parses the command line; an exit status when the run ends here.
std::optional<int> parse(std::span<const std::string> args, Options *o, std::ostream &out, std::ostream &err)
{
    // Its 2 becomes parse()'s result, so every return of usage_error() ends the run with the
    // bad-usage status.
    auto usage_error = [&](const std::string &why) {
        err << "ztrace-decode: " << why << "\n" << kSynopsis << "Try 'ztrace-decode --help' for more.\n";
        return 2;
    };
    // Cleared by "--", after which every argument is a file, even one that starts with '-'.
    bool options = true;
    // value() moves i on as well when it takes the following argument, so that argument is not
    // parsed again as an option or a file.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // --name VALUE or --name=VALUE
        auto value = [&](std::string_view name, std::string *v) {
            // Returns 1 with *v set, 0 when this is another option, -1 when the value is missing.
            // On 0 neither i nor *v has changed, which lets the chain below try one name after
            // another. The following argument is taken whatever it looks like: "--elf --json"
            // searches a path named "--json". `a` stays bound to the option itself after i moves.
            if (a == name) {
                if (i + 1 >= args.size())
                    return -1;
                *v = args[++i];
                return 1;
            }
            // The size test keeps a[name.size()] inside the string, and the '=' keeps a longer
            // name from matching. For "--format=json" the name has 8 characters, a[8] is '=' and
            // the value starts at 9. "--elf=" gives an empty value, not a missing one.
            if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
                *v = a.substr(name.size() + 1);
                return 1;
            }
            return 0;
        };
        std::string v;
        int got = 0;
        // A lone "-" and an empty argument are shorter than 2 and so count as file names.
        if (!options || a.size() < 2 || a[0] != '-') {
            o->files.push_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--help" || a == "-h") {
            // The level names, indented as the help's other continuation lines.
            std::string help = kHelp, levels = kLevelNames;
            // Each newline gets 15 spaces after it, and the search resumes behind them: for a
            // newline at 10 the spaces fill 11 to 25, and the next search starts at 26.
            for (size_t at = 0; (at = levels.find('\n', at)) != std::string::npos; at += 16)
                levels.insert(at + 1, 15, ' ');
            help.replace(help.find("%LEVELS%"), 8, levels);
            // Help ends the parse at once: arguments after it are not checked, while a bad one
            // before it has already returned 2.
            out << kSynopsis << help;
            return 0;
        } else if (a == "--version") {
            out << "ztrace-decode " ZTRACE_DECODE_VERSION "\n";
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
        } else if ((got = value("--debug-dir", &v)) != 0) {
            if (got < 0 || v.empty())
                return usage_error("--debug-dir needs a directory");
            o->debug_dirs.push_back(v);
        } else if ((got = value("--format", &v)) != 0) {
            // Unknown names are refused here, so the last branch of the choice below can only mean
            // text. A later --format or --json replaces an earlier one.
            if (got < 0 || (v != "text" && v != "json" && v != "chrome" && v != "rfc5424"))
                return usage_error("--format takes text, json, chrome or rfc5424");
            o->format = v == "json"      ? Format::json
                        : v == "chrome"  ? Format::chrome
                        : v == "rfc5424" ? Format::rfc5424
                                         : Format::text;
        } else if ((got = value("--to", &v)) != 0) {
            if (got < 0 || v.empty())
                return usage_error("--to takes relp:HOST:PORT or unix:PATH");
            o->dir.to = v;
        } else if ((got = value("--cursor", &v)) != 0) {
            if (got < 0 || v.empty())
                return usage_error("--cursor needs a file");
            o->dir.cursor = v;
        } else if ((got = value("--facility", &v)) != 0) {
            std::optional<unsigned> f = got < 0 ? std::nullopt : parse_facility(v);
            if (!f)
                return usage_error("--facility takes a name (local0 to local7, daemon, user, ...) or 0 to 23");
            o->dir.syslog.facility = *f;
        } else if ((got = value("--enterprise", &v)) != 0) {
            char *end = nullptr;
            // strtoul would accept a minus sign and wrap the number round, so a leading '-' gives
            // 0 instead, as a missing or empty value does.
            unsigned long n = got < 0 || v.empty() || v[0] == '-' ? 0 : std::strtoul(v.c_str(), &end, 10);
            // The test for 0 must come first: end is still null when strtoul was not called. *end
            // refuses trailing characters, as in "12x", and the upper bound keeps the cast to 32
            // bits from cutting the number.
            if (n == 0 || *end || n > 0xffffffffUL)
                return usage_error("--enterprise takes a private enterprise number");
            o->dir.syslog.enterprise = static_cast<uint32_t>(n);
        } else if ((got = value("--level", &v)) != 0) {
            std::optional<unsigned> level = got < 0 ? std::nullopt : parse_level(v);
            if (!level)
                return usage_error("--level takes 0 to 7 or a level's name: " + std::string(kLevelNames));
            o->filter.max_level = *level;
        } else if ((got = value("--since", &v)) != 0 || (got = value("--until", &v)) != 0) {
            bool since = a.starts_with("--since");
            std::string why;
            // A reason from parse_time is shown with the value; a missing value, or a failure
            // without a reason, gets the general message about accepted forms.
            std::optional<int64_t> t = got < 0 ? std::nullopt : parse_time(v, &why);
            if (!t && !why.empty())
                return usage_error(std::string(since ? "--since " : "--until ") + v + ": " + why);
            if (!t)
                return usage_error(std::string(since ? "--since" : "--until") +
                                   " takes a UTC time like 2026-12-22T18:40:01.5, a date like 2026-12-22 or "
                                   "seconds since the epoch");
            (since ? o->filter.since : o->filter.until) = *t;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    // These checks wait until all arguments are read, so options may come in any order and after
    // the files.
    if (o->files.empty())
        return usage_error("no trace file given");
    if (o->modules && (o->follow || o->format == Format::chrome || o->format == Format::rfc5424))
        return usage_error("--modules lists in text or json, of traces as they are");
    struct stat st;
    // st is read only when stat() succeeded. A path that does not exist yet is therefore no
    // directory, and is followed as a file.
    bool dir = o->follow && o->files.size() == 1 && stat(o->files[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (dir) {
        if (o->format == Format::chrome)
            return usage_error("--follow DIR writes text, json or rfc5424");
        o->dir.dir = o->files[0];
        // Returning here passes over the checks below, which would refuse rfc5424, --to and
        // --cursor, all valid with a directory.
        return std::nullopt;
    }
    if (o->format == Format::rfc5424 || !o->dir.to.empty() || !o->dir.cursor.empty())
        return usage_error("--format=rfc5424, --to and --cursor go with --follow DIR");
    // Guarantees run() exactly one entry in files when it follows a file.
    if (o->follow && (o->files.size() != 1 || o->format == Format::chrome))
        return usage_error("--follow takes one trace file, in text or json");
    return std::nullopt;
}

} // namespace

int run(std::span<const std::string> args, std::ostream &out, std::ostream &err)
{
    // A run that wrote less than all of its output failed, and says why.
    auto written = [&](int status) {
        // Looks at the stream's state, so it must run after the last write. A failed write turns
        // even a status of 0 from --help into 1.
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
    // Files given with --elf go in before the objects that the traces name, the search order the
    // help promises.
    for (const std::string &e : o.elves)
        session.add_elf(e);
    for (const std::string &d : o.debug_dirs)
        session.add_debug_dir(d);
    // Tested before o.follow, which is set in this mode too.
    if (!o.dir.dir.empty())
        return follow_directory(session, o.dir);
    if (o.follow)
        return follow(session, o.files[0]);

    // A bad input sets this to 1 but does not stop the run: the remaining traces are still
    // decoded.
    int status = 0;
    std::vector<std::string> errors;
    std::vector<std::string> files = expand_inputs(o.files, &errors);
    for (const std::string &e : errors) {
        err << "ztrace-decode: " << e << "\n";
        status = 1;
    }

    // Holding pointers keeps each source at its address while the vector grows.
    std::vector<std::unique_ptr<TraceSource>> sources;
    std::vector<size_t> reported; // warnings of each source already shown
    for (const std::string &f : files) {
        std::string error;
        std::unique_ptr<TraceSource> s = TraceSource::open(f, &error);
        if (!s) {
            err << "ztrace-decode: " << f << ": " << error << "\n";
            status = 1;
            continue;
        }
        for (const std::string &w : s->trace().warnings)
            err << "ztrace-decode: " << f << ": " << w << "\n";
        // Pushed only for sources that opened, so reported[i] belongs to sources[i]. Reading the
        // records can add warnings: with 2 now and 5 at the end, the loop below prints numbers 2,
        // 3 and 4.
        reported.push_back(s->trace().warnings.size());
        session.add_objects_of(s->trace());
        sources.push_back(std::move(s));
    }
    if (o.modules) {
        write_module_levels(sources, o.format == Format::json, out);
    } else if (o.format == Format::chrome) {
        // The constructor already writes the head of the JSON document, and finish() must follow
        // the last add() to close it, even when there are no records.
        ChromeWriter chrome(out);
        session.merge(sources, [&](size_t f, size_t, const Record &r, const Decoded &d) {
            chrome.add(sources[f]->trace(), f, r, d);
        });
        // Both vectors keep the order of sources, because finish() looks them up by the same
        // number f that add() was given.
        std::vector<const TraceFile *> traces;
        std::vector<bool> ended;
        for (const std::unique_ptr<TraceSource> &s : sources) {
            traces.push_back(&s->trace());
            ended.push_back(!s->live());
        }
        chrome.finish(traces, ended);
    } else {
        session.print(sources);
    }
    // Damage found on the way, then the losses.
    for (size_t i = 0; i < sources.size(); ++i) {
        const TraceFile &t = sources[i]->trace();
        for (size_t w = reported[i]; w < t.warnings.size(); ++w)
            err << "ztrace-decode: " << t.name << ": " << t.warnings[w] << "\n";
        if (t.unlisted)
            err << "ztrace-decode: " << t.name << ": " << t.unlisted << " further damaged places not listed\n";
    }
    // Both reports are about messages, which the module listing does not print.
    if (!o.modules) {
        for (const std::unique_ptr<TraceSource> &s : sources)
            session.report_losses(s->trace());
        session.report_unknown();
    }
    // Also covers inputs that expand to no files without an error, such as a directory without
    // traces.
    if (sources.empty())
        status = 1;
    return written(status);
}

} // namespace ztrace::decode
