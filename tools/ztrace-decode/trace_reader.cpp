#include "trace_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// Reported damage per file; past this a file is broken beyond listing.
constexpr size_t kMaxWarnings = 32;
// Records start on eight bytes, so that their 64-bit fields are aligned in the map.
constexpr size_t kRecordAlign = 8;

uint16_t rd16(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint16_t>(s[off] | s[off + 1] << 8);
}

uint32_t rd32(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint32_t>(s[off]) | static_cast<uint32_t>(s[off + 1]) << 8 |
           static_cast<uint32_t>(s[off + 2]) << 16 | static_cast<uint32_t>(s[off + 3]) << 24;
}

uint64_t rd64(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint64_t>(rd32(s, off)) | static_cast<uint64_t>(rd32(s, off + 4)) << 32;
}

// A NUL-terminated text in a fixed-size slot; an unterminated one is cut at the slot's end.
std::string slot_text(std::span<const uint8_t> s, size_t off, size_t size)
{
    const char *p = reinterpret_cast<const char *>(s.data() + off);
    return std::string(p, strnlen(p, size));
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? kMax : kMin;
    return r;
}

// a - b of two unsigned counters, as a signed, saturated difference.
int64_t sat_diff(uint64_t a, uint64_t b)
{
    if (a >= b) {
        uint64_t d = a - b;
        return d > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(d);
    }
    uint64_t d = b - a;
    return d > static_cast<uint64_t>(kMax) ? kMin : -static_cast<int64_t>(d);
}

// floor(r * m / d) for r < d, exact without a 128-bit type (32-bit targets have none).
uint64_t mul_div_below(uint64_t r, uint64_t m, uint64_t d)
{
#if defined(__SIZEOF_INT128__)
    // One division where the build machine has the type: this runs per record.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(r) * m / d);
#else
    uint64_t a_lo = r & 0xffffffffu, a_hi = r >> 32, b_lo = m & 0xffffffffu, b_hi = m >> 32;
    uint64_t p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
    uint64_t mid = (p0 >> 32) + (p1 & 0xffffffffu) + (p2 & 0xffffffffu);
    uint64_t lo = (p0 & 0xffffffffu) | mid << 32;
    uint64_t hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
    // hi < d since r < d: plain long division, one bit at a time.
    uint64_t q = 0, rem = hi;
    for (int i = 63; i >= 0; --i) {
        bool carry = rem >> 63;
        rem = rem << 1 | (lo >> i & 1);
        q <<= 1;
        if (carry || rem >= d) {
            rem -= d;
            q |= 1;
        }
    }
    return q;
#endif
}

struct Chunk {
    uint32_t seq;
    size_t first, count; // records in the reader's scratch list
};

class Reader {
  public:
    Reader(std::span<const uint8_t> image, TraceFile &out, Reading reading)
        : img_(image), out_(out), live_(reading == Reading::live)
    {
    }

    bool header(std::string *error);
    void chunks();

  private:
    void warn(std::string text);
    void derive_rate();
    void chunk(size_t i, size_t off, size_t end, bool cut);
    int64_t realtime(uint64_t time, uint64_t base_time, uint64_t base_mono) const;

    std::span<const uint8_t> img_;
    TraceFile &out_;
    bool live_;
    uint32_t header_size_ = 0, chunk_size_ = 0, chunk_count_ = 0, clock_ = 0;
    uint64_t ticks_per_sec_ = 0, base_mono_ = 0, base_real_ = 0;
    std::vector<Record> scratch_;
    std::vector<Chunk> chunks_;
    size_t dropped_warnings_ = 0;
};

void Reader::warn(std::string text)
{
    if (out_.warnings.size() < kMaxWarnings)
        out_.warnings.push_back(std::move(text));
    else
        ++dropped_warnings_;
}

