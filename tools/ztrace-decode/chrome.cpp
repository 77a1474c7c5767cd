#include "chrome.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "json.h"
#include "lines.h"

namespace ztrace::decode {
namespace {

// The watchdog's messages that mark durations.
constexpr int kWatchdogCatalogue = 6;
constexpr uint16_t kWatchdogOff = 2, kWatchdogOn = 4, kWatchdogExpired = 17;
// The event library's report of one callback's CPU time since the last report:
// name, address, milliseconds since the last report, milliseconds in all.
constexpr int kEvloopCatalogue = 0;
constexpr uint16_t kEvloopHog = 1;

struct Event {
    char ph;      // 'I' instant, 'X' complete
    int64_t ts;   // ns since the epoch
    int64_t dur;  // 'X'
    uint32_t pid, tid;
    std::string name, cat;
    std::string args; // a JSON object
};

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
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

std::string basename_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string json_text(std::string_view s)
{
    std::string j;
    append_json_string(&j, s);
    return j;
}

std::string message_args(const TraceFile &t, const Record &r, const Decoded &d)
{
    std::string a = "{\"level\":" + std::to_string(r.level >> 24) + ",\"flags\":" + std::to_string(r.level & 0xff);
    a += ",\"module\":" + json_text(t.module_name(r.module));
    a += ",\"catalogue\":" + std::to_string(d.catalogue) + ",\"index\":" + std::to_string(r.index) + '}';
    return a;
}

bool is_watchdog(const TraceFile &t, const Record &r, const Decoded &d)
{
    return d.catalogue == kWatchdogCatalogue && t.module_name(r.module) == "sw_wdog";
}

bool is_callback_hog(const TraceFile &t, const Record &r, const Decoded &d)
{
    return d.catalogue == kEvloopCatalogue && r.index == kEvloopHog && d.args.size() == 4 &&
           d.args[0].kind == Value::text && d.args[2].kind != Value::text && t.module_name(r.module) == "evloop";
}

std::string first_text(const Decoded &d)
{
    return !d.args.empty() && d.args[0].kind == Value::text && !d.args[0].null ? std::string(d.args[0].bytes) : "";
}

} // namespace

void write_chrome(const std::vector<TraceFile> &traces, const std::vector<Line> &lines,
                  const std::function<Decoded(const Line &)> &decode, std::ostream &out)
{
    std::vector<Event> events;
    events.reserve(lines.size());
    using Thread = std::pair<size_t, uint32_t>; // file, tid
    struct Open {
        int64_t ts;
        std::string reason;
    };
    std::map<Thread, std::vector<Open>> disabled; // open blocks, innermost last
    std::map<Thread, int64_t> first_seen;
    std::map<size_t, int64_t> last_seen;
    std::set<Thread> threads;
    for (const Line &l : lines) {
        const TraceFile &t = traces[l.file];
        const Record &r = t.records[l.record];
        Decoded d = decode(l);
        Thread th{l.file, r.tid};
        threads.insert(th);
        first_seen.try_emplace(th, r.ts_ns);
        last_seen[l.file] = std::max(last_seen[l.file], r.ts_ns);
        Event e{'I', r.ts_ns, 0, t.pid, r.tid, d.text, t.module_name(r.module), {}};
        if (e.cat.empty())
            e.cat = "-";
        if (d.backtrace) {
            e.name = "backtrace";
            e.args = "{\"frames\":[";
            for (size_t i = 0; i < d.frames.size(); ++i) {
                char buf[24];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(d.frames[i]));
                e.args += (i ? "," : "") + json_text(i < d.symbols.size() ? d.symbols[i] : buf);
            }
            e.args += "]}";
        } else {
            e.args = message_args(t, r, d);
        }
        events.push_back(std::move(e));
        if (!d.backtrace && is_callback_hog(t, r, d)) {
            // The callback's time since the last report, ending at the report.
            int64_t ms = static_cast<int64_t>(std::min<uint64_t>(d.args[2].number, uint64_t{1} << 40));
            std::string name = first_text(d);
            events.push_back({'X', sat_sub(r.ts_ns, ms * 1000000), ms * 1000000, t.pid, r.tid, "CPU hog: " + name, "evloop",
                              "{\"callback\":" + json_text(name) + ",\"ms_since_report\":" + std::to_string(ms) +
                                  ",\"ms_in_all\":" + std::to_string(d.args[3].number) + "}"});
        }
        if (d.backtrace || !is_watchdog(t, r, d))
            continue;
        if (r.index == kWatchdogOff) {
            disabled[th].push_back({r.ts_ns, first_text(d)});
        } else if (r.index == kWatchdogOn) {
            std::vector<Open> &open = disabled[th];
            // A block begun before the trace (or the filter) starts with the thread's first record.
            Open o = open.empty() ? Open{first_seen[th], first_text(d)} : open.back();
            if (!open.empty())
                open.pop_back();
            events.push_back({'X', o.ts, sat_sub(r.ts_ns, o.ts), t.pid, r.tid, "watchdog disabled: " + o.reason, "sw_wdog",
                              "{\"reason\":" + json_text(o.reason) + "}"});
        } else if (r.index == kWatchdogExpired && !d.args.empty() && d.args[0].kind != Value::text) {
            // Milliseconds since the last restart: the time the thread kept the processor.
            int64_t ms = static_cast<int64_t>(std::min<uint64_t>(d.args[0].number, uint64_t{1} << 40));
            events.push_back({'X', sat_sub(r.ts_ns, ms * 1000000), ms * 1000000, t.pid, r.tid, "CPU hog", "sw_wdog",
                              "{\"ms_since_restart\":" + std::to_string(ms) + "}"});
        }
    }
    // Blocks still open run to the end of their process's trace.
    for (auto &[th, open] : disabled)
        for (const Open &o : open)
            events.push_back({'X', o.ts, sat_sub(last_seen[th.first], o.ts), traces[th.first].pid, th.second,
                              "watchdog disabled: " + o.reason, "sw_wdog",
                              "{\"reason\":" + json_text(o.reason) + ",\"unfinished\":true}"});

