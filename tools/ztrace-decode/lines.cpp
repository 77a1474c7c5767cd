/*
 * Forms one line per decoded record, as text or as JSON. Text has two paths: TextLines::add writes
 * straight into an OutputBuffer and keeps the time, thread and module texts between lines, while
 * append_text_line builds the same fields in a string without such state. Both take the thread
 * field from thread_text and the stamp from TimeText. On the buffered path room() must cover
 * everything written before commit(), since the writers in between check no bounds.
 */
#include "lines.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "digits.h"
#include "json.h"
#include "utc.h"

namespace ztrace::decode {
namespace {

void append_uint(std::string *out, uint64_t v)
{
    // The largest uint64_t has 20 digits, so to_chars cannot run out of space here.
    char buf[24];
    out->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void append_int(std::string *out, int64_t v)
{
    char buf[24];
    out->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void append_hex64(std::string *out, uint64_t v)
{
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    out->append(buf, static_cast<size_t>(n));
}

void append_value_json(std::string *out, const Value &v)
{
    if (v.kind != Value::text)
        append_number(out, v);
    else if (v.null)
        *out += "null";
    else
        append_json_string(out, v.bytes);
}

// Texts up to this long are copied in one block of this size: a few stores,
// not a call. The output has room for the block.
constexpr size_t kShortText = 48;

// A text kept for copy_short: its bytes in a block of kShortText or more.
std::string &padded(std::string &s)
{
    // copy_short reads a full block whatever the text's length, so the string must own that many
    // bytes; with less capacity it falls back to an exact copy.
    if (s.capacity() < kShortText)
        s.reserve(kShortText);
    return s;
}

char *copy_short(char *p, const std::string &s)
{
    if (s.size() <= kShortText && s.capacity() >= kShortText) {
        // For a text of 20 bytes, 48 are stored and the end returned is p + 20; the next write
        // covers the surplus.
        std::memcpy(p, s.data(), kShortText);
        return p + s.size();
    }
    return OutputBuffer::copy(p, s);
}

} // namespace

// Keeps the text up to the '.' of the last second and adds the nanoseconds to it. A stamp outside
// that second recomputes the text first.
char *TimeText::write(char *p, int64_t ts_ns)
{
    // Within the second of the stamp before: no division.
    uint64_t in = static_cast<uint64_t>(ts_ns) - static_cast<uint64_t>(start_);
    // A stamp before start_ wraps to a huge unsigned value, so one comparison rejects both earlier
    // and later seconds. With start_ at 5000000000, the stamp 5200000000 gives 200000000 and
    // reuses the text. len_ is 0 while no text is kept.
    if (len_ && in < 1000000000u) [[likely]]
        return write_cached(p, static_cast<uint32_t>(in));
    UtcSecond u = utc_second(ts_ns, text_, sizeof text_ - 1);
    int64_t start;
    // Without a text for the second, or when its first nanosecond does not fit int64_t, the stamp
    // is shown as '@' and the raw number. Clearing len_ keeps the next call from using a stale
    // text.
    if (u.len == 0 || __builtin_mul_overflow(u.sec, int64_t{1000000000}, &start)) {
        len_ = 0;
        *p++ = '@';
        return std::to_chars(p, p + 24, ts_ns).ptr;
    }
    // utc_second was offered one byte less than text_ holds, which leaves space for this '.'.
    text_[u.len] = '.';
    len_ = u.len + 1;
    start_ = start;
    return write_cached(p, u.ns);
}

char *TimeText::write_cached(char *p, uint32_t ns) const
{
    // A copy of fixed size is a few stores, not a call; the room holds it.
    std::memcpy(p, text_, 32);
    // The usual text, such as "2026-12-22T18:40:01.", has 20 bytes and fits the fixed copy; a
    // longer year can need the rest.
    if (len_ > 32)
        std::memcpy(p + 32, text_ + 32, len_ - 32);
    return write_nanos(p + len_, ns);
}

OutputBuffer::OutputBuffer(std::ostream &out, size_t piece) : out_(out), piece_(piece)
{
    // commit() flushes at piece_ bytes, so a request of up to 64 KiB after it fits without
    // growing.
    grow(piece + (64u << 10));
}

void OutputBuffer::grow(size_t n)
{
    // Doubles, or takes more if one request needs it. The block moves, so a pointer from an
    // earlier room() is no longer valid.
    size_t cap = std::max(cap_ * 2, size_ + n);
    std::unique_ptr<char[]> b(new char[cap]);
    if (size_)
        std::memcpy(b.get(), buf_.get(), size_);
    buf_ = std::move(b);
    cap_ = cap;
}

void OutputBuffer::flush()
{
    if (size_)
        out_.write(buf_.get(), static_cast<std::streamsize>(size_));
    size_ = 0;
}

char *OutputBuffer::copy(char *p, std::string_view s)
{
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// The reference points into vectors that a later call may resize, so the caller copies the text at
// once.
const std::string &TextLines::module_text(const TraceFile &t, size_t file, uint16_t id)
{
    if (file >= modules_.size())
        modules_.resize(file + 1);
    std::vector<std::string> &mods = modules_[file];
    if (id >= mods.size())
        mods.resize(id + 1u);
    std::string &module = mods[id];
    // Empty means not made yet: a finished text ends in " L" and so is not empty. Module 0 without
    // a name gives "- L", module 7 without one "#7 L".
    if (module.empty()) {
        const std::string &name = t.module_name(id);
        if (!name.empty())
            append_text_safe(&module, name);
        else
            module = id == 0 ? "-" : "#" + std::to_string(id);
        module += " L";
    }
    return module;
}

void TextLines::add(OutputBuffer *out, const TraceFile &t, size_t file, size_t thread, const Record &r,
                    const Decoded &d)
{
    if (thread >= threads_.size())
        threads_.resize(thread + 1);
    // module starts at -1, which no 16-bit identifier equals, so a thread's first line builds its
    // texts. The thread's name is looked up then and kept for the run.
    Thread &th = threads_[thread];
    // A thread's lines mostly keep their module: "pid/tid module" is one copy.
    if (th.module != r.module) [[unlikely]] {
        if (th.who.empty())
            th.who = ' ' + thread_text(t, r.tid) + ' ';
        th.who_and_module = th.who + module_text(t, file, r.module);
        th.module = r.module;
        padded(th.who_and_module);
    }
    const std::string &who = th.who_and_module;
    // Time, levels and flags: 64 + 12 bytes at most.
    size_t text = d.deferred ? d.deferred->plain_bound() : 4 * d.text.size();
    // kShortText is added because copy_short may store a whole block for a shorter text. Text that
    // is not deferred counts four bytes for each of its own, the longest escape.
    char *p = out->room(96 + kShortText + who.size() + 2u * r.indent + text);
    p = time_.write(p, r.ts_ns);
    p = copy_short(p, who);
    // The top byte is the level and the low byte the flags: 0x05000002 is shown as "5/2",
    // 0x05000000 as "5".
    p = write_u32(p, r.level >> 24);
    if (r.level & 0xff) {
        *p++ = '/';
        p = write_u32(p, r.level & 0xff);
    }
    *p++ = ' ';
    if (r.indent) {
        std::memset(p, ' ', 2u * r.indent);
        p += 2u * r.indent;
    }
    if (d.deferred)
        p = d.deferred->write_plain(d.payload, p);
    else
        p = d.plain ? OutputBuffer::copy(p, d.text) : write_text_safe(p, d.text);
    *p++ = '\n';
    out->commit(p);
}

void append_time(std::string *out, int64_t ts_ns)
{
    char buf[64];
    // This object starts without a kept second, so the text is computed on each call. buf has the
    // 64 bytes that write() asks for.
    TimeText time;
    out->append(buf, static_cast<size_t>(time.write(buf, ts_ns) - buf));
}

std::string format_time(int64_t ts_ns)
{
    std::string s;
    append_time(&s, ts_ns);
    return s;
}

namespace {

// A name as one field of a text line.
void append_field(std::string *out, std::string_view name)
{
    std::string safe;
    // Escapes contain no spaces, so replacing them afterwards leaves one unbroken field.
    append_text_safe(&safe, name);
    for (char &c : safe)
        if (c == ' ')
            c = '_';
    *out += safe;
}

} // namespace

// Program "srv", pid 12, tid 15 and thread name "io pool" give "srv[12]/15:io_pool".
std::string thread_text(const TraceFile &file, uint32_t tid)
{
    std::string who;
    std::string program = file.short_name();
    if (!program.empty()) {
        append_field(&who, program);
        who += '[';
        append_uint(&who, file.pid);
        who += ']';
    } else {
        append_uint(&who, file.pid);
    }
    who += '/';
    append_uint(&who, tid);
    std::string name = file.own_thread_name(tid);
    if (!name.empty()) {
        who += ':';
        append_field(&who, name);
    }
    return who;
}

// Reads d.text and not d.deferred, so the text must have been formed before the call.
void append_text_line(std::string *line, const TraceFile &file, const Record &r, const Decoded &d)
{
    append_time(line, r.ts_ns);
    *line += ' ';
    *line += thread_text(file, r.tid);
    *line += ' ';
    const std::string &module = file.module_name(r.module);
    if (!module.empty()) {
        append_text_safe(line, module);
    } else if (r.module == 0) {
        *line += '-';
    } else {
        *line += '#';
        append_uint(line, r.module);
    }
    *line += " L";
    append_uint(line, r.level >> 24);
    if (r.level & 0xff) {
        *line += '/';
        append_uint(line, r.level & 0xff);
    }
    *line += ' ';
    line->append(2u * r.indent, ' ');
    append_text_safe(line, d.text);
}

// Names and texts go through append_json_string, which quotes and escapes them; the keys and the
// kind are fixed and need neither.
void append_json_line(std::string *j, const TraceFile &file, const Record &r, const Decoded &d)
{
    *j += "{\"ts_ns\":";
    append_int(j, r.ts_ns);
    *j += ",\"pid\":";
    append_uint(j, file.pid);
    *j += ",\"tid\":";
    append_uint(j, r.tid);
    *j += ",\"program\":";
    append_json_string(j, file.short_name());
    *j += ",\"thread\":";
    append_json_string(j, file.thread_name(r.tid));
    *j += ",\"module\":";
    append_json_string(j, file.module_name(r.module));
    *j += ",\"module_id\":";
    append_uint(j, r.module);
    *j += ",\"level\":";
    append_uint(j, r.level >> 24);
    *j += ",\"flags\":";
    append_uint(j, r.level & 0xff);
    *j += d.backtrace      ? ",\"kind\":\"backtrace\""
          : d.level_change ? ",\"kind\":\"level\""
                           : ",\"kind\":\"message\"";
    *j += ",\"catalogue\":";
    append_int(j, d.catalogue);
    *j += ",\"index\":";
    append_uint(j, r.index);
    *j += ",\"indent\":";
    append_uint(j, r.indent);
    *j += ",\"text\":";
    append_json_string(j, d.text);
    *j += ",\"args\":[";
    for (size_t i = 0; i < d.args.size(); ++i) {
        if (i)
            *j += ',';
        append_value_json(j, d.args[i]);
    }
    *j += ']';
    if (d.backtrace) {
        *j += ",\"frames\":[";
        for (size_t i = 0; i < d.frames.size(); ++i) {
            *j += i ? ",\"" : "\"";
            // Quoted, as JSON has no hexadecimal numbers.
            append_hex64(j, d.frames[i]);
            *j += '"';
        }
        *j += ']';
        // Without symbols the key is left out rather than given an empty list.
        if (!d.symbols.empty()) {
            *j += ",\"symbols\":[";
            for (size_t i = 0; i < d.symbols.size(); ++i) {
                if (i)
                    *j += ',';
                append_json_string(j, d.symbols[i]);
            }
            *j += ']';
        }
    }
    *j += '}';
}

std::string text_line(const TraceFile &file, const Record &r, const Decoded &d)
{
    std::string s;
    append_text_line(&s, file, r, d);
    return s;
}

std::string json_line(const TraceFile &file, const Record &r, const Decoded &d)
{
    std::string s;
    append_json_line(&s, file, r, d);
    return s;
}

} // namespace ztrace::decode
