#include "decoder.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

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
    if (r.kind == ZTR_KIND_LEVEL && r.payload.size() == 8) {
        d.level_change = true;
        for (size_t off : {0, 4}) {
            Value v;
            v.number = rd32(r.payload, off);
            d.args.push_back(v);
        }
        d.text = "trace level changed from " + std::to_string(d.args[0].number) + " to " +
                 std::to_string(d.args[1].number);
        return d;
    }
    d.complete = false;
    // The raw forms only for the records that cannot be decoded.
    auto payload = [&] { return "payload: " + (r.payload.empty() ? std::string("none") : hex_bytes(r.payload)); };
    auto message = [&] { return "message " + std::to_string(r.index); };
    if (r.kind != ZTR_KIND_MESSAGE) {
        d.text = "<record of unknown kind " + std::to_string(r.kind) + ", " + payload() + ">";
        return d;
    }
    if (r.catalogue >= file.catalogues.size() || !file.catalogues[r.catalogue].ready) {
        d.text = "<catalogue slot " + std::to_string(r.catalogue) + " not in the trace, " + message() + ", " +
                 payload() + ">";
        return d;
    }
    const Digest &digest = file.catalogues[r.catalogue].digest;
    const Catalogue *cat = index.find(digest);
    if (!cat) {
        d.text = "<catalogue " + digest_hex(digest) + " not found, " + message() + ", " + payload() + ">";
        return d;
    }
    d.catalogue = cat->number;
    const CatalogueMessage *m = cat->find(r.index);
    if (!m) {
        d.text = "<catalogue " + std::to_string(cat->number) + " has no " + message() + ", " + payload() + ">";
        return d;
    }
    const Signature *sig = cat->signature(m->signature);
    if (!sig) {
        d.text = m->text + " <no argument codes for signature " + std::to_string(m->signature) + ", " + payload() + ">";
        return d;
    }
    std::string why;
    if (!decode_args(r.payload, sig->codes, &d.args, &why)) {
        d.args.clear();
        d.text = m->text + " <bad args: " + why + ", " + payload() + ">";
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
    // Consecutive lines mostly share their second: its text is kept.
    thread_local int64_t cached_sec = INT64_MIN;
    thread_local char cached[64];
    if (sec != cached_sec) {
        time_t t = static_cast<time_t>(sec);
        struct tm tm;
        if (static_cast<int64_t>(t) != sec || !gmtime_r(&t, &tm) ||
            std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
            return "@" + std::to_string(ts_ns);
        cached_sec = sec;
    }
    std::string out = cached;
    char frac[10];
    frac[0] = '.';
    for (int i = 9; i >= 1; --i, ns /= 10)
        frac[i] = static_cast<char>('0' + ns % 10);
    out.append(frac, 10);
    return out;
}

std::string text_line(const TraceFile &file, const Record &r, const Decoded &d)
{
    std::string line = format_time(r.ts_ns);
    line.reserve(line.size() + 48 + 2u * r.indent + d.text.size());
    auto number = [&](uint32_t v) {
        char buf[12];
        line.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    line += ' ';
    number(file.pid);
    line += '/';
    number(r.tid);
    line += ' ';
    const std::string &module = file.module_name(r.module);
    if (!module.empty()) {
        append_text_safe(&line, module);
    } else if (r.module == 0) {
        line += '-';
    } else {
        line += '#';
        number(r.module);
    }
    line += " L";
    number(r.level >> 24);
    if (r.level & 0xff) {
        line += '/';
        number(r.level & 0xff);
    }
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
    j += d.backtrace ? ",\"kind\":\"backtrace\"" : d.level_change ? ",\"kind\":\"level\"" : ",\"kind\":\"message\"";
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
        if (!d.symbols.empty()) {
            j += ",\"symbols\":[";
            for (size_t i = 0; i < d.symbols.size(); ++i) {
                if (i)
                    j += ',';
                append_json_string(&j, d.symbols[i]);
            }
            j += ']';
        }
    }
    j += '}';
    return j;
}

} // namespace ztrace::decode
