/*
 * Finds the ELF file and the separate debug file of a libdwfl module, chiefly by build id. The
 * constructor puts find_elf and find_debuginfo into the callbacks; these have no object of their
 * own, so attach leaves a pointer to the search in the module's userdata, where they pick it up.
 * Both consult an index of the added directories that is built at the first lookup and dropped
 * when a directory is added. What the index lacks is left to libdwfl's own search, which may ask
 * debuginfod.
 */
#include "debug_search.h"

#include <cstdlib>
#include <cstring>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <filesystem>
#include <gelf.h>
#include <unistd.h>

#include "trace_reader.h"

namespace fs = std::filesystem;

namespace ztrace::decode {
namespace {

// libdwfl's own search path: beside the object, its .debug directory and
// /usr/lib/debug.
constexpr const char kDefaultPath[] = ":.debug:/usr/lib/debug";

// The build id and the sections that matter of an ELF file; none for other files.
struct ElfFacts {
    BuildId id;
    bool code = false, dwarf = false, symtab = false;
};

// Gives nullopt for a file that cannot be opened or is not ELF, but facts with an empty id for an
// ELF file without a build id. Checking the magic first keeps other files, archives included, away
// from libelf.
std::optional<ElfFacts> read_facts(const std::string &path)
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char magic[4];
    std::optional<ElfFacts> facts;
    Elf *elf = nullptr;
    if (pread(fd, magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, ELFMAG, SELFMAG) == 0)
        elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf && elf_kind(elf) == ELF_K_ELF) {
        facts.emplace();
        const void *bits = nullptr;
        ssize_t n = dwelf_elf_gnu_build_id(elf, &bits);
        if (n > 0)
            facts->id.assign(static_cast<const unsigned char *>(bits), static_cast<const unsigned char *>(bits) + n);
        size_t shstrndx;
        if (elf_getshdrstrndx(elf, &shstrndx) == 0) {
            for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
                GElf_Shdr sh;
                if (!gelf_getshdr(scn, &sh))
                    continue;
                const char *name = elf_strptr(elf, shstrndx, sh.sh_name);
                // A separate debug file keeps the header of .text but as SHT_NOBITS, so requiring
                // SHT_PROGBITS tells a real object from its debug file.
                facts->code |= sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR);
                facts->symtab |= sh.sh_type == SHT_SYMTAB;
                facts->dwarf |= sh.sh_type == SHT_PROGBITS && name && std::strcmp(name, ".debug_info") == 0;
            }
        }
    }
    if (elf)
        elf_end(elf);
    close(fd);
    return facts;
}

bool is_store(const std::string &dir)
{
    std::error_code ec;
    return fs::is_directory(fs::path(dir) / ".build-id", ec);
}

bool same_file(const std::string &a, const char *b)
{
    std::error_code ec;
    return b && fs::equivalent(a, b, ec);
}

// The path of an open descriptor: debuginfod hands over its cached file so.
std::string path_of_fd(int fd)
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : p.string();
}

} // namespace

// An empty result covers both an unreadable or non-ELF file and an ELF file without an id.
BuildId build_id_of(const std::string &path)
{
    std::optional<ElfFacts> f = read_facts(path);
    return f ? f->id : BuildId{};
}

DebugSearch::DebugSearch() : path_(kDefaultPath)
{
    // The callbacks hold the address of path_ptr_, not of the text, so a session already begun
    // also sees directories added later.
    path_ptr_ = path_.data();
    callbacks_.find_elf = find_elf;
    callbacks_.find_debuginfo = find_debuginfo;
    callbacks_.section_address = dwfl_offline_section_address;
    callbacks_.debuginfo_path = &path_ptr_;
}

DebugSearch::~DebugSearch()
{
    // The session refers to callbacks_, so it has to end while the members still exist.
    if (by_id_)
        dwfl_end(by_id_);
}

void DebugSearch::add_dir(const std::string &dir)
{
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    std::string d = ec ? dir : abs.lexically_normal().string();
    dirs_.push_back(d);
    // libdwfl takes stores by build id from the absolute entries of its path.
    path_ += ':' + d;
    // Appending may have moved the string's buffer, so the pointer libdwfl follows is taken again.
    // The index is dropped with it, which ends the life of any pointer in_trees returned before.
    path_ptr_ = path_.data();
    trees_.reset();
}

// Must run before libdwfl first looks for the module's files, as the callbacks read the pointer
// then, and this object must outlive those lookups.
void DebugSearch::attach(Dwfl_Module *module) const
{
    void **userdata = nullptr;
    if (dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) && userdata)
        *userdata = const_cast<DebugSearch *>(this);
}

// Returns the files carrying this build id, or null; a list is never empty, because entries are
// made only by adding a file. Stores are not walked, since libdwfl finds their files directly by
// id.
const std::vector<DebugSearch::TreeFile> *DebugSearch::in_trees(std::span<const unsigned char> id) const
{
    if (!trees_) {
        trees_.emplace();
        for (const std::string &dir : dirs_) {
            if (is_store(dir))
                continue;
            std::error_code ec;
            fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
            // An error in the walk ends this directory but keeps what was found. Errors about a
            // single file go to fec, so they only skip that file.
            for (; !ec && it != end; it.increment(ec)) {
                std::error_code fec;
                // The smallest ELF header is 52 bytes.
                if (!it->is_regular_file(fec) || it->file_size(fec) < 52)
                    continue;
                std::string p = it->path().string();
                std::optional<ElfFacts> f = read_facts(p);
                if (f && !f->id.empty())
                    (*trees_)[f->id].push_back({p, f->code, f->dwarf, f->symtab});
            }
        }
    }
    auto found = trees_->find(BuildId(id.begin(), id.end()));
    return found == trees_->end() ? nullptr : &found->second;
}

