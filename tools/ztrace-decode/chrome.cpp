#include "chrome.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "json.h"

namespace ztrace::decode {
namespace {

// The watchdog's messages that mark durations and hogs.
constexpr int kWatchdogCatalogue = 6;
constexpr uint16_t kWatchdogOff = 2, kWatchdogOn = 4, kWatchdogExpired = 17;
// The event library's report of one callback's CPU time since the last report:
// name, address, milliseconds since the last report, milliseconds in all.
constexpr int kEvloopCatalogue = 0;
constexpr uint16_t kEvloopHog = 1;
// The shortest thread span: viewers drop empty ones.
constexpr int64_t kMinSpanNs = 1000;

// Integer arithmetic keeps every nanosecond, where a double would round large stamps: 1234567
// gives "1234.567" and 5 gives "0.005".
std::string micros(uint64_t ns)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ns / 1000),
                  static_cast<unsigned long long>(ns % 1000));
    return buf;
}

// a - b, held to the int64 range: damaged time bases put stamps at its ends.
int64_t sat_sub(int64_t a, int64_t b)
{
    int64_t r;
    // Subtraction can only overflow when the signs differ, so the sign of b tells the end: taking
    // away a negative number overflows upwards, a positive one downwards.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

std::string basename_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result includes its quotation marks, so callers add none around it.
std::string json_text(std::string_view s)
{
    std::string j;
    append_json_string(&j, s);
    return j;
}

// "module,L<level>": a comma would split the module's name into two categories.
std::string categories(const TraceFile &t, const Record &r)
{
    std::string cat = t.module_name(r.module);
    if (cat.empty())
        cat = "-";
    std::replace(cat.begin(), cat.end(), ',', '_');
    return cat + ",L" + std::to_string(r.level >> 24);
}

std::string message_args(const TraceFile &t, const Record &r, const Decoded &d)
{
    std::string a = "\"level\":" + std::to_string(r.level >> 24) + ",\"flags\":" + std::to_string(r.level & 0xff);
    a += ",\"module\":" + json_text(t.module_name(r.module));
    a += ",\"catalogue\":" + std::to_string(d.catalogue) + ",\"index\":" + std::to_string(r.index);
    return a;
}

// The catalogue number alone is not enough; the module name has to agree before the index is given
// a watchdog meaning.
bool is_watchdog(const TraceFile &t, const Record &r, const Decoded &d)
{
    return d.catalogue == kWatchdogCatalogue && t.module_name(r.module) == "sw_wdog";
}

bool is_callback_hog(const TraceFile &t, const Record &r, const Decoded &d)
{
    return d.catalogue == kEvloopCatalogue && r.index == kEvloopHog && d.args.size() == 4 &&
           d.args[0].kind == Value::text && d.args[2].kind != Value::text && d.args[3].kind != Value::text &&
           t.module_name(r.module) == "evloop";
}

// Gives an empty string when there is no argument, or the first one is not text or is null.
std::string first_text(const Decoded &d)
{
    return !d.args.empty() && d.args[0].kind == Value::text && !d.args[0].null ? std::string(d.args[0].bytes) : "";
}

std::string thread_name(const TraceFile &t, uint32_t tid)
{
    std::string prog = t.short_name();
    if (prog.empty())
        prog = basename_of(t.name);
    if (tid == t.pid)
        return prog;
    std::string name = t.own_thread_name(tid);
    return name.empty() ? "thread " + std::to_string(tid) : name + " (" + std::to_string(tid) + ")";
}

} // namespace

ChromeWriter::ChromeWriter(std::ostream &out) : out_(out)
{
    out_.append("{\"traceEvents\":[\n");
}

void ChromeWriter::event(char ph, const std::string &name, const std::string &cat, uint32_t pid, uint32_t tid,
                         int64_t ts, int64_t dur, const std::string &args, char scope)
{
    std::string &j = line_;
    j.clear();
    if (!first_event_)
        j += ",\n";
    first_event_ = false;
    j += "{\"ph\":\"";
    j += ph;
    j += "\",\"name\":" + json_text(name) + ",\"cat\":" + json_text(cat);
    j += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid);
    // Unsigned: the span from the first message may exceed the int64 range.
    // A stamp before the first (a thread's order wins over its stamps) is
    // held at the start.
    uint64_t at = ts < base_ ? 0 : static_cast<uint64_t>(ts) - static_cast<uint64_t>(base_);
    j += ",\"ts\":" + micros(at);
    if (ph == 'X') {
        j += ",\"dur\":" + micros(static_cast<uint64_t>(std::max<int64_t>(dur, 0)));
    } else if (ph == 'I') {
        j += ",\"s\":\"";
        j += scope;
        j += '"';
    }
    j += ",\"args\":{" + args + "}}";
    out_.append(j);
}

