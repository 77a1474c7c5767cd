#include "decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "json.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// Trace files are a few MiB; this only keeps a wrong argument from eating memory.
constexpr uint64_t kMaxTraceBytes = uint64_t{1} << 30;

const char kUsage[] =
    "usage: ztrace-decode [--json] [--elf PATH]... FILE...\n"
    "\n"
    "Turns recorded traces (.ztr) into text, one message a line, every file's\n"
    "messages merged in time order.\n"
    "\n"
    "Message texts are looked up in the ELF files that the trace names (its\n"
    "objects and its program); --elf adds files to search, before those.\n"
    "\n"
    "  --json       one JSON object a line: ts_ns, pid, tid, module, module_id,\n"
    "               level, flags, kind, catalogue, index, indent, text, args,\n"
    "               and frames for backtraces\n"
    "  --elf PATH   also search PATH for catalogues (repeatable)\n"
    "  --help       this text\n"
    "\n"
    "Text lines read\n"
    "  2026-12-22T18:40:01.123456789 PID/TID MODULE L<level>[/<flags>] TEXT\n"
    "with the time in UTC, \"-\" for the unregistered module, and backtraces as\n"
    "\"backtrace: 0x... 0x...\", two spaces further in per nesting level.\n"
    "Messages whose catalogue is not found show its digest and the raw payload.\n"
    "Damage, and the messages it costs, is reported on stderr, as are the counts\n"
    "of messages dropped, overwritten and unreadable.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read as a trace, 2 bad usage.\n";

uint32_t rd32(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint32_t>(s[off]) | static_cast<uint32_t>(s[off + 1]) << 8 |
           static_cast<uint32_t>(s[off + 2]) << 16 | static_cast<uint32_t>(s[off + 3]) << 24;
}

std::string hex64(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

void decode_backtrace(const Record &r, Decoded *d)
{
    d->backtrace = true;
    d->text = "backtrace:";
    std::span<const uint8_t> p = r.payload;
    if (p.size() < 4) {
        d->complete = false;
        d->text += " <no frame count>";
        return;
    }
    uint32_t count = rd32(p, 0);
    size_t fit = (p.size() - 4) / 8;
    size_t n = std::min<size_t>(count, fit);
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = static_cast<uint64_t>(rd32(p, 4 + 8 * i)) | static_cast<uint64_t>(rd32(p, 8 + 8 * i)) << 32;
        d->frames.push_back(a);
        d->text += ' ' + hex64(a);
    }
    if (n < count) {
        d->complete = false;
        d->text += " <" + std::to_string(count - n) + " frames missing>";
    }
}

void append_value_json(std::string *out, const Value &v)
{
    if (v.kind != Value::text)
        *out += std::to_string(v.number);
    else if (v.null)
        *out += "null";
    else
        append_json_string(out, v.bytes);
}

} // namespace

Decoded decode_record(const TraceFile &file, const Record &r, const CatalogueIndex &index)
{
    Decoded d;
    if (r.kind == ZTR_KIND_BACKTRACE) {
        decode_backtrace(r, &d);
        return d;
    }
    d.complete = false;
    std::string payload = "payload: " + (r.payload.empty() ? std::string("none") : hex_bytes(r.payload));
    std::string message = "message " + std::to_string(r.index);
    if (r.kind != ZTR_KIND_MESSAGE) {
        d.text = "<record of unknown kind " + std::to_string(r.kind) + ", " + payload + ">";
        return d;
    }
    if (r.catalogue >= file.catalogues.size() || !file.catalogues[r.catalogue].ready) {
        d.text = "<catalogue slot " + std::to_string(r.catalogue) + " not in the trace, " + message + ", " +
                 payload + ">";
        return d;
    }
    const Digest &digest = file.catalogues[r.catalogue].digest;
    const Catalogue *cat = index.find(digest);
    if (!cat) {
        d.text = "<catalogue " + digest_hex(digest) + " not found, " + message + ", " + payload + ">";
        return d;
    }
    d.catalogue = cat->number;
    const CatalogueMessage *m = cat->find(r.index);
    if (!m) {
        d.text = "<catalogue " + std::to_string(cat->number) + " has no " + message + ", " + payload + ">";
        return d;
    }
    const Signature *sig = cat->signature(m->signature);
    if (!sig) {
        d.text = m->text + " <no argument codes for signature " + std::to_string(m->signature) + ", " + payload + ">";
        return d;
    }
    std::string why;
    if (!decode_args(r.payload, sig->codes, &d.args, &why)) {
        d.args.clear();
        d.text = m->text + " <bad args: " + why + ", " + payload + ">";
        return d;
    }
    d.complete = format_message(m->text, d.args, &d.text);
    return d;
}

