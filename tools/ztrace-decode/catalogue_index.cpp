/*
 * Collects message catalogues from ELF sections, or from the copies of them in a trace, and
 * indexes them by digest. ELF files, ELF images and trace copies are all reduced to a set of named
 * sections, which load_sections checks, decompresses and splits into messages. Finished catalogues
 * go to CatalogueIndex::add, which resolves signatures, compiles formats and builds the lookup
 * table, so it has to run before Catalogue::find is of full use. Problems are appended to the
 * caller's warnings. The texts of one object share a single compressed stream, so most defects
 * drop that object's catalogues together.
 */
#include "catalogue_index.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>

#include "ztr_file.h"
#include <unistd.h>

namespace ztrace::decode {
namespace {

constexpr std::string_view kLuidsPrefix = ".ztrace_luids_";
constexpr size_t kLuidsHead = 20; // u16 version, u16 number, digest
// A section of 32 bytes thus holds (32 - 20) / 6 = 2 messages.
constexpr size_t kLuidsEntry = 6; // u16 identifier, u16 signature, u16 text length

// Reads little-endian whatever the host: bytes 34 12 give 0x1234. There is no bounds check, so the
// caller must know that off + 1 lies inside the span.
uint16_t rd16(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint16_t>(s[off] | s[off + 1] << 8);
}

// Takes exactly 32 lowercase hex digits; "a3" becomes 10 << 4 | 3 = 163. A bad digit found midway
// leaves *out partly written, so the caller must drop it on false.
bool parse_hex_digest(std::string_view hex, Digest *out)
{
    if (hex.size() != 32)
        return false;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The name is a copy, but the data is a view into the ELF image or the trace area, which has to
// outlive it.
struct Luids {
    std::string name;
    std::span<const uint8_t> data;
};

// The catalogue sections of one object, from its ELF file or a trace's copy.
struct Sections {
    std::vector<Luids> luids;
    std::span<const uint8_t> formats, decoder;
    // Presence is kept apart from the spans because a section can be there and still be empty; the
    // two cases lead to different warnings.
    bool have_formats = false, have_decoder = false;

    // Catalogue sections accumulate, while for the texts and the decoder the first section of that
    // name wins and later ones are ignored.
    void add(std::string_view name, std::span<const uint8_t> data)
    {
        if (name.starts_with(kLuidsPrefix)) {
            luids.push_back({std::string(name), data});
        } else if (name == ".ztrace_format_strings" && !have_formats) {
            formats = data;
            have_formats = true;
        } else if (name == ".ztrace_decoder" && !have_decoder) {
            decoder = data;
            have_decoder = true;
        }
    }
};

// The bytes of a section as stored in the file; empty for NOBITS or when
// libelf finds the section outside the file.
std::span<const uint8_t> section_bytes(Elf_Scn *scn, const GElf_Shdr &shdr)
{
    if (shdr.sh_type == SHT_NOBITS)
        return {};
    // Raw data is asked for so that libelf does no conversion and the bytes reach rd16 as they are
    // stored.
    Elf_Data *d = elf_rawdata(scn, nullptr);
    if (!d || !d->d_buf)
        return {};
    return {static_cast<const uint8_t *>(d->d_buf), d->d_size};
}

// Splits the decoder section into signatures, whose position in the table is the number that
// messages refer to. After the version byte, each entry starts with a length that counts itself.
// The bytes 1, 3 4 1, 1, 2 5 give signature 0 = {4, 1}, signature 1 = {} and signature 2 = {5}.
// The codes are copied, so the table does not depend on the section's memory.
std::shared_ptr<const std::vector<Signature>> parse_decoder(std::span<const uint8_t> d, const std::string &name,
                                                            std::vector<std::string> *warnings)
{
    if (d.empty() || d[0] != 1) {
        warnings->push_back(name + ": .ztrace_decoder is not of version 1; arguments are shown raw");
        return nullptr;
    }
    auto table = std::make_shared<std::vector<Signature>>();
    for (size_t pos = 1; pos < d.size();) {
        size_t len = d[pos];
        // A zero length would never move pos forward. The comparison is with what remains from pos
        // on, the length byte included.
        if (len == 0 || len > d.size() - pos) {
            warnings->push_back(name + ": .ztrace_decoder entry " + std::to_string(table->size()) +
                                " runs past the section's end; arguments are shown raw");
            return nullptr;
        }
        Signature sig;
        sig.codes.assign(d.begin() + static_cast<ptrdiff_t>(pos + 1), d.begin() + static_cast<ptrdiff_t>(pos + len));
        sig.valid = true;
        // Code 1 is accepted only straight after a 4: {4, 1} is valid, {1} and {4, 1, 1} are not.
        // An invalid signature is still stored, since leaving it out would shift the numbers of
        // those after it.
        for (size_t i = 0; i < sig.codes.size(); ++i) {
            uint8_t c = sig.codes[i];
            if (!(c == 4 || c == 5 || (c == 1 && i > 0 && sig.codes[i - 1] == 4)))
                sig.valid = false;
        }
        table->push_back(std::move(sig));
        pos += len;
    }
    return table;
}

// Decompresses the texts: exactly `expected` bytes, or nothing.
bool decompress(std::span<const uint8_t> in, size_t expected, std::string *out, std::string *why)
{
    // bzlib takes lengths as unsigned int, so a larger size would be cut by the cast below.
    if (in.size() > UINT_MAX) {
        *why = "format stream too large";
        return false;
    }
    // One byte of room more than needed tells a longer stream from an exact one.
    out->assign(expected + 1, '\0');
    unsigned int got = static_cast<unsigned int>(expected + 1);
    int rc = BZ2_bzBuffToBuffDecompress(out->data(), &got,
                                        const_cast<char *>(reinterpret_cast<const char *>(in.data())),
                                        static_cast<unsigned int>(in.size()), 0, 0);
    // With expected = 100 the buffer holds 101 bytes: a stream of 101 ends with BZ_OK and got =
    // 101, one of 150 with BZ_OUTBUFF_FULL. One of 90 passes here and is caught by the last
    // comparison.
    if (rc == BZ_OUTBUFF_FULL || (rc == BZ_OK && got > expected)) {
        *why = "format texts are longer than the catalogues' " + std::to_string(expected) + " bytes";
        return false;
    }
    if (rc != BZ_OK) {
        *why = rc == BZ_DATA_ERROR_MAGIC ? "format stream is not bzip2"
               : rc == BZ_UNEXPECTED_EOF ? "format stream is truncated"
                                         : "format stream is damaged (bzip2 error " + std::to_string(rc) + ")";
        return false;
    }
    if (got != expected) {
        *why = "format texts are " + std::to_string(got) + " bytes, the catalogues' lengths sum to " +
               std::to_string(expected);
        return false;
    }
    // Drops the spare byte, so that on success the size of the texts equals the sum of the
    // lengths, which load_sections relies on when it cuts them.
    out->resize(expected);
    return true;
}

// libelf requires elf_version before its other calls; the static local makes it run once per
// process.
void init_libelf()
{
    static const bool ok = elf_version(EV_CURRENT) != EV_NONE;
    (void)ok;
}

} // namespace

const CatalogueMessage *Catalogue::find(uint16_t index) const
{
    if (index < by_id.size())
        return by_id[index];
    // A filled table reaches up to the highest identifier, so an index beyond it is in no message
    // and the map need not be asked.
    if (!by_id.empty())
        return nullptr;
    auto it = messages.find(index);
    return it == messages.end() ? nullptr : &it->second;
}

// Gives null for a missing table, a number beyond it and an invalid signature alike, so callers
// have one case to handle.
const Signature *Catalogue::signature(uint16_t index) const
{
    if (!signatures || index >= signatures->size() || !(*signatures)[index].valid)
        return nullptr;
    return &(*signatures)[index];
}

void CatalogueIndex::add(Catalogue catalogue)
{
    // The first catalogue with a given digest stays; a later one is discarded, whichever object it
    // came from.
    if (by_digest_.count(catalogue.digest))
        return;
    // The catalogue is moved to its final place on the heap before pointers into it are taken.
    // Those in by_digest_ and by_id therefore stay good when catalogues_ grows, but messages must
    // not be replaced afterwards.
    Catalogue &c = *catalogues_.emplace_back(std::make_unique<Catalogue>(std::move(catalogue)));
    by_digest_[c.digest] = &c;
    std::vector<Value::Kind> kinds;
    // A table of up to 4096 identifiers; beyond, lookups go to the map.
    c.by_id.clear();
    // Identifiers 3 and 10 make a table of 11 slots, with null in the gaps.
    if (!c.messages.empty() && c.messages.rbegin()->first < 4096)
        c.by_id.assign(c.messages.rbegin()->first + 1u, nullptr);
    for (auto &[id, m] : c.messages) {
        // The pointer leads into the signature table that the catalogue shares, which c.signatures
        // keeps alive. Without a usable signature, codes is null and the format is not compiled.
        const Signature *sig = m.codes = c.signature(m.signature);
        if (sig && kinds_of(sig->codes, &kinds))
            m.compiled = CompiledFormat(m.text, kinds);
        if (!c.by_id.empty())
            c.by_id[id] = &m;
    }
}

const Catalogue *CatalogueIndex::find(const Digest &digest) const
{
    // Remembers the last hit, so a run of lookups for one digest skips the map. A miss leaves it
    // unchanged, and the pointer stays good because add never removes a catalogue.
    if (last_ && last_->digest == digest)
        return last_;
    auto it = by_digest_.find(digest);
    if (it == by_digest_.end())
        return nullptr;
    last_ = it->second;
    return last_;
}

static bool load_sections(const Sections &s, const std::string &name, const std::string &source,
                          CatalogueIndex *index, std::vector<std::string> *warnings);

// The catalogues of an open ELF handle.
static bool load_elf(Elf *elf, const std::string &name, CatalogueIndex *index, std::vector<std::string> *warnings)
{
    if (elf_kind(elf) != ELF_K_ELF) {
        warnings->push_back(name + ": not an ELF file");
        return false;
    }
    size_t shstrndx;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
        warnings->push_back(name + ": damaged ELF file (" + elf_errmsg(-1) + ")");
        return false;
    }
    Sections sections;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr))
            continue;
        const char *n = elf_strptr(elf, shstrndx, shdr.sh_name);
        if (!n)
            continue;
        // The spans point into memory of the ELF handle, so load_sections must finish before the
        // caller's elf_end.
        sections.add(n, section_bytes(scn, shdr));
    }
    return load_sections(sections, name, name, index, warnings);
}

