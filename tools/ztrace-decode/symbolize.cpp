/*
 * Turns return addresses from a trace into function, file and line through libdwfl. The
 * Symbolizer's constructor walks the trace's ready catalogue slots, finds each one's ELF file
 * through the index, and reports that object to one Dwfl session at the bias digest_in_file makes
 * computable. The session must be complete before lookup can search it, so all reporting happens
 * in the constructor. lookup copies what it finds into a FrameInfo, and frame_text leaves out the
 * parts that stayed empty.
 */
#include "symbolize.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>


namespace ztrace::decode {
namespace {

// A name that does not demangle, such as a plain C "main", comes back unchanged. The demangler's
// buffer is malloc'ed, so it is copied and then freed.
std::string demangle(const char *name)
{
    int status = 0;
    char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    std::string s(d);
    std::free(d);
    return s;
}

// The line of `pc` through the ranges of each compilation unit: objects
// without .debug_aranges (clang's default) are not found by address otherwise.
const char *line_of_cu_ranges(Dwfl_Module *mod, Dwarf_Addr pc, int *lineno)
{
    Dwarf_Addr bias = 0;
    for (Dwarf_Die *cu = nullptr; (cu = dwfl_module_nextcu(mod, cu, &bias));) {
        // The unit's ranges are in the file's own addresses, so the module's bias comes off first.
        // libdw keeps state in `base` between dwarf_ranges calls, so it must outlive the inner
        // loop.
        Dwarf_Addr base, start, end, at = pc - bias;
        for (ptrdiff_t off = 0; (off = dwarf_ranges(cu, off, &base, &start, &end)) > 0;) {
            if (at < start || at >= end)
                continue;
            Dwarf_Line *line = dwarf_getsrc_die(cu, at);
            const char *src = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
            if (src && dwarf_lineno(line, lineno) == 0)
                return src;
            // A unit that covers the address but yields no line ends the search.
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace

// A catalogue's .ztrace_luids_ section starts with two u16 fields, then the digest.
std::optional<Placement> digest_in_file(const std::string &path, const Digest &digest)
{
    // libelf needs this version handshake before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<Placement> found;
    if (Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
        GElf_Ehdr eh;
        size_t shstrndx;
        std::string want = ".ztrace_luids_" + digest_hex(digest);
        if (gelf_getehdr(elf, &eh) && elf_getshdrstrndx(elf, &shstrndx) == 0) {
            for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn && !found; scn = elf_nextscn(elf, scn)) {
                GElf_Shdr sh;
                const char *n = gelf_getshdr(scn, &sh) ? elf_strptr(elf, shstrndx, sh.sh_name) : nullptr;
                // Only an allocated section has an address in the process; +4 steps over the two
                // u16 fields.
                if (n && want == n && (sh.sh_flags & SHF_ALLOC))
                    found = Placement{eh.e_type == ET_EXEC, sh.sh_addr + 4};
            }
        }
        elf_end(elf);
    }
    close(fd);
    return found;
}

Symbolizer::Symbolizer(const TraceFile &trace, const CatalogueIndex &index, const DebugSearch &search)
    : search_(search)
{
    dwfl_ = dwfl_begin(search.callbacks());
    if (!dwfl_)
        return;
    dwfl_report_begin(dwfl_);
    std::set<std::string> placed;
    for (size_t i = 0; i < trace.catalogues.size(); ++i) {
        const CatalogueSlot &slot = trace.catalogues[i];
        if (!slot.ready)
            continue;
        const Catalogue *cat = index.find(slot.digest);
        // One object may hold several catalogues; it is placed once. A failed placement is not
        // remembered, so a later slot may try again.
        if (!cat || placed.count(cat->source))
            continue;
        uint64_t at = slot.addr;
        std::optional<Placement> p = digest_in_file(cat->source, slot.digest);
        // A digest below its address in the file would make the unsigned subtraction wrap.
        // Otherwise, a slot at 0x7f0000003004 and a file digest at 0x3004 give bias
        // 0x7f0000000000.
        if (!p || (!p->exec && at < p->digest))
            continue;
        if (place(cat->source, {}, p->exec ? 0 : at - p->digest))
            placed.insert(cat->source);
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
}

bool Symbolizer::place(const std::string &path, std::span<const unsigned char> id, uint64_t bias)
{
    std::optional<std::string> file = search_.find_object(path, id);
    if (!file)
        return false;
    Dwfl_Module *mod = dwfl_report_elf(dwfl_, path.c_str(), file->c_str(), -1, bias, false);
    if (!mod)
        return false;
    search_.attach(mod);
    ++objects_;
    return true;
}

Symbolizer::~Symbolizer()
{
    if (dwfl_)
        dwfl_end(dwfl_);
}

FrameInfo Symbolizer::lookup(uint64_t return_address) const
{
    FrameInfo f;
    f.address = return_address;
    // Zero must stop here, since subtracting one would wrap to the highest address.
    if (!dwfl_ || return_address == 0)
        return f;
    // A return address follows its call; the call's own line is a byte before.
    Dwarf_Addr pc = return_address - 1;
    Dwfl_Module *mod = dwfl_addrmodule(dwfl_, pc);
    if (!mod)
        return f;
    GElf_Off offset = 0;
    GElf_Sym sym;
    if (const char *name = dwfl_module_addrinfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr)) {
        f.function = demangle(name);
        // The offset was measured from pc, so one is added back: for return address 0x401136 and
        // main at 0x401120, 0x15 becomes 0x16.
        f.offset = offset + 1;
    }
    const char *src = nullptr;
    int lineno = 0;
    if (Dwfl_Line *line = dwfl_module_getsrc(mod, pc))
        src = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (!src)
        src = line_of_cu_ranges(mod, pc, &lineno);
    if (src) {
        const char *base = std::strrchr(src, '/');
        f.file = base ? base + 1 : src;
        f.line = lineno;
    }
    return f;
}

std::string frame_text(const FrameInfo &f)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(f.address));
    std::string s = buf;
    if (!f.function.empty()) {
        // The buffer holds only numbers; names of any length go straight into the string.
        std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(f.offset));
        s += ' ' + f.function + buf;
    }
    if (!f.file.empty())
        s += " (" + f.file + ':' + std::to_string(f.line) + ')';
    return s;
}

} // namespace ztrace::decode