std::string format_time(int64_t ts_ns)
{
    // Floor division, so that times before the epoch still read forward.
    int64_t sec = ts_ns / 1000000000, ns = ts_ns % 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        --sec;
    }
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    char buf[64];
    if (static_cast<int64_t>(t) != sec || !gmtime_r(&t, &tm) ||
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return "@" + std::to_string(ts_ns);
    char out[96];
    std::snprintf(out, sizeof out, "%s.%09lld", buf, static_cast<long long>(ns));
    return out;
}

std::string text_line(const TraceFile &file, const Record &r, const Decoded &d)
{
    std::string line = format_time(r.ts_ns);
    line += ' ' + std::to_string(file.pid) + '/' + std::to_string(r.tid) + ' ';
    const std::string &module = file.module_name(r.module);
    if (!module.empty())
        append_text_safe(&line, module);
    else
        line += r.module == 0 ? "-" : "#" + std::to_string(r.module);
    line += " L" + std::to_string(r.level >> 24);
    if (r.level & 0xff)
        line += '/' + std::to_string(r.level & 0xff);
    line += ' ';
    line.append(2u * r.indent, ' ');
    append_text_safe(&line, d.text);
    return line;
}

std::string json_line(const TraceFile &file, const Record &r, const Decoded &d)
{
    std::string j = "{\"ts_ns\":" + std::to_string(r.ts_ns);
    j += ",\"pid\":" + std::to_string(file.pid);
    j += ",\"tid\":" + std::to_string(r.tid);
    j += ",\"module\":";
    append_json_string(&j, file.module_name(r.module));
    j += ",\"module_id\":" + std::to_string(r.module);
    j += ",\"level\":" + std::to_string(r.level >> 24);
    j += ",\"flags\":" + std::to_string(r.level & 0xff);
    j += d.backtrace ? ",\"kind\":\"backtrace\"" : ",\"kind\":\"message\"";
    j += ",\"catalogue\":" + std::to_string(d.catalogue);
    j += ",\"index\":" + std::to_string(r.index);
    j += ",\"indent\":" + std::to_string(r.indent);
    j += ",\"text\":";
    append_json_string(&j, d.text);
    j += ",\"args\":[";
    for (size_t i = 0; i < d.args.size(); ++i) {
        if (i)
            j += ',';
        append_value_json(&j, d.args[i]);
    }
    j += ']';
    if (d.backtrace) {
        j += ",\"frames\":[";
        for (size_t i = 0; i < d.frames.size(); ++i)
            j += (i ? ",\"" : "\"") + hex64(d.frames[i]) + '"';
        j += ']';
    }
    j += '}';
    return j;
}

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxTraceBytes) {
        *error = "larger than a trace can be";
    } else {
        // The file may still be growing or shrinking: read what is there.
        out->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        ok = true;
        while (got < out->size()) {
            ssize_t n = read(fd, out->data() + got, out->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        out->resize(got);
    }
    close(fd);
    return ok;
}

struct Line {
    int64_t ts;
    size_t file, record;
};

// The records of all traces in time order. Each thread's records keep the order
// in which the thread wrote them, whatever their time stamps say: stamps taken
// in different chunks are converted with different time bases and may be a
// little off against each other, while the order in the file is exact.
std::vector<Line> merge_in_time_order(const std::vector<TraceFile> &traces)
{
    std::map<std::pair<size_t, uint32_t>, std::vector<Line>> threads;
    size_t total = 0;
    for (size_t f = 0; f < traces.size(); ++f)
        for (size_t r = 0; r < traces[f].records.size(); ++r, ++total)
            threads[{f, traces[f].records[r].tid}].push_back({traces[f].records[r].ts_ns, f, r});
    std::vector<std::vector<Line> *> streams;
    for (auto &entry : threads)
        streams.push_back(&entry.second);
    // Heads of the streams, earliest first; equal times in claim order within a
    // file, then in the order of the files.
    using Head = std::tuple<int64_t, size_t, size_t, size_t, size_t>; // time, file, record, stream, position
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    auto push = [&](size_t stream, size_t pos) {
        const Line &l = (*streams[stream])[pos];
        heads.emplace(l.ts, l.file, l.record, stream, pos);
    };
    for (size_t i = 0; i < streams.size(); ++i)
        push(i, 0);
    std::vector<Line> out;
    out.reserve(total);
    while (!heads.empty()) {
        auto [ts, file, record, stream, pos] = heads.top();
        heads.pop();
        out.push_back((*streams[stream])[pos]);
        if (pos + 1 < streams[stream]->size())
            push(stream, pos + 1);
    }
    return out;
}

} // namespace

