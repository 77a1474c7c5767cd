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
static_assert(kChunkHeadBytes == sizeof(ztr_chunk_header) + 4, "a chunk head is its header and a record word");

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
    // Clock rates below 18 GHz: the product fits, and one 64-bit division does.
    if (r <= UINT64_MAX / m)
        return r * m / d;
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

std::string messages(uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " message" : " messages");
}

} // namespace

void TraceFile::warn(std::string text)
{
    if (warnings.size() < kMaxWarnings)
        warnings.push_back(std::move(text));
    else
        ++unlisted;
}

int64_t TimeBase::realtime(uint64_t t, uint64_t chunk_time, uint64_t chunk_mono) const
{
    return since_pair(chunk_realtime(chunk_mono), t, chunk_time);
}

int64_t TimeBase::chunk_realtime(uint64_t chunk_mono) const
{
    int64_t real = base_real > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(base_real);
    return sat_add(real, sat_diff(chunk_mono, base_mono));
}

int64_t TimeBase::since_pair(int64_t chunk_real, uint64_t t, uint64_t chunk_time) const
{
    int64_t elapsed = sat_diff(t, chunk_time);
    if (clock == ZTR_CLOCK_TICKS)
        elapsed = ticks_to_ns(elapsed, ticks_per_sec);
    return sat_add(chunk_real, elapsed);
}

size_t chunk_header_size(uint32_t version)
{
    return version == ZTR_VERSION_NO_NAMES ? ZTR_V3_CHUNK_HEADER : sizeof(ztr_chunk_header);
}

ChunkHead chunk_head(std::span<const uint8_t> c, uint32_t number, const TraceLayout &layout)
{
    ChunkHead h;
    h.number = number;
    h.owner = rd32(c, offsetof(ztr_chunk_header, owner));
    h.tid = rd32(c, offsetof(ztr_chunk_header, tid));
    h.seq = rd32(c, offsetof(ztr_chunk_header, seq));
    h.lost = rd32(c, offsetof(ztr_chunk_header, lost));
    h.base_time = rd64(c, offsetof(ztr_chunk_header, base_time));
    h.base_mono = rd64(c, offsetof(ztr_chunk_header, base_mono_ns));
    if (layout.chunk_header >= sizeof(ztr_chunk_header))
        h.thread_name = slot_text(c, offsetof(ztr_chunk_header, thread_name), ZTR_THREAD_NAME);
    h.records = rd32(c, offsetof(ztr_chunk_header, records));
    h.first = c.size() >= layout.chunk_header + 4u ? rd32(c, layout.chunk_header) : 0;
    return h;
}

namespace {

// The object table: paths alone before version 5, the object map since.
void read_objects(std::span<const uint8_t> img, uint32_t version, TraceFile *out)
{
    out->objects.clear();
    out->loaded.clear();
    out->objects_unrecorded = 0;
    if (version <= ZTR_VERSION_NO_MAP) {
        for (size_t i = 0; i < ZTR_MAX_OBJECTS; ++i)
            out->objects.push_back(slot_text(img, ztr_object_off(version, i), ZTR_V4_OBJECT_SLOT));
        return;
    }
    for (size_t i = 0; i < ZTR_MAX_OBJECTS; ++i) {
        size_t off = ztr_object_off(version, i);
        LoadedObject o;
        o.path = slot_text(img, off + offsetof(ztr_object_slot, path), ZTR_OBJECT_PATH);
        out->objects.push_back(o.path);
        if (o.path.empty())
            continue;
        o.bias = rd64(img, off + offsetof(ztr_object_slot, bias));
        o.start = rd64(img, off + offsetof(ztr_object_slot, start));
        o.end = rd64(img, off + offsetof(ztr_object_slot, end));
        uint32_t len = std::min(rd32(img, off + offsetof(ztr_object_slot, build_id_len)), ZTR_BUILD_ID_MAX);
        const uint8_t *id = img.data() + off + offsetof(ztr_object_slot, build_id);
        o.build_id.assign(id, id + len);
        out->loaded.push_back(std::move(o));
    }
    uint32_t claimed = rd32(img, offsetof(ztr_file_header, object_count));
    if (claimed > ZTR_MAX_OBJECTS) {
        out->objects_unrecorded = claimed - ZTR_MAX_OBJECTS;
        out->warn(std::to_string(out->objects_unrecorded) + " loaded objects not recorded: the trace's object map "
                  "holds " + std::to_string(ZTR_MAX_OBJECTS) + "; their backtrace frames stay addresses");
    }
}

} // namespace

