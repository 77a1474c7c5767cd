// Objects and their debug information found by GNU build id, for backtraces
// recorded by a build that is not the one at hand: in directories given to
// the decoder, and through debuginfod servers when DEBUGINFOD_URLS names them.
//
// A directory that holds ".build-id" is a debug-symbol store, laid out as
// /usr/lib/debug is (.build-id/xx/rest.debug, and .build-id/xx/rest for the
// object itself); libdwfl looks there. Any other directory is a build tree:
// every ELF file below it counts, matched by the build id it carries whatever
// its name, read once, when a lookup first needs them.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_DEBUG_SEARCH_H
#define ZORVO_TOOLS_ZTRACE_DECODE_DEBUG_SEARCH_H

#include <elfutils/libdwfl.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ztrace::decode {

using BuildId = std::vector<unsigned char>;

// The GNU build id of the ELF file at `path`; empty when it has none.
BuildId build_id_of(const std::string &path);

class DebugSearch {
  public:
    DebugSearch();
    ~DebugSearch();
    DebugSearch(const DebugSearch &) = delete;
    DebugSearch &operator=(const DebugSearch &) = delete;

    // A store or a build tree to search (--debug-dir), after those given before.
    void add_dir(const std::string &dir);

    // libdwfl callbacks that find debug information here as well as where
    // libdwfl looks by itself (a .gnu_debuglink file beside the object,
    // /usr/lib/debug, debuginfod). A module reported through them is attach()ed.
    const Dwfl_Callbacks *callbacks() const { return &callbacks_; }
    void attach(Dwfl_Module *module) const;

    // The ELF file of the object that ran from `path` with build id `id`: the
    // file at `path` when it carries that id, else one found by the id (in the
    // build trees, the stores, then from debuginfod); with no id recorded, the
    // file at `path`. A debug file stands in for an object found only as one:
    // it holds the object's program headers and symbols.
    std::optional<std::string> find_object(const std::string &path, std::span<const unsigned char> id) const;

  private:
    struct TreeFile {
        std::string path;
        bool code = false;   // its instructions, not only debug information
        bool dwarf = false;  // .debug_info
        bool symtab = false; // .symtab
    };
    static int find_debuginfo(Dwfl_Module *module, void **userdata, const char *name, Dwarf_Addr base,
                              const char *file, const char *debuglink, GElf_Word crc, char **debug_file);
    const std::vector<TreeFile> *in_trees(std::span<const unsigned char> id) const;
    std::optional<std::string> by_libdwfl(const std::string &path, std::span<const unsigned char> id) const;

    std::vector<std::string> dirs_;
    std::string path_;                // debuginfo_path: libdwfl's defaults, then the stores
    char *path_ptr_ = nullptr;
    Dwfl_Callbacks callbacks_{};
    mutable std::optional<std::map<BuildId, std::vector<TreeFile>>> trees_;
    mutable Dwfl *by_id_ = nullptr;   // modules known by build id alone
};

} // namespace ztrace::decode

#endif
