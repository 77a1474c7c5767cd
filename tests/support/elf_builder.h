// Small ELF files made in memory, with a stamp section of given bytes, and the
// damaged variants that a reader of build stamps must survive.
#ifndef ZORVO_TESTS_SUPPORT_ELF_BUILDER_H
#define ZORVO_TESTS_SUPPORT_ELF_BUILDER_H

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

namespace ztest {

// Stamp records: (u32 length, u32 type, data padded to 4), little-endian.
inline std::string stamp_record(uint32_t type, const std::string &data)
{
    std::string r(8, '\0');
    uint32_t len = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<char>(len >> (8 * i));
        r[4 + i] = static_cast<char>(type >> (8 * i));
    }
    r += data;
    r.append((4 - data.size() % 4) % 4, '\0');
    return r;
}

// A NUL-terminated text as a record's data.
inline std::string stamp_text(uint32_t type, const std::string &text)
{
    return stamp_record(type, text + std::string(1, '\0'));
}

struct ElfSpec {
    bool elf64 = true;
    bool big_endian = false;  // only the identification byte says so
    std::string section_name = ".zorvo.buildinfo";
    std::string section;      // the section's bytes
    uint32_t section_type = SHT_PROGBITS;
    uint64_t offset_shift = 0; // added to the section's offset in its header
    uint64_t size_shift = 0;   // added to the section's size in its header
    uint64_t shoff_shift = 0;  // added to the header table's offset
};

// Layout: ELF header, .shstrtab, the section, the section header table
// (null, .shstrtab, the section).
template <class Ehdr, class Shdr> std::string build_elf_as(const ElfSpec &s)
{
    std::string names = std::string(1, '\0') + ".shstrtab" + std::string(1, '\0') + s.section_name +
                        std::string(1, '\0');
    size_t names_at = sizeof(Ehdr);
    size_t section_at = names_at + names.size();
    size_t shdrs_at = (section_at + s.section.size() + 7) & ~size_t(7);
    std::string f(shdrs_at + 3 * sizeof(Shdr), '\0');

    Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
    eh.e_ident[EI_DATA] = s.big_endian ? ELFDATA2MSB : ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? EM_X86_64 : EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Ehdr);
    eh.e_shoff = static_cast<decltype(eh.e_shoff)>(shdrs_at + s.shoff_shift);
    eh.e_shentsize = sizeof(Shdr);
    eh.e_shnum = 3;
    eh.e_shstrndx = 1;
    memcpy(&f[0], &eh, sizeof eh);
    memcpy(&f[names_at], names.data(), names.size());
    memcpy(&f[section_at], s.section.data(), s.section.size());

    Shdr sh[3]{};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = static_cast<decltype(sh[1].sh_offset)>(names_at);
    sh[1].sh_size = static_cast<decltype(sh[1].sh_size)>(names.size());
    sh[1].sh_addralign = 1;
    sh[2].sh_name = 1 + 10;
    sh[2].sh_type = s.section_type;
    sh[2].sh_offset = static_cast<decltype(sh[2].sh_offset)>(section_at + s.offset_shift);
    sh[2].sh_size = static_cast<decltype(sh[2].sh_size)>(s.section.size() + s.size_shift);
    sh[2].sh_addralign = 1;
    memcpy(&f[shdrs_at], sh, sizeof sh);
    return f;
}

inline std::string build_elf(const ElfSpec &s)
{
    return s.elf64 ? build_elf_as<Elf64_Ehdr, Elf64_Shdr>(s) : build_elf_as<Elf32_Ehdr, Elf32_Shdr>(s);
}

} // namespace ztest

#endif
