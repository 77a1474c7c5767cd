// Parsing of a recorded trace (.ztr) held in memory.
//
// The image comes from a file that a process was writing when it died, or from
// anywhere else: every offset, length and count in it is checked before use.
// Records refer into the image, which must outlive the TraceFile.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_TRACE_READER_H
#define ZORVO_TOOLS_ZTRACE_DECODE_TRACE_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ztrace::decode {

using Digest = std::array<uint8_t, 16>;

// Lower-case hexadecimal of a digest: a catalogue's, or a GNU build id as
// .build-id paths and debuginfod spell it.
std::string digest_hex(std::span<const uint8_t> digest);

struct CatalogueSlot {
    bool ready = false; // written completely by the recorder
    Digest digest{};
    uint32_t object = 0; // object slot + 1, 0 unknown
    uint64_t addr = 0;   // where the digest lay in the process
};

// An object that the process had loaded, as the trace's object map records
// it (version 5 on).
struct LoadedObject {
    std::string path;              // "[vdso]" for the kernel's
    std::vector<uint8_t> build_id; // empty: none recorded
    uint64_t bias = 0;             // run-time address minus the address in the ELF file
    uint64_t start = 0, end = 0;   // its loaded segments' span in the process
};

struct Record {
    int64_t ts_ns = 0; // realtime, nanoseconds since the epoch
    uint32_t tid = 0;
    uint32_t kind = 0; // ZTR_KIND_*
    uint16_t catalogue = 0;
    uint16_t index = 0;
    uint16_t module = 0;
    uint8_t indent = 0;
    uint32_t level = 0; // level << 24 | flags
    std::span<const uint8_t> payload;
};

struct TraceFile {
    std::string name;
    uint32_t pid = 0;
    uint32_t dropped = 0;     // messages the recorder could not record
    uint64_t overwritten = 0; // messages lost when their chunks were reused
    uint64_t unreadable = 0;  // messages lost in the file: left unfinished, or damaged
    bool header_checked = true; // the header's checksum matches its fields
    std::string program;
    std::string program_name;                // the program's short name; "" before version 4
    std::map<uint32_t, std::string> threads; // thread names by thread id, as their last chunks give them
    std::vector<uint8_t> copies;             // the catalogue copy area, as far as it is used
    uint64_t chunks_end = 0;                 // read_trace: where the image's chunks end
    std::vector<std::string> modules; // identifier i+1 is modules[i]
    // Per identifier (0 and each of modules), the level it records at as the
    // file holds it: where the process left it, or the process's one level in
    // files older than per-module levels.
    std::vector<uint8_t> levels;
    std::vector<std::string> objects;    // per object slot, its path ("" for an empty slot)
    std::vector<LoadedObject> loaded;    // the object map, in slot order; empty before version 5
    uint32_t objects_unrecorded = 0;     // objects the map had no room for
    std::vector<CatalogueSlot> catalogues; // indexed by slot
    std::vector<Record> records;           // read_trace: chunks in claim order, each in time order
    // Damage and losses found while reading, each naming the messages it affects.
    std::vector<std::string> warnings;
    size_t unlisted = 0; // further damaged places, past what `warnings` lists

    // Registered name of a module identifier; "" for 0 and for unknown ones.
    const std::string &module_name(uint16_t id) const;
    // The program's short name: the recorded one, else the program's path
    // without its directory.
    std::string short_name() const;
    // A thread's recorded name; "" when it has none.
    const std::string &thread_name(uint32_t tid) const;
    // The name a thread gave itself: "" for the main thread (the program's
    // name stands for it), and for the name a thread has until it names
    // itself: its program's name cut to 15 bytes, or the main thread's (an
    // emulator's own name under qemu-user).
    std::string own_thread_name(uint32_t tid) const;
    // Adds a warning, or counts it once the list is long: a file broken
    // beyond listing still says how much.
    void warn(std::string text);
};

// What turns a chunk's record times into realtime: the file's clock and time
// pair, and the chunk's own pair.
struct TimeBase {
    uint32_t clock = 0;
    uint64_t ticks_per_sec = 0, base_mono = 0, base_real = 0;

    // Realtime (ns since the epoch) of a record stamped `time` in a chunk
    // whose pair is (chunk_time, chunk_mono); saturated, never wrapped.
    int64_t realtime(uint64_t time, uint64_t chunk_time, uint64_t chunk_mono) const;
    // The same in two steps: the chunk's part once, then each record's.
    int64_t chunk_realtime(uint64_t chunk_mono) const;
    int64_t since_pair(int64_t chunk_real, uint64_t time, uint64_t chunk_time) const;
};

// The layout of a trace file, from its header.
struct TraceLayout {
    uint32_t version = 0;
    uint32_t header_size = 0, chunk_size = 0, chunk_count = 0;
    uint32_t chunk_header = 0; // where a chunk's records start
    // The catalogue copy area: where it starts, and how much of it is used.
    uint64_t copy_off = 0;
    uint32_t copy_used = 0;
    uint32_t claims = 0; // chunk claims the recorder made, the failed ones too
    TimeBase time;
    // (counter, CLOCK_MONOTONIC) pairs of the header: its base and the pair
    // kept for a counter whose rate the processor does not state (0 if none).
    uint64_t base_time = 0, rate_time = 0, rate_mono = 0;
};

