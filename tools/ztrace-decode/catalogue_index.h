// Message catalogues, found in the ELF files that hold them.
//
// An ELF file carries, per catalogue, a section .ztrace_luids_<digest> (number,
// digest, and per message its identifier, signature index and text length),
// and once for the file a bzip2 stream of every text (.ztrace_format_strings,
// in catalogue-number then message order) and the table of signatures
// (.ztrace_decoder) that the signature indices refer to.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_CATALOGUE_INDEX_H
#define ZORVO_TOOLS_ZTRACE_DECODE_CATALOGUE_INDEX_H

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "format.h"
#include "trace_reader.h"

namespace ztrace::decode {

// Format texts of one ELF file are refused beyond this: nothing real is near it.
constexpr size_t kMaxFormatBytes = 16u << 20;

struct Signature {
    bool valid = false; // the codes form a list decode_args accepts
    std::vector<uint8_t> codes;
};

struct CatalogueMessage {
    uint16_t signature = 0;
    std::string text; // without the leading space
    // Once the catalogue is added to an index: its signature's codes (null
    // when unknown or damaged), and the text compiled for their values (not
    // usable() when they do not fit).
    const Signature *codes = nullptr;
    CompiledFormat compiled;
};

struct Catalogue {
    uint16_t number = 0;
    Digest digest{};
    std::string source; // the ELF file it was found in
    std::map<uint16_t, CatalogueMessage> messages;
    // The ELF file's signature table; null when the file has none that can be read.
    std::shared_ptr<const std::vector<Signature>> signatures;

    const CatalogueMessage *find(uint16_t index) const;
    // Messages by identifier where identifiers are few and dense (made by add()).
    std::vector<const CatalogueMessage *> by_id;
    // Codes of a signature index; null when unknown or damaged.
    const Signature *signature(uint16_t index) const;
};

class CatalogueIndex {
  public:
    // Adds the catalogues of an ELF file. False when the file cannot be read as
    // ELF at all; damage in its catalogue sections adds warnings and loses
    // what it must. A digest already known keeps its first catalogue.
    bool add_elf_file(const std::string &path, std::vector<std::string> *warnings);
    bool add_elf_image(std::span<const uint8_t> image, const std::string &name, std::vector<std::string> *warnings);
    // Adds the catalogues that `trace` copied into its file (`area`, its copy area).
    void add_copies(std::span<const uint8_t> area, const TraceFile &trace, std::vector<std::string> *warnings);

    // Adds a catalogue, its messages compiled; a digest already known keeps its first.
    void add(Catalogue catalogue);
    const Catalogue *find(const Digest &digest) const;
    const std::vector<std::unique_ptr<Catalogue>> &catalogues() const { return catalogues_; }

  private:
    std::vector<std::unique_ptr<Catalogue>> catalogues_;
    std::map<Digest, const Catalogue *> by_digest_;
    // The last catalogue found: records come in runs of one catalogue.
    mutable const Catalogue *last_ = nullptr;
};

} // namespace ztrace::decode

#endif