bool read_trace_header(std::span<const uint8_t> img, size_t file_size, TraceFile *out, TraceLayout *layout,
                       std::string *error)
{
    auto fail = [&](std::string why) {
        *error = std::move(why);
        return false;
    };
    auto zero = [](uint8_t b) { return b == 0; };
    // The recorder writes the magic last, once the header is complete.
    const char *unfinished =
        "trace set-up did not finish: the process ended before its trace file's header was written";
    if (file_size < 8 && img.size() == file_size && std::all_of(img.begin(), img.end(), zero))
        return fail(unfinished);
    if (file_size < sizeof(ztr_file_header) || img.size() < sizeof(ztr_file_header))
        return fail("not a trace: " + std::to_string(file_size) + " bytes, shorter than a trace header");
    if (std::memcmp(img.data(), ZTR_MAGIC, 8) != 0)
        return fail(std::all_of(img.begin(), img.begin() + 8, zero) ? unfinished : "not a trace: bad magic");
    uint32_t version = rd32(img, offsetof(ztr_file_header, version));
    if (version != ZTR_VERSION && version != ZTR_VERSION_WHOLE_TABLES && version != ZTR_VERSION_NO_MAP &&
        version != ZTR_VERSION_NO_NAMES)
        return fail("unsupported trace version " + std::to_string(version));
    TraceLayout &l = *layout;
    l.version = version;
    l.chunk_header = static_cast<uint32_t>(chunk_header_size(version));
    l.header_size = rd32(img, offsetof(ztr_file_header, header_size));
    l.chunk_size = rd32(img, offsetof(ztr_file_header, chunk_size));
    l.chunk_count = rd32(img, offsetof(ztr_file_header, chunk_count));
    l.claims = rd32(img, offsetof(ztr_file_header, next_chunk_seq));
    l.time.clock = rd32(img, offsetof(ztr_file_header, clock));
    l.time.ticks_per_sec = rd64(img, offsetof(ztr_file_header, ticks_per_sec));
    l.time.base_mono = rd64(img, offsetof(ztr_file_header, base_mono_ns));
    l.time.base_real = rd64(img, offsetof(ztr_file_header, base_real_ns));
    l.base_time = rd64(img, offsetof(ztr_file_header, base_time));
    if (uint32_t slot = rd32(img, offsetof(ztr_file_header, rate_pair)); slot == 1 || slot == 2) {
        size_t at = offsetof(ztr_file_header, rate_pairs) + (slot - 1) * 16;
        l.rate_time = rd64(img, at);
        l.rate_mono = rd64(img, at + 8);
    }
    // The tables sit at fixed offsets inside the header, so its size is fixed too.
    if (l.header_size != ZTR_HEADER_SIZE)
        return fail("bad trace header size " + std::to_string(l.header_size));
    // Chunks hold a header and at least one record; record lengths are 16-bit.
    if (l.chunk_size < l.chunk_header + sizeof(ztr_record_header) || l.chunk_size % 8 != 0 ||
        l.chunk_size > (1u << 24))
        return fail("bad trace chunk size " + std::to_string(l.chunk_size));
    if (l.time.clock > ZTR_CLOCK_TICKS)
        return fail("bad trace clock " + std::to_string(l.time.clock));
    if (file_size < l.header_size || img.size() < l.header_size)
        return fail("truncated trace: " + std::to_string(file_size) + " bytes, the header alone needs " +
                    std::to_string(l.header_size));

    if (ztr_header_checksum(img.data()) != rd64(img, offsetof(ztr_file_header, checksum))) {
        out->header_checked = false;
        out->warn("the header's checksum does not match its fields: the header is damaged, and its chunk count, "
                  "clock and program may be wrong");
    }
    out->pid = rd32(img, offsetof(ztr_file_header, pid));
    out->dropped = rd32(img, offsetof(ztr_file_header, dropped));
    out->program = slot_text(img, offsetof(ztr_file_header, program), ZTR_PROGRAM_PATH);
    l.copy_off = 0;
    l.copy_used = 0;
    if (version >= ZTR_VERSION_NO_MAP) {
        out->program_name = slot_text(img, offsetof(ztr_file_header, program_name), ZTR_PROGRAM_NAME);
        // The area follows the chunks the header counts, and ends the file:
        // where the count is in doubt, the area's size places it.
        uint32_t copy_size = rd32(img, offsetof(ztr_file_header, copy_size));
        l.copy_off = out->header_checked ? l.header_size + uint64_t{l.chunk_count} * l.chunk_size
                     : file_size > copy_size ? file_size - copy_size
                                             : 0;
        l.copy_used = std::min(copy_size, rd32(img, offsetof(ztr_file_header, copy_used)));
        if (l.copy_off >= file_size || l.copy_off < l.header_size)
            l.copy_off = 0;
        if (uint32_t refused = rd32(img, offsetof(ztr_file_header, copy_refused)))
            out->warn(std::to_string(refused) + " objects' catalogues not copied into the trace: its room for them (" +
                      std::to_string(copy_size / 1024) + " KiB, ZTRACE_CATALOGUE_KIB) was full");
        if (uint32_t failed = rd32(img, offsetof(ztr_file_header, copy_failed)))
            out->warn(std::to_string(failed) + " objects' catalogues not copied into the trace: their files could "
                      "not be read, or had changed since they were loaded");
    }
    // Every slot is read: the claimed counts may run ahead of the names.
    // Trailing empty module slots are left out; module_name() reads them as "".
    out->modules.clear();
    for (size_t i = 0; i < ZTR_MAX_MODULES; ++i)
        out->modules.push_back(slot_text(img, ztr_module_off(version, i), ZTR_MODULE_NAME));
    while (!out->modules.empty() && out->modules.back().empty())
        out->modules.pop_back();
    uint32_t process_level = rd32(img, offsetof(ztr_file_header, max_level));
    out->levels.clear();
    for (size_t id = 0; id <= ZTR_MAX_MODULES; ++id)
        out->levels.push_back(static_cast<uint8_t>(
            version == ZTR_VERSION_NO_LEVELS ? process_level : ztr_level_of(rd32(img, ZTR_OFF_LEVELS + id * 4))));
    read_objects(img, version, out);
    out->catalogues.assign(ZTR_MAX_CATALOGUES, {});
    for (size_t i = 0; i < ZTR_MAX_CATALOGUES; ++i) {
        size_t off = ztr_catalogue_off(version, i);
        CatalogueSlot &slot = out->catalogues[i];
        slot.addr = rd64(img, off + offsetof(ztr_catalogue_slot, addr));
        slot.ready = slot.addr != 0 &&
                     rd32(img, off + offsetof(ztr_catalogue_slot, ready)) == 1;
        std::memcpy(slot.digest.data(), img.data() + off + offsetof(ztr_catalogue_slot, digest), 16);
        slot.object = rd32(img, off + offsetof(ztr_catalogue_slot, object));
    }
    return true;
}