bool Reader::header(std::string *error)
{
    auto fail = [&](std::string why) {
        *error = std::move(why);
        return false;
    };
    if (img_.size() < 8 && std::all_of(img_.begin(), img_.end(), [](uint8_t b) { return b == 0; }))
        return fail("trace set-up did not finish: the process ended before its trace file's header was written");
    if (img_.size() < sizeof(ztr_file_header))
        return fail("not a trace: " + std::to_string(img_.size()) + " bytes, shorter than a trace header");
    if (std::memcmp(img_.data(), ZTR_MAGIC, 8) != 0) {
        // The recorder writes the magic last, once the header is complete.
        if (std::all_of(img_.begin(), img_.begin() + 8, [](uint8_t b) { return b == 0; }))
            return fail("trace set-up did not finish: the process ended before its trace file's header was written");
        return fail("not a trace: bad magic");
    }
    uint32_t version = rd32(img_, offsetof(ztr_file_header, version));
    if (version < ZTR_VERSION_NO_LEVELS || version > ZTR_VERSION)
        return fail("unsupported trace version " + std::to_string(version));
    header_size_ = rd32(img_, offsetof(ztr_file_header, header_size));
    chunk_size_ = rd32(img_, offsetof(ztr_file_header, chunk_size));
    chunk_count_ = rd32(img_, offsetof(ztr_file_header, chunk_count));
    clock_ = rd32(img_, offsetof(ztr_file_header, clock));
    ticks_per_sec_ = rd64(img_, offsetof(ztr_file_header, ticks_per_sec));
    base_mono_ = rd64(img_, offsetof(ztr_file_header, base_mono_ns));
    base_real_ = rd64(img_, offsetof(ztr_file_header, base_real_ns));
    // The tables sit at fixed offsets inside the header, so its size is fixed too.
    if (header_size_ != ZTR_HEADER_SIZE)
        return fail("bad trace header size " + std::to_string(header_size_));
    // Chunks hold a header and at least one record; record lengths are 16-bit.
    if (chunk_size_ < sizeof(ztr_chunk_header) + sizeof(ztr_record_header) || chunk_size_ % 8 != 0 ||
        chunk_size_ > (1u << 24))
        return fail("bad trace chunk size " + std::to_string(chunk_size_));
    if (clock_ > ZTR_CLOCK_TICKS)
        return fail("bad trace clock " + std::to_string(clock_));
    if (img_.size() < header_size_)
        return fail("truncated trace: " + std::to_string(img_.size()) + " bytes, the header alone needs " +
                    std::to_string(header_size_));

    if (ztr_header_checksum(img_.data()) != rd64(img_, offsetof(ztr_file_header, checksum))) {
        out_.header_checked = false;
        warn("the header's checksum does not match its fields: the header is damaged, and its chunk count, "
             "clock and program may be wrong");
    }
    out_.pid = rd32(img_, offsetof(ztr_file_header, pid));
    out_.dropped = rd32(img_, offsetof(ztr_file_header, dropped));
    out_.program = slot_text(img_, offsetof(ztr_file_header, program), ZTR_PROGRAM_PATH);
    // Every slot is read: the claimed counts may run ahead of the names.
    for (size_t i = 0; i < ZTR_MAX_MODULES; ++i)
        out_.modules.push_back(slot_text(img_, ZTR_OFF_MODULES + i * sizeof(ztr_module_slot), ZTR_MODULE_NAME));
    uint32_t process_level = rd32(img_, offsetof(ztr_file_header, max_level));
    for (size_t id = 0; id <= ZTR_MAX_MODULES; ++id)
        out_.levels.push_back(static_cast<uint8_t>(
            version == ZTR_VERSION_NO_LEVELS ? process_level : ztr_level_of(rd32(img_, ZTR_OFF_LEVELS + id * 4))));
    for (size_t i = 0; i < ZTR_MAX_OBJECTS; ++i)
        out_.objects.push_back(slot_text(img_, ZTR_OFF_OBJECTS + i * sizeof(ztr_object_slot), ZTR_OBJECT_PATH));
    out_.catalogues.resize(ZTR_MAX_CATALOGUES);
    for (size_t i = 0; i < ZTR_MAX_CATALOGUES; ++i) {
        size_t off = ZTR_OFF_CATALOGUES + i * sizeof(ztr_catalogue_slot);
        CatalogueSlot &slot = out_.catalogues[i];
        slot.ready = rd64(img_, off + offsetof(ztr_catalogue_slot, addr)) != 0 &&
                     rd32(img_, off + offsetof(ztr_catalogue_slot, ready)) == 1;
        std::memcpy(slot.digest.data(), img_.data() + off + offsetof(ztr_catalogue_slot, digest), 16);
        slot.object = rd32(img_, off + offsetof(ztr_catalogue_slot, object));
    }
    return true;
}