void ChromeWriter::add(const TraceFile &t, size_t file, const Record &r, const Decoded &d)
{
    if (!started_) {
        started_ = true;
        base_ = sat_sub(r.ts_ns, 1000);
    }
    auto [it, fresh] = threads_.try_emplace({file, r.tid});
    Thread &th = it->second;
    if (fresh)
        th.first = r.ts_ns;
    th.last = std::max(th.last, r.ts_ns);
    auto [lt, none] = last_.try_emplace(file, r.ts_ns);
    lt->second = std::max(lt->second, r.ts_ns);

    std::string cat = categories(t, r);
    if (d.backtrace) {
        std::string a = "\"frames\":[";
        for (size_t i = 0; i < d.frames.size(); ++i) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(d.frames[i]));
            a += (i ? "," : "") + json_text(i < d.symbols.size() ? d.symbols[i] : buf);
        }
        event('I', "backtrace", cat, t.pid, r.tid, r.ts_ns, 0, a + "]");
        return;
    }
    std::string args = message_args(t, r, d);
    if (d.level_change)
        args += ",\"from\":" + std::to_string(d.args[0].number) + ",\"to\":" + std::to_string(d.args[1].number);
    std::string name = d.text;
    bool watchdog = is_watchdog(t, r, d);
    if (is_callback_hog(t, r, d)) {
        name = "CPU hog: " + first_text(d);
        args += ",\"text\":" + json_text(d.text) + ",\"callback\":" + json_text(first_text(d)) +
                ",\"charged_ms\":" + std::to_string(d.args[2].number) +
                ",\"ms_in_all\":" + std::to_string(d.args[3].number);
    } else if (watchdog && r.index == kWatchdogExpired && !d.args.empty() && d.args[0].kind != Value::text) {
        // Milliseconds since the last restart: the time the thread kept the processor.
        name = "CPU hog";
        args += ",\"text\":" + json_text(d.text) + ",\"charged_ms\":" + std::to_string(d.args[0].number);
    }
    // A level-0 message ends its process: it marks the process, not a thread.
    bool fatal = (r.level >> 24) == 0;
    event('I', fatal ? "FATAL: " + d.text : name, cat, t.pid, r.tid, r.ts_ns, 0, args, fatal ? 'p' : 't');
    if (!watchdog)
        return;
    if (r.index == kWatchdogOff) {
        th.disabled.push_back({r.ts_ns, first_text(d)});
    } else if (r.index == kWatchdogOn) {
        // A block begun before the trace (or the filter) starts with the thread's first record.
        Open o = th.disabled.empty() ? Open{th.first, first_text(d)} : th.disabled.back();
        if (!th.disabled.empty())
            th.disabled.pop_back();
        event('X', "watchdog disabled: " + o.reason, "sw_wdog", t.pid, r.tid, o.ts, sat_sub(r.ts_ns, o.ts),
              "\"reason\":" + json_text(o.reason));
    }
}

void ChromeWriter::finish(const std::vector<const TraceFile *> &traces, const std::vector<bool> &ended)
{
    std::set<size_t> named;
    for (auto &[key, th] : threads_) {
        const TraceFile &t = *traces[key.first];
        // Blocks still open run to the end of their thread.
        for (const Open &o : th.disabled)
            event('X', "watchdog disabled: " + o.reason, "sw_wdog", t.pid, key.second, o.ts, sat_sub(th.last, o.ts),
                  "\"reason\":" + json_text(o.reason) + ",\"unfinished\":true");
        std::string name = thread_name(t, key.second);
        event('X', name, "thread", t.pid, key.second, th.first,
              std::max(sat_sub(th.last, th.first), kMinSpanNs), "");
        // Viewers add the pid to a process's name themselves.
        if (named.insert(key.first).second)
            event('M', "process_name", "", t.pid, 0, base_, 0, "\"name\":" + json_text(thread_name(t, t.pid)));
        event('M', "thread_name", "", t.pid, key.second, base_, 0, "\"name\":" + json_text(name));
    }
    for (auto &[file, last] : last_)
        if (ended[file])
            event('I', "process ended", "process", traces[file]->pid, traces[file]->pid, last, 0, "", 'p');
    std::string tail = "\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"start\":" + json_text(format_time(base_)) +
                       ",\"producer\":\"ztrace-decode\"}}\n";
    out_.append(tail);
    out_.flush();
}

} // namespace ztrace::decode