// The catalogues of one object's sections; `name` is where they were read,
// `source` the object's file.
static bool load_sections(const Sections &s, const std::string &name, const std::string &source,
                          CatalogueIndex *index, std::vector<std::string> *warnings)
{
    const std::vector<Luids> &luids = s.luids;
    std::span<const uint8_t> formats = s.formats, decoder = s.decoder;
    bool have_formats = s.have_formats, have_decoder = s.have_decoder;
    if (luids.empty())
        return true; // an ELF file without catalogues

    // Ties a catalogue to its section for the second pass over the entries; the pointer leads into
    // s.luids, which outlives this list.
    struct Found {
        Catalogue catalogue;
        const Luids *luids;
    };
    std::vector<Found> found;
    for (const Luids &l : luids) {
        Catalogue c;
        std::string where = name + ": " + l.name;
        if (!parse_hex_digest(std::string_view(l.name).substr(kLuidsPrefix.size()), &c.digest)) {
            warnings->push_back(where + ": the name is not a digest; skipped");
            continue;
        }
        // Texts of every catalogue of the file share one stream: a catalogue that
        // cannot be read leaves the texts of the others unplaceable.
        if (l.data.size() < kLuidsHead || (l.data.size() - kLuidsHead) % kLuidsEntry != 0) {
            warnings->push_back(where + ": " + std::to_string(l.data.size()) +
                                " bytes do not hold a catalogue; the file's catalogues are skipped");
            return true;
        }
        if (rd16(l.data, 0) != 1) {
            warnings->push_back(where + ": catalogue version " + std::to_string(rd16(l.data, 0)) +
                                " unknown; the file's catalogues are skipped");
            return true;
        }
        if (std::memcmp(l.data.data() + 4, c.digest.data(), 16) != 0) {
            warnings->push_back(where + ": the digest inside differs from the name; the file's catalogues are skipped");
            return true;
        }
        c.number = rd16(l.data, 2);
        c.source = source;
        found.push_back({std::move(c), &l});
    }
    if (found.empty())
        return true;
    if (!have_formats) {
        warnings->push_back(name + ": catalogues without .ztrace_format_strings; skipped");
        return true;
    }
    // The stream holds the texts in catalogue-number order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found &a, const Found &b) { return a.catalogue.number < b.catalogue.number; });
    uint64_t total = 0;
    for (const Found &f : found)
        for (size_t off = kLuidsHead; off < f.luids->data.size(); off += kLuidsEntry)
            total += rd16(f.luids->data, off + 4);
    // The lengths come from the file and set the size of the buffer, so the limit is tested before
    // anything is allocated.
    if (total > kMaxFormatBytes) {
        warnings->push_back(name + ": catalogue texts of " + std::to_string(total) + " bytes; skipped");
        return true;
    }
    std::string texts, why;
    if (!decompress(formats, static_cast<size_t>(total), &texts, &why)) {
        warnings->push_back(name + ": " + why + "; the file's catalogues are skipped");
        return true;
    }
    // Parsed once and shared by the object's catalogues. A null result does not stop the loading:
    // the texts are kept and the signatures are absent.
    auto signatures = have_decoder ? parse_decoder(decoder, name, warnings) : nullptr;
    if (!have_decoder)
        warnings->push_back(name + ": no .ztrace_decoder; arguments are shown raw");
    // Runs on through the catalogues without a reset, since their texts follow one another. The
    // lengths add up to exactly texts.size(), so a text with a non-zero length starts and ends
    // inside it.
    size_t pos = 0;
    for (Found &f : found) {
        Catalogue &c = f.catalogue;
        const Luids &l = *f.luids;
        c.signatures = signatures;
        for (size_t off = kLuidsHead; off < l.data.size(); off += kLuidsEntry) {
            uint16_t id = rd16(l.data, off), sig = rd16(l.data, off + 2), len = rd16(l.data, off + 4);
            // Each text is led by a space that its length counts: anything else
            // means the lengths and the stream do not line up.
            if (len == 0 || texts[pos] != ' ') {
                warnings->push_back(name + ": format texts do not line up with catalogue " +
                                    std::to_string(c.number) + "; the file's catalogues are skipped");
                return true;
            }
            // A length of 6 over " hello" stores "hello" and moves pos by 6. If an identifier
            // comes twice the first text stays, yet pos still moves past the second.
            c.messages.emplace(id, CatalogueMessage{sig, texts.substr(pos + 1, len - 1u), nullptr, {}});
            pos += len;
        }
    }
    // Done only after every text has lined up, so a mismatch in a later catalogue leaves none of
    // this object's in the index.
    for (Found &f : found)
        index->add(std::move(f.catalogue));
    return true;
}

