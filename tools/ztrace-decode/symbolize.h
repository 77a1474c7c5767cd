// Backtrace frames as function, file and line, from the debug information of
// the objects that the trace knows (elfutils' libdw).
//
// A trace does not record where each object was loaded, but every catalogue
// slot holds the address of its catalogue's digest in the process, and the ELF
// file that holds the catalogue says where that digest lies in the file: the
// difference is the object's load bias. An object whose file has no debug
// information gets it by its build id (DebugSearch). Frames in objects without
// a catalogue, or without symbols found, stay bare addresses.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_SYMBOLIZE_H
#define ZORVO_TOOLS_ZTRACE_DECODE_SYMBOLIZE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalogue_index.h"
#include "debug_search.h"
#include "trace_reader.h"

struct Dwfl;

namespace ztrace::decode {

struct FrameInfo {
    uint64_t address = 0;
    std::string function; // demangled; "" when no symbol covers the address
    uint64_t offset = 0;  // from the function's start
    std::string file;     // source file; "" without line information
    int line = 0;
};

// Where an ELF file puts a catalogue's digest.
struct Placement {
    bool exec = false;   // ET_EXEC: placed where the file says
    uint64_t digest = 0; // address of the digest in the file
};

// The placement of catalogue `digest` in the ELF file at `path`; none when the
// file cannot be read or has no loaded section of that catalogue.
std::optional<Placement> digest_in_file(const std::string &path, const Digest &digest);

// The objects of one process, placed where that process had them.
class Symbolizer {
  public:
    // `search` outlives the Symbolizer.
    Symbolizer(const TraceFile &trace, const CatalogueIndex &index, const DebugSearch &search);
    ~Symbolizer();
    Symbolizer(const Symbolizer &) = delete;
    Symbolizer &operator=(const Symbolizer &) = delete;

    // False when no object of the trace could be placed.
    bool usable() const { return objects_ > 0; }
    FrameInfo lookup(uint64_t return_address) const;

  private:
    // Places the object that ran from `path`, with build id `id` (empty: not
    // recorded), at load bias `bias`; false when no file of it is found.
    bool place(const std::string &path, std::span<const unsigned char> id, uint64_t bias);

    const DebugSearch &search_;
    ::Dwfl *dwfl_ = nullptr;
    size_t objects_ = 0;
};

// "0x401136 main+0x16 (demo.c:12)", or the bare address.
std::string frame_text(const FrameInfo &frame);

} // namespace ztrace::decode

#endif