int64_t Reader::realtime(uint64_t time, uint64_t base_time, uint64_t base_mono) const
{
    int64_t elapsed = sat_diff(time, base_time);
    if (clock_ == ZTR_CLOCK_TICKS)
        elapsed = ticks_to_ns(elapsed, ticks_per_sec_);
    int64_t real = base_real_ > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(base_real_);
    return sat_add(sat_add(real, sat_diff(base_mono, base_mono_)), elapsed);
}

// A counter whose rate the processor does not state: the rate of the two
// (counter, CLOCK_MONOTONIC) pairs of the file that lie furthest apart, the
// header's base, its rate pair and each chunk's claim.
void Reader::derive_rate()
{
    struct Pair {
        uint64_t time, mono;
    };
    Pair first{rd64(img_, offsetof(ztr_file_header, base_time)), base_mono_}, last = first;
    auto consider = [&](uint64_t time, uint64_t mono) {
        if (mono == 0)
            return;
        if (mono < first.mono)
            first = {time, mono};
        if (mono > last.mono)
            last = {time, mono};
    };
    uint32_t slot = rd32(img_, offsetof(ztr_file_header, rate_pair));
    if (slot == 1 || slot == 2) {
        size_t at = offsetof(ztr_file_header, rate_pairs) + (slot - 1) * 16;
        consider(rd64(img_, at), rd64(img_, at + 8));
    }
    for (size_t off = header_size_; off + sizeof(ztr_chunk_header) <= img_.size(); off += chunk_size_)
        if (rd32(img_, off + offsetof(ztr_chunk_header, seq)) != 0)
            consider(rd64(img_, off + offsetof(ztr_chunk_header, base_time)),
                     rd64(img_, off + offsetof(ztr_chunk_header, base_mono_ns)));
    if (last.mono > first.mono && last.time > first.time) {
        long double rate = static_cast<long double>(last.time - first.time) * 1e9L /
                           static_cast<long double>(last.mono - first.mono);
        // Damaged pairs give any rate: only one that a 64-bit count holds is used.
        if (rate >= 1.0L && rate < 1.8e19L)
            ticks_per_sec_ = static_cast<uint64_t>(rate + 0.5L);
    }
    if (ticks_per_sec_ == 0) {
        ticks_per_sec_ = 1000000000u;
        warn("the processor counter's rate is not in the file and could not be derived (its process ended "
             "within microseconds, or the pairs it is derived from are damaged): times after the first of "
             "each chunk are counted as nanoseconds");
    }
}

void Reader::chunks()
{
    if (clock_ == ZTR_CLOCK_TICKS && ticks_per_sec_ == 0)
        derive_rate();
    size_t area = img_.size() - header_size_;
    size_t complete = area / chunk_size_;
    bool partial = area % chunk_size_ != 0;
    size_t present = complete + (partial ? 1 : 0);
    size_t n = chunk_count_;
    if (n > complete) {
        warn("truncated: the header counts " + std::to_string(chunk_count_) + " chunks, the file holds " +
             std::to_string(complete) + " complete ones");
        n = std::min(n, present);
    }
    for (size_t i = 0; i < n; ++i) {
        size_t off = header_size_ + i * chunk_size_;
        size_t end = std::min(img_.size(), off + chunk_size_);
        if (end - off < sizeof(ztr_chunk_header))
            break;
        chunk(i, off, end, end - off < chunk_size_);
    }
    // The recorder sizes the file to the chunks it counts: chunks past the
    // count mean a damaged count. They are read all the same.
    size_t counted = scratch_.size(), used = 0;
    for (size_t i = n; i < present; ++i) {
        size_t off = header_size_ + i * chunk_size_;
        size_t end = std::min(img_.size(), off + chunk_size_);
        if (end - off < sizeof(ztr_chunk_header))
            break;
        size_t before = chunks_.size();
        chunk(i, off, end, end - off < chunk_size_);
        used += chunks_.size() - before;
    }
    if (used)
        warn(std::to_string(used) + " chunks past the header's count of " + std::to_string(chunk_count_) +
             " hold records: read all the same, " + std::to_string(scratch_.size() - counted) + " messages");
    // Claim order, so that records of one time stamp keep the order they were written in.
    std::stable_sort(chunks_.begin(), chunks_.end(), [](const Chunk &a, const Chunk &b) { return a.seq < b.seq; });
    out_.records.reserve(scratch_.size());
    for (const Chunk &c : chunks_)
        out_.records.insert(out_.records.end(), scratch_.begin() + static_cast<ptrdiff_t>(c.first),
                            scratch_.begin() + static_cast<ptrdiff_t>(c.first + c.count));
    if (dropped_warnings_)
        out_.warnings.push_back(std::to_string(dropped_warnings_) + " further damaged places not listed");
}

