/*
 * Lists the named modules of each trace with their levels. It first runs every thread cursor of a
 * source to its end, gathering the level changes by module, and then writes one line per module
 * from them and the trace's own level table. The cursors are used up afterwards.
 */
#include "module_levels.h"

#include <algorithm>
#include <map>

#include "json.h"
#include "lines.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// One recorded level change; from is the level before it.
struct Change {
    int64_t ts_ns;
    uint32_t from, to;
};

} // namespace

void write_module_levels(std::vector<std::unique_ptr<TraceSource>> &sources, bool json, std::ostream &out)
{
    for (std::unique_ptr<TraceSource> &s : sources) {
        std::map<uint16_t, std::vector<Change>> changes;
        for (std::unique_ptr<ThreadCursor> &c : s->threads())
            for (Record r; c->next(&r);)
                if (r.kind == ZTR_KIND_LEVEL && r.payload.size() == 8)
                    changes[r.module].push_back({r.ts_ns, read_le32(r.payload, 0), read_le32(r.payload, 4)});
        const TraceFile &t = s->trace();
        for (size_t i = 0; i < t.modules.size(); ++i) {
            // Names are stored from identifier 1 on, while levels is indexed by the identifier
            // itself.
            uint16_t id = static_cast<uint16_t>(i + 1);
            if (t.modules[i].empty() || id >= t.levels.size())
                continue;
            // Each thread's changes are in its order; across threads, time's.
            std::vector<Change> &c = changes[id];
            // A stable sort keeps changes with equal stamps in the order they were read. A module
            // without changes has an empty list here.
            std::stable_sort(c.begin(), c.end(), [](const Change &a, const Change &b) { return a.ts_ns < b.ts_ns; });
            unsigned now = t.levels[id];
            std::string line;
            if (json) {
                line = "{\"pid\":" + std::to_string(t.pid) + ",\"module\":";
                append_json_string(&line, t.modules[i]);
                line += ",\"module_id\":" + std::to_string(id) + ",\"level\":" + std::to_string(now) + ",\"changes\":[";
                for (size_t k = 0; k < c.size(); ++k)
                    line += (k ? ",{\"ts_ns\":" : "{\"ts_ns\":") + std::to_string(c[k].ts_ns) +
                            ",\"from\":" + std::to_string(c[k].from) + ",\"to\":" + std::to_string(c[k].to) + "}";
                line += "]}";
            } else {
                // The old level of the first change is where the trace began. With a change from 3
                // to 5 and a table level of 6, the line reads L3, then L5 with its time, then "L6
                // now".
                line = std::to_string(t.pid) + " " + t.modules[i] + " L" +
                       std::to_string(c.empty() ? now : c.front().from);
                for (const Change &k : c)
                    line += " L" + std::to_string(k.to) + " from " + format_time(k.ts_ns);
                if (!c.empty() && c.back().to != now)
                    line += " L" + std::to_string(now) + " now";
            }
            out << line << '\n';
        }
    }
}

} // namespace ztrace::decode