// Walks the entries of the area by their size. An entry that is not marked ready, or whose
// sections do not fit, is stepped over; a bad size ends the walk, as the next entry can no longer
// be found.
void CatalogueIndex::add_copies(std::span<const uint8_t> area, const TraceFile &trace,
                                std::vector<std::string> *warnings)
{
    auto rd32 = [&](size_t off) {
        // The top byte is widened to unsigned before the shift, because 24 places could reach the
        // sign bit of an int.
        return static_cast<uint32_t>(area[off] | area[off + 1] << 8 | area[off + 2] << 16 |
                                     static_cast<uint32_t>(area[off + 3]) << 24);
    };
    for (size_t at = 0; at + sizeof(ztr_copy_entry) <= area.size();) {
        uint32_t size = rd32(at + offsetof(ztr_copy_entry, size));
        // A page without an entry: one whose blocks could not be had.
        if (size == 0) {
            at += ZTR_COPY_ALIGN;
            continue;
        }
        std::string where = trace.name + ": catalogue copy at " + std::to_string(at);
        if (size % ZTR_COPY_ALIGN != 0 || size > area.size() - at) {
            warnings->push_back(where + ": bad size " + std::to_string(size) + "; the copies after it are skipped");
            return;
        }
        uint32_t object = rd32(at + offsetof(ztr_copy_entry, object));
        uint32_t count = rd32(at + offsetof(ztr_copy_entry, sections));
        if (rd32(at + offsetof(ztr_copy_entry, ready)) == 1) {
            std::string source;
            // Object numbers count from 1. With 0, a number beyond the list or an empty name,
            // source stays empty and warnings give the position instead.
            if (object > 0 && object <= trace.objects.size() && !trace.objects[object - 1].empty()) {
                source = trace.objects[object - 1];
                where = trace.name + ": copy of " + source;
            }
            Sections sections;
            size_t pos = at + sizeof(ztr_copy_entry), end = at + size;
            bool whole = true;
            for (uint32_t i = 0; i < count && whole; ++i) {
                whole = end - pos >= sizeof(ztr_copy_section);
                if (!whole)
                    break;
                uint32_t bytes = rd32(pos + offsetof(ztr_copy_section, size));
                size_t name_len = rd16(area, pos + offsetof(ztr_copy_section, name_len));
                pos += sizeof(ztr_copy_section);
                // The name is tested first, so that the subtraction in the second test cannot wrap
                // below zero.
                whole = name_len <= end - pos && bytes <= end - pos - name_len;
                if (!whole)
                    break;
                sections.add(std::string_view(reinterpret_cast<const char *>(area.data() + pos), name_len),
                             area.subspan(pos + name_len, bytes));
                pos += name_len + bytes;
                // Sections start at multiples of 8 in the area: a pos of 21 becomes 24. Capping at
                // end keeps end - pos from wrapping in the next round.
                pos = std::min(end, (pos + 7) & ~size_t{7});
            }
            if (whole)
                load_sections(sections, where, source, this, warnings);
            else
                warnings->push_back(where + ": a section runs past the entry's end; its catalogues are skipped");
        }
        at += size;
    }
}

