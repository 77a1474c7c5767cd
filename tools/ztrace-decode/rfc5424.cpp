/*
 * Builds RFC 5424 syslog messages: one for a decoded trace record, one that reports overwritten
 * messages. Both builders fill a string from left to right: append_header writes the fields up to
 * MSGID, the append_param overloads fill the structured-data element, and append_msg adds the
 * text. Text from a trace goes through append_header_field or append_utf8 on the way, so that its
 * spaces, quotes or invalid bytes do not end a field early. The one state kept between calls is
 * the cached host name.
 */
#include "rfc5424.h"

#include <charconv>
#include <unistd.h>

#include "json.h"
#include "utc.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";
constexpr std::string_view kBom = "\xef\xbb\xbf";

// The position is the facility code that parse_facility returns and append_header multiplies by 8,
// so the order must stay: "local0" is entry 16.
const char *const kFacilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog",
                                   "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
                                   "ntp",    "audit",  "alert",  "clock",  "local0", "local1",
                                   "local2", "local3", "local4", "local5", "local6", "local7"};

// A header field: printable US-ASCII without spaces, at most `max` of them;
// "-" (the nil value) when nothing is left.
void append_header_field(std::string *out, std::string_view s, size_t max)
{
    // The limit counts from here because `out` already holds earlier parts of the message. Each
    // byte outside the range becomes its own '_', so a two-byte UTF-8 letter gives "__".
    size_t before = out->size();
    for (char c : s) {
        if (out->size() - before == max)
            break;
        *out += c > 0x20 && c < 0x7f ? c : '_';
    }
    if (out->size() == before)
        *out += '-';
}

void append_number(std::string *out, uint64_t v)
{
    // The largest uint64_t has 20 digits, so to_chars has room enough and its error code needs no
    // check.
    char buf[24];
    out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// TIMESTAMP in UTC with microseconds, the finest RFC 5424 allows.
void append_timestamp(std::string *out, int64_t ts_ns)
{
    char buf[40];
    UtcSecond u = utc_second(ts_ns, buf, sizeof buf);
    if (u.sec < 0 || u.len == 0) {
        *out += '-';
        return;
    }
    out->append(buf, u.len);
    char frac[8] = {'.'};
    // Cuts rather than rounds, and fills from the right so that leading zeros stay: 1234567 ns
    // gives 1234 us and ".001234".
    uint32_t us = u.ns / 1000;
    for (int i = 6; i >= 1; --i, us /= 10)
        frac[i] = static_cast<char>('0' + us % 10);
    out->append(frac, 7);
    *out += 'Z';
}

const std::string &own_hostname()
{
    // Asked once and kept for the run. The last byte of buf stays 0 because gethostname need not
    // terminate a name it cuts. A failure gives "", which append_header_field turns into "-".
    static const std::string name = [] {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0)
            return std::string();
        return std::string(buf);
    }();
    return name;
}

// The part every message shares up to MSGID, and its following space.
void append_header(std::string *out, const SyslogOptions &o, unsigned severity, int64_t ts_ns,
                   std::string_view app, uint64_t procid, std::string_view msgid)
{
    *out += '<';
    // PRI packs both codes into one number: local0 with severity 6 is 16 * 8 + 6 = 134.
    append_number(out, o.facility * 8 + severity);
    *out += ">1 ";
    append_timestamp(out, ts_ns);
    *out += ' ';
    append_header_field(out, o.hostname.empty() ? own_hostname() : o.hostname, 255);
    *out += ' ';
    append_header_field(out, app, 48);
    *out += ' ';
    append_number(out, procid);
    *out += ' ';
    append_header_field(out, msgid, 32);
    *out += ' ';
}

void append_param(std::string *out, std::string_view name, uint64_t v)
{
    *out += ' ';
    *out += name;
    *out += "=\"";
    append_number(out, v);
    *out += '"';
}

void append_param(std::string *out, std::string_view name, std::string_view v)
{
    *out += ' ';
    *out += name;
    *out += "=\"";
    append_sd_value(out, v);
    *out += '"';
}

