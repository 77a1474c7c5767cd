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
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ztrace::decode {

using Digest = std::array<uint8_t, 16>;

std::string digest_hex(const Digest &digest);

struct CatalogueSlot {
    bool ready = false; // written completely by the recorder
    Digest digest{};
    uint32_t object = 0; // object slot + 1, 0 unknown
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
    std::vector<std::string> modules; // identifier i+1 is modules[i]
    // Per identifier (0 and each of modules), the level it records at as the
    // file holds it: where the process left it, or the process's one level in
    // files older than per-module levels.
    std::vector<uint8_t> levels;
    std::vector<std::string> objects;
    std::vector<CatalogueSlot> catalogues; // indexed by slot
    std::vector<Record> records;           // chunks in claim order, each in time order
    // Damage and losses found while reading, each naming the messages it affects.
    std::vector<std::string> warnings;

    // Registered name of a module identifier; "" for 0 and for unknown ones.
    const std::string &module_name(uint16_t id) const;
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
void settle_live_chunk(std::span<uint8_t> first, std::span<const uint8_t> second);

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
