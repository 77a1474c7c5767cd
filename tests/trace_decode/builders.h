// Test input for the decoder: trace images and small ELF files built in memory.
#ifndef ZORVO_TESTS_TRACE_DECODE_BUILDERS_H
#define ZORVO_TESTS_TRACE_DECODE_BUILDERS_H

#include <algorithm>
#include <bzlib.h>
#include <cstdint>
#include <cstring>
#include <map>
#include <elf.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trace_reader.h"
#include "ztr_file.h"

namespace dectest {

using Bytes = std::vector<uint8_t>;
using ztrace::decode::Digest;

// The low byte goes first whatever the host's own order is, so put16(b, 0x0102) appends 02 01.
inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes &b, uint32_t v)
{
    // Step i takes bits 8*i to 8*i+7, so 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes &b, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A message payload, laid out as the emitters lay it out.
struct Payload {
    Bytes b;
    // Returning *this lets a test chain values in argument order, as in
    // Payload().text("mtu").u32(1500).
    Payload &u32(uint32_t v)
    {
        put32(b, v);
        return *this;
    }
    Payload &u64(uint64_t v)
    {
        put64(b, v);
        return *this;
    }
    // The length goes first, then the bytes with no terminator and no padding: text("eth0") is 04
    // 00 00 00 and four letters. A value after it starts right behind the last letter, aligned or
    // not.
    Payload &text(std::string_view s)
    {
        put32(b, static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The marker stands where a length would, with no bytes after it, which keeps a null text
    // apart from an empty one (length 0).
    Payload &null_text()
    {
        put32(b, ZTR_TEXT_NULL);
        return *this;
    }
};

// A digest that is easy to tell from others: digest_of(3) runs 0x30, 0x31 and so on. The cast
// keeps the low byte, so seeds that are equal modulo 16 give the same digest, as 0x0e and 0xee do.
inline Digest digest_of(uint8_t seed)
{
    Digest d;
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(seed * 16 + i);
    return d;
}

constexpr uint64_t kBaseReal = 1'766'428'801'000'000'000ull; // 2025-12-22T18:40:01 UTC
// Pairs with kBaseReal as one instant on two clocks: a record stamped kBaseMono + 123 decodes to
// kBaseReal + 123.
constexpr uint64_t kBaseMono = 5'000'000'000ull;
// Beyond the kernel's limit of process ids: a trace of no process that runs,
// which the decoder therefore reads as finished.
constexpr uint32_t kTracePid = 4194305;

struct RecordFields {
    uint16_t catalogue = 0, index = 0, module = 0;
    uint64_t time = kBaseMono;
    // The level sits in the top byte and flags in the low bits: 3u << 24 | 4 prints as L3/4, and
    // this default as L6.
    uint32_t level = 6u << 24;
    uint8_t indent = 0;
    uint32_t kind = ZTR_KIND_MESSAGE;
    bool committed = true;
};

// A trace file as the recorder lays it out; every field can be bent by tests.
class TraceBuilder {
  public:
    // The chunk size is kept twice. The header's copy can be bent by a test, while chunk_size_
    // goes on governing how large chunks are built and when raw() refuses bytes.
    explicit TraceBuilder(uint32_t chunk_size = 1024) : chunk_size_(chunk_size)
    {
        std::memcpy(header.magic, ZTR_MAGIC, 8);
        header.version = ZTR_VERSION;
        header.header_size = ZTR_HEADER_SIZE;
        header.chunk_size = chunk_size;
        header.pid = kTracePid;
        header.clock = ZTR_CLOCK_MONOTONIC;
        header.base_time = kBaseMono;
        header.base_mono_ns = kBaseMono;
        header.base_real_ns = kBaseReal;
        header.max_level = 7;
        // Zeroed space for the header and its tables together. The setters below write straight
        // into the tables, and the header is laid over the start in image().
        tables_.assign(ZTR_HEADER_SIZE, 0);
    }

    ztr_file_header header{};
    // image() fills in the header's checksum unless a test bends it.
    bool keep_checksum = false;

    // A module slot, laid out as the header's version has it when the image is made.
    void module(uint16_t id, const std::string &name) { modules_[id] = name.substr(0, ZTR_MODULE_NAME); }
    // The level word of module identifier `id`.
    void level(uint16_t id, uint32_t word)
    {
        std::memcpy(&tables_[ZTR_OFF_LEVELS + id * 4u], &word, 4);
    }
    // An object slot, laid out as the header's version has it when the image is made.
    void object(size_t slot, const std::string &path, uint64_t start = 0, uint64_t end = 0,
                const Bytes &build_id = {})
    {
        ztr_object_slot o{};
        o.start = start;
        o.end = end;
        o.build_id_len = static_cast<uint32_t>(std::min<size_t>(build_id.size(), ZTR_BUILD_ID_MAX));
        std::copy_n(build_id.begin(), o.build_id_len, o.build_id);
        std::memcpy(o.path, path.data(), std::min<size_t>(path.size(), ZTR_OBJECT_PATH));
        objects_[slot] = o;
    }
    // A catalogue slot, laid out likewise.
    void catalogue(size_t slot, const Digest &d, uint32_t object = 0, bool ready = true)
    {
        ztr_catalogue_slot s{};
        s.addr = 0x7f0000001000ull + slot;
        std::memcpy(s.digest, d.data(), 16);
        s.object = object;
        s.ready = ready ? 1 : 0;
        catalogues_[slot] = s;
    }
    void program(const std::string &path)
    {
        std::memset(header.program, 0, sizeof header.program);
        std::memcpy(header.program, path.data(), std::min(path.size(), sizeof header.program - 1));
    }

    // A new chunk; its time pair defaults to the file's. The header's count of
    // claims follows the highest claim, and the chunk's count of records its
    // records, as the recorder keeps them.
    size_t chunk(uint32_t tid, uint32_t seq, uint64_t base_time = kBaseMono, uint64_t base_mono = kBaseMono,
                 uint32_t lost = 0)
    {
        ztr_chunk_header h{};
        h.owner = tid;
        h.tid = tid;
        h.seq = seq;
        h.lost = lost;
        h.base_time = base_time;
        h.base_mono_ns = base_mono;
        Bytes c(chunk_size_, 0);
        std::memcpy(c.data(), &h, sizeof h);
        chunks_.push_back(c);
        used_.push_back(records_at_);
        header.chunk_count = static_cast<uint32_t>(chunks_.size());
        header.next_chunk_seq = std::max(header.next_chunk_seq, seq);
        return chunks_.size() - 1;
    }

    // Appends a record; returns its offset in the chunk.
    size_t record(size_t c, const RecordFields &r, const Bytes &payload)
    {
        size_t len = (sizeof(ztr_record_header) + payload.size() + 7) & ~size_t{7};
        ztr_record_header h{};
        h.word0 = static_cast<uint32_t>(len) | r.kind << ZTR_REC_KIND_SHIFT | (r.committed ? ZTR_REC_COMMITTED : 0);
        h.catalogue = r.catalogue;
        h.index = r.index;
        h.time = r.time;
        h.module = r.module;
        h.indent = r.indent;
        h.level = r.level;
        Bytes rec(len, 0);
        std::memcpy(rec.data(), &h, sizeof h);
        std::copy(payload.begin(), payload.end(), rec.begin() + sizeof h);
        size_t at = raw(c, rec);
        ++head(c)->records;
        return at;
    }
    size_t message(size_t c, const RecordFields &r, const Payload &p = {}) { return record(c, r, p.b); }
    // A module's level change, as the recorder writes it.
    size_t level_change(size_t c, RecordFields r, uint32_t from, uint32_t to)
    {
        r.kind = ZTR_KIND_LEVEL;
        r.catalogue = ZTR_NO_CATALOGUE;
        r.level = 5u << 24;
        return message(c, r, Payload().u32(from).u32(to));
    }
    size_t backtrace(size_t c, RecordFields r, const std::vector<uint64_t> &frames)
    {
        r.kind = ZTR_KIND_BACKTRACE;
        Bytes p;
        put32(p, static_cast<uint32_t>(frames.size()));
        for (uint64_t f : frames)
            put64(p, f);
        return record(c, r, p);
    }
    // Bytes written into a chunk as they are.
    size_t raw(size_t c, const Bytes &bytes)
    {
        if (used_[c] + bytes.size() > chunk_size_)
            throw std::length_error("record does not fit the test chunk");
        std::copy(bytes.begin(), bytes.end(), chunks_[c].begin() + static_cast<ptrdiff_t>(used_[c]));
        size_t at = used_[c];
        used_[c] += bytes.size();
        return at;
    }
    uint8_t *chunk_bytes(size_t c) { return chunks_[c].data(); }
    void thread_name(size_t c, const std::string &name)
    {
        std::memcpy(chunks_[c].data() + offsetof(ztr_chunk_header, thread_name), name.data(),
                    std::min<size_t>(name.size(), ZTR_THREAD_NAME - 1));
    }
    // A file of the version before names, whose chunk headers are shorter;
    // before the first chunk.
    void without_names()
    {
        header.version = ZTR_VERSION_NO_NAMES;
        records_at_ = ZTR_V3_CHUNK_HEADER;
    }
    // Appends the catalogue copy area (after the chunks).
    void copies(const Bytes &area)
    {
        header.copy_size = static_cast<uint32_t>(area.size());
        header.copy_used = static_cast<uint32_t>(area.size());
        copies_ = area;
    }
    ztr_chunk_header *head(size_t c) { return reinterpret_cast<ztr_chunk_header *>(chunks_[c].data()); }

    Bytes image() const
    {
        Bytes out = tables_;
        for (const auto &[id, name] : modules_)
            std::memcpy(&out[ztr_module_off(header.version, id - 1u)], name.data(), name.size());
        for (const auto &[slot, o] : objects_) {
            if (header.version <= ZTR_VERSION_NO_MAP)
                std::memcpy(&out[ztr_object_off(header.version, slot)], o.path, ZTR_OBJECT_PATH);
            else
                std::memcpy(&out[ztr_object_off(header.version, slot)], &o, sizeof o);
        }
        for (const auto &[slot, c] : catalogues_)
            std::memcpy(&out[ztr_catalogue_off(header.version, slot)], &c, sizeof c);
        std::memcpy(out.data(), &header, sizeof header);
        if (!keep_checksum) {
            uint64_t sum = ztr_header_checksum(out.data());
            std::memcpy(out.data() + offsetof(ztr_file_header, checksum), &sum, sizeof sum);
        }
        for (const Bytes &c : chunks_)
            out.insert(out.end(), c.begin(), c.end());
        out.insert(out.end(), copies_.begin(), copies_.end());
        return out;
    }

  private:
    uint32_t chunk_size_;
    Bytes tables_;
    std::map<size_t, ztr_object_slot> objects_;
    std::map<uint16_t, std::string> modules_;
    std::map<size_t, ztr_catalogue_slot> catalogues_;
    std::vector<Bytes> chunks_;
    std::vector<size_t> used_;
    size_t records_at_ = sizeof(ztr_chunk_header);
    Bytes copies_;
};

// ---- catalogue sections and ELF files ----

struct TestMessage {
    uint16_t id, signature;
    std::string text;
};

struct TestCatalogue {
    uint16_t number;
    Digest digest;
    std::vector<TestMessage> messages;
};

inline std::string hex(const Digest &d)
{
    return ztrace::decode::digest_hex(d);
}

// A 20-byte head (version, number, digest), then 6 bytes per message: id, signature index, text
// length. The first message's length is thus at bytes 24 and 25, the second's at 30 and 31.
inline Bytes luids(const TestCatalogue &c)
{
    Bytes b;
    put16(b, 1);
    put16(b, c.number);
    b.insert(b.end(), c.digest.begin(), c.digest.end());
    for (const TestMessage &m : c.messages) {
        put16(b, m.id);
        put16(b, m.signature);
        // The extra one counts the space that texts_of() puts before each text: "alpha %u" has 8
        // characters and is listed as 9.
        put16(b, static_cast<uint16_t>(m.text.size() + 1));
    }
    return b;
}

inline Bytes bzip2(const std::string &data)
{
    // bzlib asks for the input size plus 1% plus 600 bytes to be sure that the result fits. The
    // call then replaces size with the length it used.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    Bytes out(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size, const_cast<char *>(data.data()),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(size);
    return out;
}

// Texts of catalogues in the order given (the generator's order is by number).
inline std::string texts_of(const std::vector<TestCatalogue> &cats)
{
    std::string s;
    for (const TestCatalogue &c : cats)
        for (const TestMessage &m : c.messages)
            s += " " + m.text;
    return s;
}

// Each length byte counts itself: {{4}, {4, 1}} becomes 01 02 04 03 04 01. A message names its
// signature by position in this list.
inline Bytes decoder(const std::vector<Bytes> &signatures)
{
    Bytes b{1};
    for (const Bytes &s : signatures) {
        b.push_back(static_cast<uint8_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

struct Section {
    std::string name;
    Bytes data;
    uint32_t type = SHT_PROGBITS;
};

// A relocatable ELF64 file with these sections and a section name table.
inline Bytes elf64(const std::vector<Section> &sections)
{
    // Offset 0 of a name table is the empty name, which the null section header uses.
    Bytes shstr{0};
    std::vector<uint32_t> names;
    for (const Section &s : sections) {
        names.push_back(static_cast<uint32_t>(shstr.size()));
        shstr.insert(shstr.end(), s.name.begin(), s.name.end());
        shstr.push_back(0);
    }
    uint32_t shstr_name = static_cast<uint32_t>(shstr.size());
    const char sn[] = ".shstrtab";
    shstr.insert(shstr.end(), sn, sn + sizeof sn);

    Bytes out(sizeof(Elf64_Ehdr), 0);
    // Header 0 is the null section that ELF requires, so sections[i] ends up at index i + 1.
    std::vector<Elf64_Shdr> shdrs(1, Elf64_Shdr{});
    auto add = [&](uint32_t name, uint32_t type, const Bytes &data) {
        Elf64_Shdr h{};
        h.sh_name = name;
        h.sh_type = type;
        // Read before the data is appended, while out.size() is still where this section begins.
        h.sh_offset = out.size();
        h.sh_size = data.size();
        h.sh_addralign = 1;
        // A NOBITS section keeps its size in the header but takes no space in the file.
        if (type != SHT_NOBITS)
            out.insert(out.end(), data.begin(), data.end());
        shdrs.push_back(h);
    };
    for (size_t i = 0; i < sections.size(); ++i)
        add(names[i], sections[i].type, sections[i].data);
    add(shstr_name, SHT_STRTAB, shstr);
    while (out.size() % 8)
        out.push_back(0);

    Elf64_Ehdr e{};
    std::memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = ELFCLASS64;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    e.e_type = ET_REL;
    e.e_machine = EM_X86_64;
    e.e_version = EV_CURRENT;
    // Taken after the padding and before the headers are appended, so it points at the first of
    // them.
    e.e_shoff = out.size();
    e.e_ehsize = sizeof(Elf64_Ehdr);
    e.e_shentsize = sizeof(Elf64_Shdr);
    e.e_shnum = static_cast<uint16_t>(shdrs.size());
    // The name table was added last, hence the last index.
    e.e_shstrndx = static_cast<uint16_t>(shdrs.size() - 1);
    std::memcpy(out.data(), &e, sizeof e);
    for (const Elf64_Shdr &h : shdrs) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&h);
        out.insert(out.end(), p, p + sizeof h);
    }
    return out;
}

// The three kinds of catalogue section for `cats`, texts in number order.
inline std::vector<Section> catalogue_sections(std::vector<TestCatalogue> cats, const std::vector<Bytes> &signatures)
{
    std::vector<Section> s;
    for (const TestCatalogue &c : cats)
        s.push_back({".ztrace_luids_" + hex(c.digest), luids(c)});
    // Sorting comes after the luids sections were listed, so those keep the caller's order while
    // the texts follow the numbers. The parameter is a copy, so the caller's list is untouched.
    std::stable_sort(cats.begin(), cats.end(),
                     [](const TestCatalogue &a, const TestCatalogue &b) { return a.number < b.number; });
    s.push_back({".ztrace_format_strings", bzip2(texts_of(cats))});
    s.push_back({".ztrace_decoder", decoder(signatures)});
    return s;
}

} // namespace dectest

#endif