void Reader::chunk(size_t i, size_t off, size_t end, bool cut)
{
    out_.overwritten += rd32(img_, off + offsetof(ztr_chunk_header, lost));
    uint32_t seq = rd32(img_, off + offsetof(ztr_chunk_header, seq));
    if (seq == 0)
        return; // free, or being cleared
    uint32_t tid = rd32(img_, off + offsetof(ztr_chunk_header, tid));
    uint64_t base_time = rd64(img_, off + offsetof(ztr_chunk_header, base_time));
    uint64_t base_mono = rd64(img_, off + offsetof(ztr_chunk_header, base_mono_ns));
    Chunk c{seq, scratch_.size(), 0};
    size_t pos = off + sizeof(ztr_chunk_header);
    auto where = [&] { return "chunk " + std::to_string(i) + ", offset " + std::to_string(pos - off); };
    // A chunk that its thread still writes ends, for now, at the first emit in
    // flight: the copy of what lies past it may be later than the copy of that
    // place (a record's tail looks like a record there), and the whole is read
    // again on a later look.
    bool in_flight = live_ && rd32(img_, off + offsetof(ztr_chunk_header, owner)) != 0;
    auto lose = [&](const std::string &what) {
        ++out_.unreadable;
        warn(where() + ": " + what + "; 1 message lost");
    };
    while (end - pos >= 4) {
        uint32_t word0 = rd32(img_, pos);
        if (word0 == 0) {
            if (in_flight)
                break;
            // Zero words end the chunk's records, unless a record follows
            // them: then they are a record that was reserved and never written.
            size_t next = pos;
            while (next + 4 <= end && rd32(img_, next) == 0)
                next += kRecordAlign;
            if (next + 4 > end)
                break;
            lose(std::to_string(next - pos) + " bytes never written (an emit that did not finish)");
            pos = next;
            continue;
        }
        size_t len = word0 & ZTR_REC_LEN_MASK;
        if (len < sizeof(ztr_record_header) || len % kRecordAlign != 0) {
            ++out_.unreadable;
            warn(where() + ": bad record length " + std::to_string(len) + "; the rest of the chunk (" +
                 std::to_string(end - pos) + " bytes, at least 1 message) skipped");
            break;
        }
        if (len > end - pos) {
            if (!cut) // a cut file ends records anywhere; that was reported once
                lose("record of " + std::to_string(len) + " bytes runs past the chunk's end");
            break;
        }
        if (word0 & ZTR_REC_COMMITTED) {
            Record r;
            r.kind = word0 >> ZTR_REC_KIND_SHIFT & ZTR_REC_KIND_MASK;
            r.catalogue = rd16(img_, pos + offsetof(ztr_record_header, catalogue));
            r.index = rd16(img_, pos + offsetof(ztr_record_header, index));
            r.module = rd16(img_, pos + offsetof(ztr_record_header, module));
            r.indent = img_[pos + offsetof(ztr_record_header, indent)];
            r.level = rd32(img_, pos + offsetof(ztr_record_header, level));
            r.tid = tid;
            r.ts_ns = realtime(rd64(img_, pos + offsetof(ztr_record_header, time)), base_time, base_mono);
            r.payload = img_.subspan(pos + sizeof(ztr_record_header), len - sizeof(ztr_record_header));
            scratch_.push_back(r);
            ++c.count;
        } else {
            if (in_flight)
                break;
            // Being written when the process ended.
            lose("record not committed (an emit that did not finish)");
        }
        pos += len;
    }
    chunks_.push_back(c);
}

} // namespace