ChunkPlaces chunk_places(const TraceLayout &l, size_t file_size, TraceFile *out)
{
    // Chunks end where the catalogue copies start.
    if (l.copy_off != 0)
        file_size = static_cast<size_t>(std::min<uint64_t>(file_size, l.copy_off));
    size_t area = file_size - l.header_size;
    size_t complete = area / l.chunk_size;
    ChunkPlaces p;
    p.last_cut = area % l.chunk_size >= l.chunk_header;
    p.count = complete + (p.last_cut ? 1 : 0);
    if (l.chunk_count > complete)
        out->warn("truncated: the header counts " + std::to_string(l.chunk_count) + " chunks, the file holds " +
                  std::to_string(complete) + " complete ones");
    return p;
}

namespace {

// A counter whose rate the processor does not state: the rate of the two
// (counter, CLOCK_MONOTONIC) pairs of the file that lie furthest apart, the
// header's base, its rate pair and each chunk's claim.
void derive_rate(const std::vector<ChunkHead> &heads, TraceLayout &l, TraceFile *out)
{
    struct Pair {
        uint64_t time, mono;
    };
    Pair first{l.base_time, l.time.base_mono}, last = first;
    auto consider = [&](uint64_t time, uint64_t mono) {
        if (mono == 0)
            return;
        if (mono < first.mono)
            first = {time, mono};
        if (mono > last.mono)
            last = {time, mono};
    };
    consider(l.rate_time, l.rate_mono);
    for (const ChunkHead &h : heads)
        if (h.seq != 0)
            consider(h.base_time, h.base_mono);
    if (last.mono > first.mono && last.time > first.time) {
        long double rate = static_cast<long double>(last.time - first.time) * 1e9L /
                           static_cast<long double>(last.mono - first.mono);
        // Damaged pairs give any rate: only one that a 64-bit count holds is used.
        if (rate >= 1.0L && rate < 1.8e19L)
            l.time.ticks_per_sec = static_cast<uint64_t>(rate + 0.5L);
    }
    if (l.time.ticks_per_sec == 0) {
        l.time.ticks_per_sec = 1000000000u;
        out->warn("the processor counter's rate is not in the file and could not be derived (its process ended "
                  "within microseconds, or the pairs it is derived from are damaged): times after the first of "
                  "each chunk are counted as nanoseconds");
    }
}

} // namespace