// libdwfl's lookups by build id alone: the stores' .build-id/xx/rest, then
// debuginfod's executables. A session of its own holds the module they need.
std::optional<std::string> DebugSearch::by_libdwfl(const std::string &path, std::span<const unsigned char> id) const
{
    if (!by_id_ && !(by_id_ = dwfl_begin(&callbacks_)))
        return std::nullopt;
    dwfl_report_begin(by_id_);
    // The module is a placeholder with the made-up range 0 to 1; it only carries the build id into
    // the lookup.
    Dwfl_Module *mod = dwfl_report_module(by_id_, path.c_str(), 0, 1);
    std::string found;
    if (mod && dwfl_module_report_build_id(mod, id.data(), id.size(), 0) == 0) {
        void *userdata = nullptr;
        char *name = nullptr;
        Elf *elf = nullptr;
        int fd = dwfl_build_id_find_elf(mod, &userdata, path.c_str(), 0, &name, &elf);
        if (fd >= 0) {
            // The descriptor must still be open here, because path_of_fd reads its link under
            // /proc/self/fd.
            found = name ? std::string(name) : path_of_fd(fd);
            close(fd);
        }
        if (elf)
            elf_end(elf);
        std::free(name);
    }
    dwfl_report_end(by_id_, nullptr, nullptr);
    if (found.empty())
        return std::nullopt;
    return found;
}

// Without an id, a regular file at the path is accepted as it is. With one, the path itself must
// carry the id; then come the trees, libdwfl, and last the stores' .debug files, which usually
// hold no code.
std::optional<std::string> DebugSearch::find_object(const std::string &path, std::span<const unsigned char> id) const
{
    if (id.empty()) {
        std::error_code ec;
        return fs::is_regular_file(path, ec) ? std::optional<std::string>(path) : std::nullopt;
    }
    auto carries = [&](const std::string &p) {
        BuildId b = build_id_of(p);
        return b.size() == id.size() && std::equal(b.begin(), b.end(), id.begin());
    };
    if (carries(path))
        return path;
    if (const std::vector<TreeFile> *files = in_trees(id)) {
        // A build tree may hold both the object and its split debug file under one id, so a file
        // with code wins over whichever was met first.
        for (const TreeFile &f : *files)
            if (f.code)
                return f.path;
        return files->front().path;
    }
    if (std::optional<std::string> p = by_libdwfl(path, id))
        return p;
    std::string h = digest_hex(id);
    for (const std::string &dir : dirs_) {
        // If h is abcdef12, this names .build-id/ab/cdef12.debug under the directory.
        std::string debug = dir + "/.build-id/" + h.substr(0, 2) + "/" + h.substr(2) + ".debug";
        if (is_store(dir) && carries(debug))
            return debug;
    }
    return std::nullopt;
}

int DebugSearch::find_elf(Dwfl_Module *module, void **userdata, const char *name, Dwarf_Addr base,
                          char **file_name, Elf **elfp)
{
    // Null for a module that attach has not marked; libdwfl's standard lookup serves it then.
    const auto *search = static_cast<const DebugSearch *>(*userdata);
    if (!search || !name)
        return dwfl_build_id_find_elf(module, userdata, name, base, file_name, elfp);
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    int len = dwfl_module_build_id(module, &bits, &vaddr);
    // Without a build id only a file at an absolute path can be the object
    // ("[vdso]" and the like name none).
    if (len <= 0 && name[0] != '/')
        return -1;
    std::optional<std::string> file =
        search->find_object(name, len > 0 ? std::span<const unsigned char>(bits, static_cast<size_t>(len))
                                          : std::span<const unsigned char>());
    int fd = file ? open(file->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // On success the descriptor and the name pass to libdwfl, which frees the name with free,
    // hence strdup.
    if (fd < 0)
        return -1;
    *file_name = strdup(file->c_str());
    *elfp = nullptr; // libdwfl reads the file from the descriptor
    return fd;
}

// The build trees first: they are on this machine, and debuginfod, which
// libdwfl asks last, may be across the network.
int DebugSearch::find_debuginfo(Dwfl_Module *module, void **userdata, const char *name, Dwarf_Addr base,
                                const char *file, const char *debuglink, GElf_Word crc, char **debug_file)
{
    const auto *search = static_cast<const DebugSearch *>(*userdata);
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    int len = dwfl_module_build_id(module, &bits, &vaddr);
    const std::vector<TreeFile> *files =
        search && len > 0 ? search->in_trees({bits, static_cast<size_t>(len)}) : nullptr;
    // The first file with DWARF wins, and one with only a symbol table serves if there is none:
    // with symtab, DWARF, DWARF in that order, the second is taken. The module's main file is
    // skipped, even under another path, as it would add nothing new.
    const TreeFile *best = nullptr;
    for (size_t i = 0; files && i < files->size(); ++i) {
        const TreeFile &f = (*files)[i];
        if ((f.dwarf || f.symtab) && !same_file(f.path, file) && (!best || (f.dwarf && !best->dwarf)))
            best = &f;
    }
    if (best) {
        int fd = open(best->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            *debug_file = strdup(best->path.c_str());
            return fd;
        }
    }
    return dwfl_standard_find_debuginfo(module, userdata, name, base, file, debuglink, crc, debug_file);
}

} // namespace ztrace::decode