std::string digest_hex(const Digest &digest)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

const std::string &TraceFile::module_name(uint16_t id) const
{
    static const std::string none;
    if (id == 0 || id > modules.size())
        return none;
    return modules[id - 1u];
}

int64_t ticks_to_ns(int64_t count, uint64_t ticks_per_sec)
{
    if (ticks_per_sec == 0)
        return 0;
    bool negative = count < 0;
    uint64_t a = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    constexpr uint64_t kNs = 1000000000u;
    uint64_t q = a / ticks_per_sec, r = a % ticks_per_sec;
    uint64_t limit = negative ? static_cast<uint64_t>(kMax) + 1 : static_cast<uint64_t>(kMax);
    if (q > limit / kNs)
        return negative ? kMin : kMax;
    uint64_t ns = q * kNs, frac = mul_div_below(r, kNs, ticks_per_sec);
    if (ns > limit - frac)
        return negative ? kMin : kMax;
    ns += frac;
    return negative ? static_cast<int64_t>(0 - ns) : static_cast<int64_t>(ns);
}

uint32_t read_le32(std::span<const uint8_t> bytes, size_t off)
{
    return rd32(bytes, off);
}

void settle_live_chunk(std::span<uint8_t> first, std::span<const uint8_t> second)
{
    // The header fields fixed for a use of the chunk (owner and the count of
    // records change while it is written).
    constexpr size_t kFixedFrom = offsetof(ztr_chunk_header, tid);
    constexpr size_t kFixedTo = offsetof(ztr_chunk_header, records);
    constexpr size_t kSeq = offsetof(ztr_chunk_header, seq);
    constexpr size_t kFirst = sizeof(ztr_chunk_header);
    size_t end = first.size();
    if (end < kFirst)
        return;
    if (second.size() != end ||
        std::memcmp(first.data() + kFixedFrom, second.data() + kFixedFrom, kFixedTo - kFixedFrom) != 0) {
        std::memset(first.data() + kSeq, 0, sizeof(ztr_chunk_header::seq));
        return;
    }
    auto differ = std::mismatch(first.begin() + kFirst, first.begin() + static_cast<ptrdiff_t>(end),
                                second.begin() + kFirst);
    size_t at = static_cast<size_t>(differ.first - first.begin());
    if (at == end)
        return;
    // The record, or the unwritten space, that holds the first difference.
    size_t pos = kFirst;
    while (pos + 4 <= at) {
        if (rd32(first, pos) == 0) {
            size_t next = pos;
            while (next + 4 <= at && rd32(first, next) == 0)
                next += kRecordAlign;
            if (next + 4 > at)
                break;
            pos = next;
            continue;
        }
        size_t len = rd32(first, pos) & ZTR_REC_LEN_MASK;
        if (len < sizeof(ztr_record_header) || len % kRecordAlign != 0)
            return; // damage that both copies show: the reader reports it
        if (len > at - pos)
            break;
        pos += len;
    }
    std::memset(first.data() + pos, 0, first.size() - pos);
    // It was being written between the copies, whatever its owner said then.
    std::memcpy(first.data() + offsetof(ztr_chunk_header, owner), second.data() + offsetof(ztr_chunk_header, tid),
                sizeof(ztr_chunk_header::owner));
}

std::optional<TraceFile> read_trace(std::span<const uint8_t> image, const std::string &name, std::string *error,
                                    Reading reading)
{
    TraceFile out;
    out.name = name;
    Reader reader(image, out, reading);
    if (!reader.header(error))
        return std::nullopt;
    reader.chunks();
    return out;
}

} // namespace ztrace::decode