std::vector<ChunkHead> index_chunks(const std::vector<ChunkHead> &heads, TraceLayout &l, TraceFile *out, size_t *past)
{
    if (l.time.clock == ZTR_CLOCK_TICKS && l.time.ticks_per_sec == 0)
        derive_rate(heads, l, out);
    std::vector<ChunkHead> used;
    *past = 0;
    for (const ChunkHead &h : heads) {
        out->overwritten += h.lost;
        if (h.seq == 0)
            continue; // free, or being cleared
        used.push_back(h);
        // The recorder sizes the file to the chunks it counts: chunks past the
        // count mean a damaged count. They are read all the same.
        if (h.number >= l.chunk_count)
            ++*past;
    }
    // Claim order, so that records of one time stamp keep the order they were written in.
    std::stable_sort(used.begin(), used.end(), [](const ChunkHead &a, const ChunkHead &b) { return a.seq < b.seq; });
    // A thread's name as its latest chunk gives it.
    for (const ChunkHead &h : used)
        if (!h.thread_name.empty())
            out->threads[h.tid] = h.thread_name;
    return used;
}

std::vector<ChunkHead> cleared_in_use(const std::vector<ChunkHead> &heads, const TraceLayout &l)
{
    auto in_use = [](const ChunkHead &h) { return h.seq != 0 || h.owner != 0; };
    auto last = std::find_if(heads.rbegin(), heads.rend(), in_use);
    // Places before the last one in use were all claimed, as far as the count
    // of claims reaches: a place that failed to be claimed for want of space
    // is never followed by one in use.
    size_t claimed = last == heads.rend() ? 0 : std::min<size_t>({l.claims, l.chunk_count, last->number});
    std::vector<ChunkHead> cleared;
    for (const ChunkHead &h : heads)
        // A chunk being claimed has its owner set, and the loss of its old
        // records counted, before it reads as free.
        if (!in_use(h) && (h.first != 0 || h.number < claimed))
            cleared.push_back(h);
    return cleared;
}

void report_cleared(std::span<const uint8_t> chunk, const ChunkHead &head, const TraceLayout &layout, bool cut,
                    TraceFile *out)
{
    // Read as the chunk's own records, into a scratch file: only their count is kept.
    TraceFile scratch;
    ChunkRecords records(chunk, head, layout, cut, false, &scratch);
    uint64_t found = 0;
    for (Record r; records.next(&r);)
        ++found;
    found += scratch.unreadable;
    std::string where = "chunk " + std::to_string(head.number) + ": its header reads as free, but ";
    if (found != 0) {
        out->unreadable += found;
        out->warn(where + "the chunk holds records: the header is damaged, and with it their thread and times; " +
                  messages(found) + " lost");
    } else {
        // The claim that took the place was made for a message.
        ++out->unreadable;
        out->warn(where + "the header counts " + std::to_string(layout.claims) +
                  " claims and later chunks are in use: the chunk was zeroed, or claimed by an emit that did not "
                  "finish; at least 1 message lost");
    }
}

