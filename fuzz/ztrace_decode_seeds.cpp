// Writes the seed corpus of ztrace_decode_fuzz into a directory: compact
// traces (see ztrace_decode_fuzz.cpp) with a fitting record for each message
// of the fuzz catalogue, and small ELF files with catalogue sections.
#include <cstdio>
#include <fstream>
#include <string>

#include "builders.h"
#include "fuzz_catalogue.h"

using namespace dectest;

namespace {

void write(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The header and the chunk area of a full image; the tables come from the fuzz target.
Bytes compact(const TraceBuilder &b)
{
    Bytes full = b.image();
    Bytes out(full.begin(), full.begin() + sizeof(ztr_file_header));
    out.insert(out.end(), full.begin() + ZTR_HEADER_SIZE, full.end());
    return out;
}

Payload fitting(uint16_t signature)
{
    Payload p;
    switch (signature) {
    case 1: p.text("eth0"); break;
    case 2: p.u32(0xfffffffb); break;
    case 3: p.u64(0x7fff00001000ull); break;
    case 4: p.u32(1).u32(2).u32(3).text("abcdef"); break;
    case 5: p.u32(4).u32(7).u32(0xfffffffb).text("ab"); break;
    case 6: p.u64(1).null_text().u32(3); break;
    case 9: p.u32(1).u32(2); break;
    default: break;
    }
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ztrace_decode_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    for (const fuzzcat::Message &m : fuzzcat::kMessages) {
        TraceBuilder b(fuzzcat::kChunkSize);
        size_t c = b.chunk(7, 1);
        b.message(c, {.catalogue = 0, .index = m.id, .module = 1, .time = kBaseMono + 1}, fitting(m.signature));
        write(dir + "/message-" + std::to_string(m.id), compact(b));
    }
    {
        // Two threads, a backtrace, an unknown catalogue, a record left uncommitted.
        TraceBuilder b(fuzzcat::kChunkSize);
        b.header.clock = ZTR_CLOCK_TICKS;
        b.header.ticks_per_sec = 3'000'000'000ull;
        b.header.dropped = 2;
        size_t c1 = b.chunk(7, 2), c2 = b.chunk(8, 1, 100, kBaseMono + 10);
        b.message(c1, {.catalogue = 0, .index = 1, .time = kBaseMono + 2}, fitting(1));
        b.backtrace(c1, {.time = kBaseMono + 3, .indent = 1}, {0x401000, 0x402000});
        b.message(c2, {.catalogue = 1, .index = 3, .time = 150}, Payload().u32(5));
        b.message(c2, {.catalogue = 0, .index = 6, .time = 160, .committed = false}, fitting(4));
        b.message(c2, {.catalogue = 0, .index = 7, .module = 2, .time = 170}, fitting(5));
        write(dir + "/mixed", compact(b));
    }
    const TestCatalogue cat{1, fuzzcat::digest(0x11), {{0, 0, "alpha"}, {1, 1, "beta %s"}, {3, 2, "gamma %u"}}};
    const TestCatalogue other{0, fuzzcat::digest(0x22), {{0, 1, "delta %s"}}};
    write(dir + "/elf-catalogues", elf64(catalogue_sections({cat, other}, {{}, {4, 1}, {4}})));
    write(dir + "/elf-plain", elf64({{".text", {0x90, 0x90}}}));
    return 0;
}