    int64_t base = 0;
    if (!events.empty())
        base = std::min_element(events.begin(), events.end(), [](const Event &a, const Event &b) {
                   return a.ts < b.ts;
               })->ts;
    std::string s = "{\"traceEvents\":[\n";
    bool first = true;
    auto add = [&](const std::string &ev) {
        if (!first)
            s += ",\n";
        first = false;
        s += ev;
        if (s.size() > (1u << 16)) {
            out.write(s.data(), static_cast<std::streamsize>(s.size()));
            s.clear();
        }
    };
    std::set<uint32_t> named;
    for (const Thread &th : threads) {
        const TraceFile &t = traces[th.first];
        std::string prog = basename_of(t.program);
        if (prog.empty())
            prog = basename_of(t.name);
        if (named.insert(t.pid).second)
            add("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + std::to_string(t.pid) +
                ",\"tid\":0,\"args\":{\"name\":" + json_text(prog + " [" + std::to_string(t.pid) + "]") + "}}");
        std::string thread = th.second == t.pid ? prog : "thread " + std::to_string(th.second);
        add("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + std::to_string(t.pid) +
            ",\"tid\":" + std::to_string(th.second) + ",\"args\":{\"name\":" + json_text(thread) + "}}");
    }
    for (const Event &e : events) {
        std::string j = "{\"ph\":\"";
        j += e.ph;
        j += "\",\"name\":" + json_text(e.name) + ",\"cat\":" + json_text(e.cat);
        j += ",\"pid\":" + std::to_string(e.pid) + ",\"tid\":" + std::to_string(e.tid);
        // Unsigned: the span from the earliest event may exceed the int64 range.
        j += ",\"ts\":" + micros(static_cast<uint64_t>(e.ts) - static_cast<uint64_t>(base));
        if (e.ph == 'X')
            j += ",\"dur\":" + micros(static_cast<uint64_t>(std::max<int64_t>(e.dur, 0)));
        else
            j += ",\"s\":\"t\"";
        j += ",\"args\":" + e.args + '}';
        add(j);
    }
    s += "\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"start\":" + json_text(format_time(base)) +
         ",\"producer\":\"ztrace-decode\"}}\n";
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
    out.flush();
}

} // namespace ztrace::decode