ChunkRecords::ChunkRecords(std::span<const uint8_t> chunk, const ChunkHead &head, const TraceLayout &layout,
                           bool cut, bool live, TraceFile *file)
    : bytes_(chunk), head_(head), time_(&layout.time), file_(file), pos_(layout.chunk_header), cut_(cut),
      // A chunk that its thread still writes ends, for now, at the first emit
      // in flight: the copy of what lies past it may be later than the copy
      // of that place (a record's tail looks like a record there), and the
      // whole is read again on a later look.
      in_flight_(live && head.owner != 0), done_(chunk.size() < layout.chunk_header)
{
    chunk_real_ = time_->chunk_realtime(head.base_mono);
    room_ = static_cast<uint32_t>((layout.chunk_size - layout.chunk_header) / sizeof(ztr_record_header));
}

std::string ChunkRecords::where() const
{
    return "chunk " + std::to_string(head_.number) + ", offset " + std::to_string(pos_);
}

void ChunkRecords::lose(const std::string &what)
{
    ++file_->unreadable;
    ++lost_;
    file_->warn(where() + ": " + what + "; 1 message lost");
}

void ChunkRecords::finish()
{
    // A chunk that its thread still writes: what is not there yet is to come.
    if (in_flight_ || head_.records <= uint64_t{found_} + lost_)
        return;
    if (head_.records > room_) {
        file_->warn("chunk " + std::to_string(head_.number) + ": its header counts " +
                    std::to_string(head_.records) +
                    " records, more than the chunk holds: the header is damaged, and how many of its messages "
                    "were lost is not known");
        return;
    }
    uint32_t missing = head_.records - found_ - lost_;
    file_->unreadable += missing;
    if (cut_)
        file_->warn(where() + ": cut short by the file's end; " + messages(missing) + " lost");
    else if (missing == 1) // a record is counted before its first word is stored
        file_->warn(where() + ": a record reserved and never written (an emit that did not finish); 1 message lost");
    else
        file_->warn(where() + ": " + std::to_string(missing) +
                    " records that the chunk's header counts are not there (the chunk was zeroed from here on, or "
                    "emits did not finish); " +
                    messages(missing) + " lost");
}

bool ChunkRecords::next(Record *r)
{
    size_t end = bytes_.size();
    while (!done_ && end - pos_ >= 4) {
        uint32_t word0 = rd32(bytes_, pos_);
        if (word0 == 0) {
            if (in_flight_)
                break;
            // Zero words end the chunk's records, unless a record follows
            // them: then they are a record that was reserved and never written.
            size_t next = pos_;
            while (next + 4 <= end && rd32(bytes_, next) == 0)
                next += kRecordAlign;
            if (next + 4 > end)
                break;
            lose(std::to_string(next - pos_) + " bytes never written (an emit that did not finish)");
            pos_ = next;
            continue;
        }
        size_t len = word0 & ZTR_REC_LEN_MASK;
        if (len < sizeof(ztr_record_header) || len % kRecordAlign != 0) {
            ++file_->unreadable;
            ++lost_;
            file_->warn(where() + ": bad record length " + std::to_string(len) + "; the rest of the chunk (" +
                        std::to_string(end - pos_) + " bytes, at least 1 message) skipped");
            break;
        }
        if (len > end - pos_) {
            if (!cut_) // a cut file ends records anywhere; that was reported once
                lose("record of " + std::to_string(len) + " bytes runs past the chunk's end");
            break;
        }
        size_t at = pos_;
        pos_ += len;
        if (!(word0 & ZTR_REC_COMMITTED)) {
            if (in_flight_) {
                pos_ = at;
                break;
            }
            // Being written when the process ended.
            pos_ = at;
            lose("record not committed (an emit that did not finish)");
            pos_ += len;
            continue;
        }
        r->kind = word0 >> ZTR_REC_KIND_SHIFT & ZTR_REC_KIND_MASK;
        r->catalogue = rd16(bytes_, at + offsetof(ztr_record_header, catalogue));
        r->index = rd16(bytes_, at + offsetof(ztr_record_header, index));
        r->module = rd16(bytes_, at + offsetof(ztr_record_header, module));
        r->indent = bytes_[at + offsetof(ztr_record_header, indent)];
        r->level = rd32(bytes_, at + offsetof(ztr_record_header, level));
        r->tid = head_.tid;
        r->ts_ns = time_->since_pair(chunk_real_, rd64(bytes_, at + offsetof(ztr_record_header, time)),
                                     head_.base_time);
        r->payload = bytes_.subspan(at + sizeof(ztr_record_header), len - sizeof(ztr_record_header));
        ++found_;
        return true;
    }
    if (!done_) {
        done_ = true;
        finish();
    }
    return false;
}

