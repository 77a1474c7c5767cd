// The catalogue that the decoder fuzz target decodes with, shared with its seeds.
#ifndef ZORVO_FUZZ_FUZZ_CATALOGUE_H
#define ZORVO_FUZZ_FUZZ_CATALOGUE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "catalogue_index.h"
#include "ztr_file.h"

namespace fuzzcat {

// Chunks of fuzz inputs are small, so that a mutation reaches records quickly.
constexpr uint32_t kChunkSize = 256;

struct Message {
    uint16_t id, signature;
    const char *text;
};

// Texts and signatures meet in every way: fitting, too few values, too many,
// and the conversions this system never records.
inline const std::vector<std::vector<uint8_t>> kSignatures = {
    {}, {4, 1}, {4}, {5}, {4, 4, 4, 4, 1}, {4, 4, 4, 1}, {5, 4, 1, 4}, {1}, {4, 9}, {4, 4},
};
inline const Message kMessages[] = {
    {0, 0, "nothing"},
    {1, 1, "text [%s] [%8.2s]"},
    {2, 2, "[%-+5d]"},
    {3, 2, "[%#x] [%05o] [%c] [%hhd]"},
    {4, 3, "%llu"},
    {5, 3, "%p %lx"},
    {6, 4, "start: %d end: %d substr: [%.*s]"},
    {7, 5, "[%*d] [%-*s]"},
    {8, 6, "%lld %s %u"},
    {9, 7, "%s"},
    {10, 8, "%u"},
    {11, 9, "%n %f %% %"},
    {12, 9, "[%*.*d]"},
};

inline ztrace::decode::Digest digest(uint8_t seed)
{
    ztrace::decode::Digest d;
    d.fill(seed);
    return d;
}

// Catalogue slot 0 holds the catalogue below; slot 1 one that is nowhere.
inline ztrace::decode::Catalogue catalogue()
{
    ztrace::decode::Catalogue c;
    c.number = 1;
    c.digest = digest(0x11);
    c.source = "fuzz";
    auto sigs = std::make_shared<std::vector<ztrace::decode::Signature>>();
    for (const auto &codes : kSignatures) {
        ztrace::decode::Signature s;
        s.codes = codes;
        s.valid = true;
        for (size_t i = 0; i < codes.size(); ++i)
            if (!(codes[i] == 4 || codes[i] == 5 || (codes[i] == 1 && i > 0 && codes[i - 1] == 4)))
                s.valid = false;
        sigs->push_back(s);
    }
    c.signatures = sigs;
    for (const Message &m : kMessages)
        c.messages[m.id] = {m.signature, m.text, nullptr, {}};
    return c;
}

// The tables part of a trace header for fuzz inputs (header fields zero).
inline std::vector<uint8_t> tables()
{
    std::vector<uint8_t> t(ZTR_HEADER_SIZE, 0);
    std::memcpy(&t[ztr_module_off(ZTR_VERSION, 0)], "netd", 4);
    std::memcpy(&t[ztr_module_off(ZTR_VERSION, 1)], "m\x1b\xff", 3);
    std::memcpy(&t[ztr_object_off(ZTR_VERSION, 0) + offsetof(ztr_object_slot, path)], "/nonexistent.so", 15);
    for (uint8_t slot = 0; slot < 2; ++slot) {
        ztr_catalogue_slot s{};
        s.addr = 0x1000u + slot;
        auto d = digest(slot ? 0x22 : 0x11);
        std::memcpy(s.digest, d.data(), 16);
        s.object = 1;
        s.ready = 1;
        std::memcpy(&t[ztr_catalogue_off(ZTR_VERSION, slot)], &s, sizeof s);
    }
    return t;
}

} // namespace fuzzcat

#endif