int run(std::span<const std::string> args, std::ostream &out, std::ostream &err)
{
    bool json = false;
    std::vector<std::string> elves, files;
    auto usage_error = [&](const std::string &why) {
        err << "ztrace-decode: " << why << "\n" << kUsage;
        return 2;
    };
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (options && (a == "--help" || a == "-h")) {
            out << kUsage;
            return 0;
        } else if (options && a == "--json") {
            json = true;
        } else if (options && a == "--elf") {
            if (i + 1 >= args.size())
                return usage_error("--elf needs a path");
            elves.push_back(args[++i]);
        } else if (options && a.starts_with("--elf=")) {
            elves.push_back(a.substr(6));
        } else if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.empty())
        return usage_error("no trace file given");

    CatalogueIndex index;
    std::set<std::string> searched;
    std::vector<std::string> warnings;
    for (const std::string &e : elves) {
        if (searched.insert(e).second)
            index.add_elf_file(e, &warnings);
    }
    for (const std::string &w : warnings)
        err << "ztrace-decode: " << w << "\n";
    warnings.clear();

    std::vector<std::unique_ptr<std::vector<uint8_t>>> images;
    std::vector<TraceFile> traces;
    int status = 0;
    for (const std::string &f : files) {
        auto image = std::make_unique<std::vector<uint8_t>>();
        std::string error;
        std::optional<TraceFile> t;
        if (read_file(f, image.get(), &error))
            t = read_trace(*image, f, &error);
        if (!t) {
            err << "ztrace-decode: " << f << ": " << error << "\n";
            status = 1;
            continue;
        }
        for (const std::string &w : t->warnings)
            err << "ztrace-decode: " << f << ": " << w << "\n";
        images.push_back(std::move(image));
        traces.push_back(std::move(*t));
    }

    // Catalogues of the files the traces name. Files that are not on this
    // machine are only worth a word if a catalogue is then missing.
    std::vector<std::string> missing;
    for (const TraceFile &t : traces) {
        std::vector<std::string> candidates = t.objects;
        candidates.push_back(t.program);
        for (const std::string &c : candidates) {
            if (c.empty() || !searched.insert(c).second)
                continue;
            struct stat st;
            if (stat(c.c_str(), &st) != 0) {
                missing.push_back(c);
                continue;
            }
            index.add_elf_file(c, &warnings);
        }
    }
    for (const std::string &w : warnings)
        err << "ztrace-decode: " << w << "\n";

    std::vector<Line> lines = merge_in_time_order(traces);

    size_t unknown = 0;
    for (const Line &l : lines) {
        const TraceFile &t = traces[l.file];
        const Record &r = t.records[l.record];
        Decoded d = decode_record(t, r, index);
        if (d.catalogue < 0 && !d.backtrace)
            ++unknown;
        std::string s = json ? json_line(t, r, d) : text_line(t, r, d);
        s += '\n';
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    out.flush();

    for (const TraceFile &t : traces) {
        if (t.dropped || t.overwritten || t.unreadable) {
            err << "ztrace-decode: " << t.name << ": " << t.dropped << " messages dropped, " << t.overwritten
                << " overwritten";
            if (t.unreadable)
                err << ", " << t.unreadable << " unreadable";
            err << "\n";
        }
    }
    if (unknown) {
        err << "ztrace-decode: " << unknown << " messages of catalogues not found";
        if (!missing.empty()) {
            err << "; not on this machine:";
            for (const std::string &m : missing)
                err << ' ' << m;
            err << " (give copies with --elf)";
        }
        err << "\n";
    }
    if (traces.empty())
        status = 1;
    return status;
}

} // namespace ztrace::decode