// `s` as valid UTF-8: bytes that are not UTF-8 become U+FFFD; with
// `sd_escapes`, '"', '\\' and ']' get the backslash of a PARAM-VALUE.
void append_utf8(std::string *out, std::string_view s, bool sd_escapes)
{
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        // Only the backslash is added here; the character itself follows through the UTF-8 branch
        // below.
        if (sd_escapes && (c == '"' || c == '\\' || c == ']'))
            *out += '\\';
        size_t n = utf8_length(s, i);
        if (n == 0) {
            *out += kReplacement;
            // Skips one byte only, so that a valid sequence right after a bad byte is still
            // recognised.
            ++i;
        } else {
            out->append(s, i, n);
            i += n;
        }
    }
}

// MSG as UTF-8, announced by its BOM; newlines stay.
void append_msg(std::string *out, std::string_view s)
{
    *out += kBom;
    append_utf8(out, s, false);
}

std::string_view short_name(std::string_view program)
{
    size_t slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

} // namespace

unsigned severity_of_level(unsigned level)
{
    // A level above 7 must not reach PRI: 9 with local0 would make 137, which reads as local1 with
    // severity 1.
    return level <= 2 ? 2 : level > 7 ? 7 : level;
}

std::optional<unsigned> parse_facility(std::string_view text)
{
    for (unsigned i = 0; i < std::size(kFacilities); ++i)
        if (text == kFacilities[i])
            return i;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be the number, so "16x" fails although from_chars reads 16 from it.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > 23)
        return std::nullopt;
    return v;
}

void append_sd_value(std::string *out, std::string_view s)
{
    append_utf8(out, s, true);
}

std::string rfc5424_message(const SyslogOptions &o, const TraceFile &file, const Record &r, const Decoded &d,
                            uint64_t seq)
{
    std::string out;
    out.reserve(160 + d.text.size());
    // The bits from 24 up are the level, the low 24 the flags: 0x06000001 is level 6 with flags 1.
    unsigned level = r.level >> 24;
    append_header(&out, o, severity_of_level(level), r.ts_ns, short_name(file.program), file.pid,
                  file.module_name(r.module));
    out += "[ztrace@";
    append_number(&out, o.enterprise);
    append_param(&out, "tid", r.tid);
    append_param(&out, "level", level);
    if (r.level & 0xffffff)
        append_param(&out, "flags", r.level & 0xffffff);
    if (r.kind == ZTR_KIND_BACKTRACE) {
        append_param(&out, "kind", "backtrace");
    } else if (d.level_change) {
        append_param(&out, "kind", "level");
    } else {
        append_param(&out, "catalogue", r.catalogue);
        append_param(&out, "index", r.index);
    }
    append_param(&out, "seq", seq);
    size_t n = 0;
    for (const Value &v : d.args) {
        std::string name = "a" + std::to_string(++n);
        if (v.kind != Value::text)
            append_param(&out, name, v.number);
        else
            append_param(&out, name, v.null ? std::string_view("(null)") : v.bytes);
    }
    out += "] ";
    // Two spaces per indent step, placed after the BOM that append_msg writes.
    std::string text(2u * r.indent, ' ');
    text += d.text;
    append_msg(&out, text);
    return out;
}

std::string rfc5424_loss_message(const SyslogOptions &o, const TraceFile &file, uint32_t tid, uint64_t count,
                                 uint32_t chunk, uint32_t claim)
{
    std::string out;
    // A loss has no record to take a time from, so the report carries the current time. The header
    // names this process; the traced one is in the pid and program parameters.
    append_header(&out, o, 4, now_ns(), "ztrace-decode", static_cast<uint64_t>(getpid()), "overwritten");
    out += "[ztrace-loss@";
    append_number(&out, o.enterprise);
    append_param(&out, "pid", file.pid);
    append_param(&out, "tid", tid);
    append_param(&out, "count", count);
    append_param(&out, "program", file.program);
    append_param(&out, "chunk", chunk);
    append_param(&out, "claim", claim);
    out += "] ";
    std::string text = std::to_string(count) + " messages of " + std::string(short_name(file.program)) + " (pid " +
                       std::to_string(file.pid) + ", " +
                       (tid ? "thread " + std::to_string(tid) : std::string("threads not known")) +
                       ") were overwritten in its trace before they could be sent";
    append_msg(&out, text);
    return out;
}

} // namespace ztrace::decode
