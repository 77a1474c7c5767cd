// libFuzzer target: damaged traces through the reader, the catalogue lookup,
// the formatter and both line forms; inputs that start like an ELF file go
// through the catalogue reader instead.
//
// A trace needs a 64 KiB header, mostly tables, which mutation would spend its
// time on. An input shorter than that is a compact trace: its first bytes are
// the file header, the rest is the chunk area, and fixed tables (fuzzcat::tables)
// go in between. Longer inputs are taken as they are.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "catalogue_index.h"
#include "decoder.h"
#include "fuzz_catalogue.h"
#include "lines.h"
#include "trace_reader.h"

using namespace ztrace::decode;

namespace {

const CatalogueIndex &index()
{
    static const CatalogueIndex *i = [] {
        auto *x = new CatalogueIndex;
        x->add(fuzzcat::catalogue());
        return x;
    }();
    return *i;
}

// Lines stay lines: no raw control byte may get through the escaping.
void check_line(const std::string &s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) {
        CatalogueIndex elf;
        std::vector<std::string> warnings;
        elf.add_elf_image({data, size}, "fuzz.so", &warnings);
        for (const auto &c : elf.catalogues())
            for (const auto &[id, m] : c->messages)
                (void)c->signature(m.signature);
        return 0;
    }
    std::vector<uint8_t> expanded;
    std::span<const uint8_t> image(data, size);
    if (size < ZTR_HEADER_SIZE) {
        static const std::vector<uint8_t> tables = fuzzcat::tables();
        expanded = tables;
        size_t head = std::min(size, sizeof(ztr_file_header));
        std::memcpy(expanded.data(), data, head);
        expanded.insert(expanded.end(), data + head, data + size);
        image = expanded;
    }
    std::string error;
    auto trace = read_trace(image, "fuzz.ztr", &error);
    if (!trace)
        return 0;
    for (const Record &r : trace->records) {
        Decoded d = decode_record(*trace, r, index());
        check_line(text_line(*trace, r, d));
        check_line(json_line(*trace, r, d));
    }
    // As a running process's trace: each chunk settled against the next one
    // as its "second copy", then read live.
    uint32_t chunk_size = read_le32(image, offsetof(ztr_file_header, chunk_size));
    if (chunk_size == 0 || chunk_size > image.size())
        return 0;
    std::vector<uint8_t> live(image.begin(), image.end());
    for (size_t at = ZTR_HEADER_SIZE; at < live.size(); at += chunk_size) {
        size_t n = std::min<size_t>(chunk_size, live.size() - at);
        size_t next = std::min(live.size(), at + n);
        std::span<const uint8_t> second(image.data() + next, std::min(n, image.size() - next));
        settle_live_chunk(std::span(live).subspan(at, n), second,
                          chunk_header_size(read_le32(image, offsetof(ztr_file_header, version))));
    }
    auto settled = read_trace(live, "fuzz-live.ztr", &error, Reading::live);
    if (settled)
        for (const Record &r : settled->records)
            check_line(text_line(*settled, r, decode_record(*settled, r, index())));
    return 0;
}