// A chunk in use, as its header tells: where it lies and whose it is.
struct ChunkHead {
    uint32_t number = 0; // place in the file
    uint32_t owner = 0, tid = 0, seq = 0, lost = 0;
    uint64_t base_time = 0, base_mono = 0;
    std::string thread_name;
    uint32_t records = 0; // records reserved in this use of the chunk
    uint32_t first = 0;   // first word of the first record; 0 if none was written
};

// Where a chunk's records start in a file of `version`.
size_t chunk_header_size(uint32_t version);

// What a chunk place's head is read from, at most: its header (56 bytes, 40
// before the names) and the first record's first word.
constexpr size_t kChunkHeadBytes = 60;

// The header of a chunk from its first bytes (at least `layout.chunk_header`;
// `first` is read where the first record's word is there).
ChunkHead chunk_head(std::span<const uint8_t> chunk, uint32_t number, const TraceLayout &layout);

// Reads a trace's header (`bytes` holds at least its first ZTR_HEADER_SIZE
// bytes, or all the file has; `file_size` is the whole file's) into *out and
// *layout; nullopt-like false with *error when it is not a trace's.
bool read_trace_header(std::span<const uint8_t> bytes, size_t file_size, TraceFile *out, TraceLayout *layout,
                       std::string *error);

// How many chunk places a file of `file_size` bytes has to look at, and
// whether the last of them is cut short; warns about a count that the file
// cannot hold. Chunks past the header's count are looked at too (a damaged
// count): see index_chunks.
struct ChunkPlaces {
    size_t count = 0;
    bool last_cut = false;
};
ChunkPlaces chunk_places(const TraceLayout &layout, size_t file_size, TraceFile *out);

// The chunks in use among `heads` (one per place, in file order), in claim
// order, their losses counted into *out; *past counts those in use past the
// header's count (a damaged count: they are read all the same). A counter
// whose rate the file lacks gets the rate its pairs and the chunks' give.
std::vector<ChunkHead> index_chunks(const std::vector<ChunkHead> &heads, TraceLayout &layout, TraceFile *out,
                                    size_t *past);

// Chunks of a finished trace whose header reads as free while the chunk was
// in use, as a zeroed header reads: a record follows the header, or the
// header's count of claims says that the place was claimed and a later place
// is in use (the recorder takes places in file order until every one has been
// used). Their records cannot be shown, since the header held their thread
// and time base. Not for a running process's trace, where a chunk read while
// it is being claimed looks the same.
std::vector<ChunkHead> cleared_in_use(const std::vector<ChunkHead> &heads, const TraceLayout &layout);

// Counts the messages of `chunk`, a place that cleared_in_use named, lost
// into *out and reports them; `cut` as for ChunkRecords.
void report_cleared(std::span<const uint8_t> chunk, const ChunkHead &head, const TraceLayout &layout, bool cut,
                    TraceFile *out);

// The records of one chunk, in order. `chunk` is the chunk's bytes (shorter
// than the chunk size where the file is cut); damage and unfinished records
// are counted into and reported in *file, and so, at the chunk's end, are
// records that its header counts as reserved and that were not found (a
// zeroed or cut tail, an emit that did not finish). Records point into `chunk`.
class ChunkRecords {
  public:
    ChunkRecords() = default;
    ChunkRecords(std::span<const uint8_t> chunk, const ChunkHead &head, const TraceLayout &layout, bool cut,
                 bool live, TraceFile *file);
    // The next record, or false at the chunk's end.
    bool next(Record *r);

  private:
    void lose(const std::string &what);
    void finish();
    std::string where() const;

    std::span<const uint8_t> bytes_;
    ChunkHead head_;
    const TimeBase *time_ = nullptr;
    int64_t chunk_real_ = 0; // realtime of the chunk's time pair
    TraceFile *file_ = nullptr;
    size_t pos_ = 0;
    uint32_t found_ = 0, lost_ = 0; // records read, and messages reported lost
    uint32_t room_ = 0;             // records that the chunk can hold
    bool cut_ = false, in_flight_ = false, done_ = true;
};

// The little-endian 32-bit field at `off` of a trace's bytes (the caller
// checks that it is there).
uint32_t read_le32(std::span<const uint8_t> bytes, size_t off);

// How a trace is read: one whose process has ended, or one that a running
// process records into, where a chunk that a thread still writes ends, for
// now, at its first emit in flight (a record not yet committed, space not yet
// written): that is neither a loss nor damage, and what follows it is read on
// a later look.
enum class Reading { finished, live };

// Settles `first`, one chunk of a running process's trace, by a second copy
// taken after it. A copy of memory that another processor writes is not a
// snapshot: its loads may see a record committed and its body not yet
// written, or the chunk half reused. A chunk whose claim, thread or time base
// differ between the copies reads as being cleared; otherwise the records
// from the first one that differ onwards read as not yet written, and the
// chunk as still being written by its thread.
// `records_at` is where the chunk's records start.
void settle_live_chunk(std::span<uint8_t> first, std::span<const uint8_t> second, size_t records_at);

// Reads a trace image. A damaged or truncated chunk area loses what it must
// and adds a warning, as does a header whose checksum does not match (its
// fields are then used as far as they pass the checks); a header that is not
// a trace's gives nullopt and *error.
std::optional<TraceFile> read_trace(std::span<const uint8_t> image, const std::string &name, std::string *error,
                                    Reading reading = Reading::finished);

// Nanoseconds of `count` clock units: a * 1e9 / ticks_per_sec for ticks,
// saturated to the int64 range. Exposed for tests.
int64_t ticks_to_ns(int64_t count, uint64_t ticks_per_sec);

} // namespace ztrace::decode

#endif
