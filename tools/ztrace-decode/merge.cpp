/*
 * Merges the kept records of several traces into one timeline, and parses the time and level texts
 * that can bound it. The merge first splits the records into one stream per thread and file, then
 * repeatedly takes the earliest stream head from a heap, so it interleaves threads but never
 * reorders within one. The result holds indexes into the traces, not the records themselves. The
 * parsers return nullopt for text they refuse.
 */
#include "merge.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <queue>
#include <string>

namespace ztrace::decode {

std::vector<Line> merge_in_time_order(const std::vector<TraceFile> &traces, const Filter &filter)
{
    // One stream per thread of each file, in file order. A file's records come
    // chunk by chunk in claim order, so a thread's chunks are already in order.
    struct Stream {
        std::vector<Line> lines;
        size_t pos = 0;
    };
    std::vector<Stream> streams;
    size_t total = 0;
    for (size_t f = 0; f < traces.size(); ++f) {
        std::vector<std::pair<uint32_t, size_t>> tids; // tid -> stream, few per file
        for (size_t r = 0; r < traces[f].records.size(); ++r) {
            const Record &rec = traces[f].records[r];
            if (!filter.keeps(rec))
                continue;
            auto it = std::find_if(tids.begin(), tids.end(), [&](const auto &t) { return t.first == rec.tid; });
            if (it == tids.end()) {
                tids.emplace_back(rec.tid, streams.size());
                streams.emplace_back();
                // Adding to tids may have moved its elements, so the iterator is taken anew.
                // Streams are referred to by index for the same reason.
                it = tids.end() - 1;
            }
            streams[it->second].lines.push_back({rec.ts_ns, f, r});
            ++total;
        }
    }
    // Heads of the streams, earliest first.
    struct Head {
        int64_t ts;
        size_t file, record, stream;
        bool operator>(const Head &o) const
        {
            // std::greater puts the smallest head on top of the queue. A record number occurs once
            // per file, so no two heads tie completely and the order is fully determined.
            return ts != o.ts ? ts > o.ts : file != o.file ? file > o.file : record > o.record;
        }
    };
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    auto push = [&](size_t s) {
        const Line &l = streams[s].lines[streams[s].pos];
        heads.push({l.ts, l.file, l.record, s});
    };
    for (size_t s = 0; s < streams.size(); ++s)
        push(s);
    std::vector<Line> out;
    out.reserve(total);
    // A record enters the heap only when its predecessor in the stream has left it, which keeps a
    // thread's order even where its stamps step back: with one thread at 10 and then 8, and
    // another at 9, the output is 9, 10, 8.
    while (!heads.empty()) {
        Head h = heads.top();
        heads.pop();
        Stream &s = streams[h.stream];
        out.push_back(s.lines[s.pos]);
        if (++s.pos < s.lines.size())
            push(h.stream);
    }
    return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int *out)
{
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// ".ddd" up to nine digits as nanoseconds; the rest of the text must be empty.
bool fraction(std::string_view s, int64_t *ns)
{
    *ns = 0;
    if (s.empty())
        return true;
    if (s[0] != '.' || s.size() < 2 || s.size() > 10)
        return false;
    // The first digit counts tenths of a second: .25 gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. A ninth digit is added with scale 1.
    int64_t scale = 100000000;
    for (size_t i = 1; i < s.size(); ++i, scale /= 10) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        *ns += (s[i] - '0') * scale;
    }
    return true;
}

// The month must be 1 to 12, as it indexes the table; parse_time tests that before it calls.
int days_in_month(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

} // namespace

std::optional<int64_t> parse_time(std::string_view text)
{
    constexpr int64_t kNs = 1000000000;
    if (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    int y, mo, d, h, mi, se;
    // The length test comes first because it makes the fixed positions readable. Text of this
    // shape that fails a later check is refused, not retried as seconds.
    if (text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
        text[16] == ':' && digits(text, 0, 4, &y) && digits(text, 5, 2, &mo) && digits(text, 8, 2, &d) &&
        digits(text, 11, 2, &h) && digits(text, 14, 2, &mi) && digits(text, 17, 2, &se)) {
        int64_t ns;
        if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 60 ||
            !fraction(text.substr(19), &ns))
            return std::nullopt;
        struct tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = se;
        // Years are four digits, so the seconds always fit; the nanoseconds
        // do only from 1677 to 2262. Before the epoch the fraction is added to
        // the next second down, so that the earliest time still fits.
        auto t = static_cast<int64_t>(timegm(&tm));
        // For 1969-12-31T23:59:59.5, t is -1 and ns is 500000000: the borrow gives 0 * kNs +
        // 500000000 - kNs = -500000000.
        bool borrow = t < 0 && ns > 0;
        int64_t out;
        if (__builtin_mul_overflow(t + borrow, kNs, &out) || __builtin_add_overflow(out, ns - borrow * kNs, &out))
            return std::nullopt;
        return out;
    }
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    int64_t sec = 0, ns = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), sec);
    // The number must use up all the text before the dot, so 12x is refused. Stopping one second
    // short of the largest whole count leaves room to add the fraction without overflow.
    if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size() || sec < 0 ||
        sec > std::numeric_limits<int64_t>::max() / kNs - 1 ||
        !fraction(dot == std::string_view::npos ? std::string_view() : text.substr(dot), &ns))
        return std::nullopt;
    return sec * kNs + ns;
}

std::optional<unsigned> parse_level(std::string_view text)
{
    static constexpr std::pair<std::string_view, unsigned> kNames[] = {
        {"fatal", 0}, {"error", 3}, {"notable", 5}, {"info", 6}, {"detail", 7}};
    for (const auto &[name, level] : kNames)
        if (text == name)
            return level;
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '7')
        return static_cast<unsigned>(text[0] - '0');
    return std::nullopt;
}

} // namespace ztrace::decode
