// From recorded records to their catalogue texts filled with their arguments.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_DECODER_H
#define ZORVO_TOOLS_ZTRACE_DECODE_DECODER_H

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "catalogue_index.h"
#include "format.h"
#include "trace_reader.h"

namespace ztrace::decode {

// A record with its catalogue looked up and its arguments filled in. One
// Decoded is reused from record to record, so that decoding allocates only
// while it grows.
struct Decoded {
    bool backtrace = false;
    bool level_change = false; // a module's level changed: args are the levels before and after
    int catalogue = -1;   // catalogue number; -1 when it is not known
    bool complete = true; // text found and arguments fit it
    bool plain = false;   // text is printable ASCII: nothing to escape in a text line
    // Where decoding was asked to leave a plain text to its writer: the
    // compiled text that the record's payload fills
    // (CompiledFormat::write_plain); `text` and `args` are then empty.
    const CompiledFormat *deferred = nullptr;
    std::span<const uint8_t> payload;
    std::string text;
    std::vector<Value> args;
    std::vector<uint64_t> frames;
    std::vector<std::string> symbols; // per frame, when the backtrace was symbolised

    void clear()
    {
        backtrace = false;
        level_change = false;
        catalogue = -1;
        complete = true;
        plain = false;
        deferred = nullptr;
        payload = {};
        text.clear();
        args.clear();
        frames.clear();
        if (!symbols.empty()) [[unlikely]]
            symbols.clear();
    }
};

// The catalogues of one trace's slots as they are found, so that a record
// costs no lookup by digest. Slots whose catalogue is not (yet) known are
// looked up again: the index may grow.
class SlotCatalogues {
  public:
    const Catalogue *find(const TraceFile &file, uint16_t slot, const CatalogueIndex &index)
    {
        if (slot < found_.size() && found_[slot]) [[likely]]
            return found_[slot];
        return look_up(file, slot, index);
    }

    // The plain message last decoded through these slots, for the records
    // that follow it: one comparison finds its compiled text.
    struct Plain {
        uint32_t key = UINT32_MAX; // slot << 16 | message index
        int catalogue = -1;
        const CompiledFormat *format = nullptr;
    };
    Plain last_plain;

  private:
    const Catalogue *look_up(const TraceFile &file, uint16_t slot, const CatalogueIndex &index);

    std::vector<const Catalogue *> found_;
};

// Decodes `record` into *out. With `slots` (one per trace), catalogues are
// looked up once per slot; with `defer`, a plain text is left to its writer
// (Decoded::deferred).
void decode_record(const TraceFile &file, const Record &record, const CatalogueIndex &index, Decoded *out,
                   SlotCatalogues *slots = nullptr, bool defer = false);
Decoded decode_record(const TraceFile &file, const Record &record, const CatalogueIndex &index);

} // namespace ztrace::decode

#endif