bool CatalogueIndex::add_elf_image(std::span<const uint8_t> image, const std::string &name,
                                   std::vector<std::string> *warnings)
{
    init_libelf();
    // libelf wants a writable buffer; it gets a copy.
    std::vector<char> copy(image.begin(), image.end());
    Elf *elf = elf_memory(copy.data(), copy.size());
    if (!elf) {
        warnings->push_back(name + ": not an ELF file (" + elf_errmsg(-1) + ")");
        return false;
    }
    // The buffer may go once this returns: the messages, codes and names that were loaded are
    // copies.
    bool ok = load_elf(elf, name, this, warnings);
    elf_end(elf);
    return ok;
}

bool CatalogueIndex::add_elf_file(const std::string &path, std::vector<std::string> *warnings)
{
    init_libelf();
    // Paths come from trace files too: a FIFO or a device is never opened
    // (opening one may block or act), and O_NONBLOCK keeps one swapped in
    // after the check from blocking the open.
    struct stat st;
    // A failing stat is passed over here, so that the open below reports the reason.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        warnings->push_back(path + ": not a regular file");
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        warnings->push_back(path + ": " + std::strerror(errno));
        return false;
    }
    // Looks at the opened file itself, as the path may by now lead to another one than stat saw.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        warnings->push_back(path + ": not a regular file");
        close(fd);
        return false;
    }
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (!elf) {
        warnings->push_back(path + ": not an ELF file (" + elf_errmsg(-1) + ")");
        close(fd);
        return false;
    }
    bool ok = load_elf(elf, path, this, warnings);
    // The handle reads through the descriptor or its mapping, so it is ended before the descriptor
    // is closed; elf_end does not close it.
    elf_end(elf);
    close(fd);
    return ok;
}

} // namespace ztrace::decode
