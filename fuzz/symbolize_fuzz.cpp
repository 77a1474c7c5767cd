// libFuzzer target: damaged ELF files and their DWARF through the decoder's
// symboliser, as it reads the files that traces name. Each input is one
// file's whole content, read from a memory file by path. The catalogue whose
// section places the object is the first one the input names; a trace slot
// puts the object at a fixed load bias, and frames across its first 64 KiB,
// and at offsets the input's last bytes give, are looked up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue_index.h"
#include "fuzz_file.h"
#include "symbolize.h"
#include "trace_reader.h"

using namespace ztrace::decode;

namespace {

constexpr uint64_t kBias = 0x10000000;
constexpr uint64_t kSpan = 64 * 1024;
constexpr uint64_t kStep = 0x40;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The digest of the first ".ztrace_luids_<32 hex digits>" in the input.
std::optional<Digest> named_digest(std::string_view bytes)
{
    constexpr std::string_view kPrefix = ".ztrace_luids_";
    for (size_t at = bytes.find(kPrefix); at != std::string_view::npos; at = bytes.find(kPrefix, at + 1)) {
        std::string_view hex = bytes.substr(at + kPrefix.size(), 32);
        Digest d{};
        bool ok = hex.size() == 32;
        for (size_t i = 0; ok && i < 16; ++i) {
            int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            d[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        if (ok)
            return d;
    }
    return std::nullopt;
}

void look_up(const Symbolizer &symbols, uint64_t address)
{
    // Names and files come from the damaged file as they are: the lines that
    // show them escape them.
    FrameInfo f = symbols.lookup(address);
    if (f.address != address || frame_text(f).rfind("0x", 0) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = fuzzfile::as_file(data, size);
    std::optional<Digest> digest = named_digest({reinterpret_cast<const char *>(data), size});
    if (!digest)
        return 0;
    std::optional<Placement> placed = digest_in_file(path, *digest);
    if (!placed)
        return 0;

    Catalogue cat;
    cat.digest = *digest;
    cat.source = path;
    CatalogueIndex index;
    index.add(std::move(cat));

    TraceFile trace;
    uint64_t at = placed->digest + (placed->exec ? 0 : kBias);
    trace.catalogues.push_back(CatalogueSlot{true, *digest, 0, at});

    DebugSearch search;
    Symbolizer symbols(trace, index, search);
    if (!symbols.usable())
        return 0;
    uint64_t base = placed->exec ? 0 : kBias;
    for (uint64_t off = 0; off < kSpan; off += kStep)
        look_up(symbols, base + off);
    // Addresses the mutation steers: the input's last 32 bytes, four at a time.
    for (size_t i = size >= 32 ? size - 32 : size; i + 4 <= size; i += 4) {
        uint32_t off;
        memcpy(&off, data + i, 4);
        look_up(symbols, base + off);
    }
    look_up(symbols, 0);
    look_up(symbols, UINT64_MAX);
    return 0;
}
