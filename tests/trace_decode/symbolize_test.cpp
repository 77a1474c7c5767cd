// The symboliser on a trace's object map: which object an address falls in,
// and which file may stand for it.
#include <gtest/gtest.h>

#include "fixture_elf.h"
#include "symbolize.h"

#include <cstring>

using namespace ztrace::decode;
using namespace dectest;

namespace {

// What the fixture's file says of itself: its function, the span of its
// loaded segments and its build id, as the recorder takes them from memory.
struct FixtureFacts {
    uint64_t function = 0, first = 0, end = 0;
    std::vector<uint8_t> build_id;
};

FixtureFacts fixture_facts()
{
    FixtureFacts f;
    elf_version(EV_CURRENT);
    int fd = open(kFixture.c_str(), O_RDONLY);
    Elf *elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    size_t phnum = 0;
    bool first = true;
    for (size_t i = 0; elf && elf_getphdrnum(elf, &phnum) == 0 && i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD)
            continue;
        if (first)
            f.first = ph.p_vaddr & ~(ph.p_align - 1);
        first = false;
        f.end = std::max(f.end, ph.p_vaddr + ph.p_memsz);
    }
    for (Elf_Scn *s = elf ? elf_nextscn(elf, nullptr) : nullptr; s; s = elf_nextscn(elf, s)) {
        GElf_Shdr h;
        Elf_Data *d = gelf_getshdr(s, &h) ? elf_getdata(s, nullptr) : nullptr;
        if (!d)
            continue;
        if (h.sh_type == SHT_SYMTAB || h.sh_type == SHT_DYNSYM) {
            for (size_t i = 0; i < h.sh_size / h.sh_entsize; ++i) {
                GElf_Sym sym;
                const char *name = gelf_getsym(d, static_cast<int>(i), &sym) ? elf_strptr(elf, h.sh_link, sym.st_name)
                                                                             : nullptr;
                if (name && std::strcmp(name, "trace_decode_fixture") == 0)
                    f.function = sym.st_value;
            }
        } else if (h.sh_type == SHT_NOTE) {
            GElf_Nhdr n;
            size_t name_at = 0, desc_at = 0;
            for (size_t at = 0; (at = gelf_getnote(d, at, &n, &name_at, &desc_at)) > 0;)
                if (n.n_type == NT_GNU_BUILD_ID) {
                    const auto *b = static_cast<const uint8_t *>(d->d_buf) + desc_at;
                    f.build_id.assign(b, b + n.n_descsz);
                }
        }
    }
    if (elf)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    return f;
}

// Where the process had the fixture loaded, and the map's entry for it.
constexpr uint64_t kBias = 0x7f1234560000ull;

LoadedObject loaded(const FixtureFacts &f, const std::string &path, std::vector<uint8_t> build_id)
{
    return LoadedObject{path, std::move(build_id), kBias, kBias + f.first, kBias + f.end};
}

TEST(SymbolizeObjectMap, AnAddressIsNamedOnlyByTheObjectThatHeldItLast)
{
    FixtureFacts f = fixture_facts();
    ASSERT_NE(f.function, 0u);
    ASSERT_FALSE(f.build_id.empty());
    std::vector<uint8_t> other_build = f.build_id;
    other_build[0] ^= 0xff;
    struct Case {
        const char *what;
        std::vector<LoadedObject> map;
        bool named;
    } cases[] = {
        {"the file that ran", {loaded(f, kFixture, f.build_id)}, true},
        {"no build id recorded", {loaded(f, kFixture, {})}, true},
        {"a file of another build at the path", {loaded(f, kFixture, other_build)}, false},
        {"an object unloaded before it, at its place", {loaded(f, "/nonexistent/old.so", {}), loaded(f, kFixture, f.build_id)},
         true},
        {"unloaded, and another object at its place since",
         {loaded(f, kFixture, f.build_id), loaded(f, "/nonexistent/new.so", {})}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TraceFile trace;
        trace.loaded = c.map;
        CatalogueIndex index;
        DebugSearch search;
        Symbolizer symbols(trace, index, search);
        EXPECT_TRUE(symbols.usable());
        // A return address just past the function's first byte (it is a
        // few bytes long): the call's byte is the first.
        FrameInfo frame = symbols.lookup(kBias + f.function + 1);
        EXPECT_EQ(frame.function, c.named ? "trace_decode_fixture" : "") << frame_text(frame);
    }
}

} // namespace