std::string digest_hex(std::span<const uint8_t> digest)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string TraceFile::short_name() const
{
    if (!program_name.empty())
        return program_name;
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

const std::string &TraceFile::thread_name(uint32_t tid) const
{
    static const std::string none;
    auto it = threads.find(tid);
    return it == threads.end() ? none : it->second;
}

std::string TraceFile::own_thread_name(uint32_t tid) const
{
    const std::string &own = thread_name(tid);
    std::string prog = short_name();
    if (tid == pid || own == std::string_view(prog).substr(0, ZTR_THREAD_NAME - 1) ||
        (threads.count(pid) && own == thread_name(pid)))
        return {};
    return own;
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
    // Mostly less than a second from the chunk's time pair: no whole seconds.
    uint64_t q = a < ticks_per_sec ? 0 : a / ticks_per_sec, r = a < ticks_per_sec ? a : a % ticks_per_sec;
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

void settle_live_chunk(std::span<uint8_t> first, std::span<const uint8_t> second, size_t records_at)
{
    // The header fields fixed for a use of the chunk (owner and the count of
    // records change while it is written).
    constexpr size_t kFixedFrom = offsetof(ztr_chunk_header, tid);
    constexpr size_t kFixedTo = offsetof(ztr_chunk_header, records);
    constexpr size_t kSeq = offsetof(ztr_chunk_header, seq);
    const size_t first_record = records_at;
    size_t end = first.size();
    if (end < first_record)
        return;
    if (second.size() != end ||
        std::memcmp(first.data() + kFixedFrom, second.data() + kFixedFrom, kFixedTo - kFixedFrom) != 0) {
        std::memset(first.data() + kSeq, 0, sizeof(ztr_chunk_header::seq));
        return;
    }
    auto differ = std::mismatch(first.begin() + first_record, first.begin() + static_cast<ptrdiff_t>(end),
                                second.begin() + first_record);
    size_t at = static_cast<size_t>(differ.first - first.begin());
    if (at == end)
        return;
    // The record, or the unwritten space, that holds the first difference.
    size_t pos = first_record;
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
    TraceLayout layout;
    if (!read_trace_header(image, image.size(), &out, &layout, error))
        return std::nullopt;
    ChunkPlaces places = chunk_places(layout, image.size(), &out);
    std::vector<ChunkHead> heads;
    for (size_t i = 0; i < places.count; ++i)
        heads.push_back(chunk_head(image.subspan(layout.header_size + i * layout.chunk_size),
                                   static_cast<uint32_t>(i), layout));
    out.chunks_end = layout.copy_off != 0 ? layout.copy_off : image.size();
    if (layout.copy_off != 0) {
        auto area = image.subspan(static_cast<size_t>(layout.copy_off));
        out.copies.assign(area.begin(), area.begin() + std::min<size_t>(area.size(), layout.copy_used));
    }
    size_t past = 0, past_messages = 0;
    std::vector<ChunkHead> used = index_chunks(heads, layout, &out, &past);
    auto chunk_bytes = [&](const ChunkHead &h) {
        size_t off = layout.header_size + size_t{h.number} * layout.chunk_size;
        return image.subspan(off, std::min<size_t>(layout.chunk_size, image.size() - off));
    };
    auto cut = [&](const ChunkHead &h) { return places.last_cut && h.number + 1u == places.count; };
    if (reading == Reading::finished)
        for (const ChunkHead &h : cleared_in_use(heads, layout))
            report_cleared(chunk_bytes(h), h, layout, cut(h), &out);
    for (const ChunkHead &h : used) {
        ChunkRecords records(chunk_bytes(h), h, layout, cut(h), reading == Reading::live, &out);
        for (Record r; records.next(&r);) {
            out.records.push_back(r);
            past_messages += h.number >= layout.chunk_count;
        }
    }
    if (past)
        out.warn(std::to_string(past) + " chunks past the header's count of " + std::to_string(layout.chunk_count) +
                 " hold records: read all the same, " + std::to_string(past_messages) + " messages");
    if (out.unlisted)
        out.warnings.push_back(std::to_string(out.unlisted) + " further damaged places not listed");
    return out;
}

} // namespace ztrace::decode
