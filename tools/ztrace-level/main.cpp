// ztrace-level: lists the modules of a running process's trace with the level
// each records at, and changes the level of one module or of all.
//
// A change is a store into the level words of the process's trace file and
// nothing else: no lock of the writer, no signal, no stop. The process sees it
// at its next emit under the module and records the change in its trace. Who
// may change a process's levels is whoever may write its trace file.
#include "ztr_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "usage: ztrace-level PID|FILE\n"
    "       ztrace-level PID|FILE MODULE|all LEVEL\n";

const char kHelp[] =
    "\n"
    "Lists the modules of a process's trace with the level each records at, or\n"
    "sets the level of one module (all: of every module, and of those the\n"
    "process registers later) while the process runs. The process takes the new\n"
    "level at its next message under the module, and records the change in its\n"
    "trace (ztrace-decode shows it, and --modules the levels of each module).\n"
    "\n"
    "The process is named by its pid, whose trace file is found in its memory\n"
    "map, else as <program>.<pid>.ztr in $ZTRACE_DIR or /tmp/ztrace; or by the\n"
    "trace file itself. Only the file's level words are written: the process is\n"
    "neither signalled nor stopped, and its lock on the file is not taken.\n"
    "The trace file's permissions decide who may change the levels: whoever may\n"
    "write the file (its process's user and root); others may only list them.\n"
    "\n"
    "LEVEL is 0 to 7 or fatal, error, notable, info, detail: the highest level\n"
    "recorded. Each change is printed as MODULE FROM -> TO; a list as\n"
    "ID MODULE LEVEL, with \"(not yet recorded)\" after a level that the\n"
    "process has not taken up yet, and \"-\" for the unregistered module.\n"
    "\n"
    "Exit status: 0 done, 1 the trace could not be found, read or written, or\n"
    "has no such module, 2 bad usage.\n";

// The header, the level words and the module names, in every version.
constexpr size_t kMapped = ZTR_OFF_MORE_OBJECTS;
static_assert(kMapped >= ZTR_OFF_OBJECTS, "version 5's module names");

std::optional<unsigned> parse_level(const std::string &s)
{
    static const char *const names[] = {"fatal", nullptr, nullptr, "error", nullptr, "notable", "info", "detail"};
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '7')
        return static_cast<unsigned>(s[0] - '0');
    for (unsigned i = 0; i < 8; ++i)
        if (names[i] && s == names[i])
            return i;
    return std::nullopt;
}

std::optional<uint32_t> parse_pid(const std::string &s)
{
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    return v == 0 || v > 0x7fffffff ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(v));
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Whether `path` is a trace file, of process `pid` when that is not 0.
bool is_trace_of(const std::string &path, uint32_t pid)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    unsigned char h[sizeof(ztr_file_header)];
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
              std::memcmp(h, ZTR_MAGIC, 8) == 0 && (pid == 0 || le32(h + offsetof(ztr_file_header, pid)) == pid);
    close(fd);
    return ok;
}

// The trace file of process `pid`: a shared mapping of it in its memory map
// (readable by its own user), else a file named after it in the trace directory.
std::string find_trace(uint32_t pid, std::string *error)
{
    std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    if (FILE *f = std::fopen(maps.c_str(), "re")) {
        char line[4352];
        while (std::fgets(line, sizeof line, f)) {
            // address perms offset dev inode path
            char perms[8] = {};
            unsigned long long offset = 1;
            int path_at = 0;
            if (std::sscanf(line, "%*s %7s %llx %*s %*s %n", perms, &offset, &path_at) < 2 || path_at == 0)
                continue;
            std::string path = line + path_at;
            while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
                path.pop_back();
            if (perms[3] == 's' && offset == 0 && path.starts_with("/") && is_trace_of(path, pid)) {
                std::fclose(f);
                return path;
            }
        }
        std::fclose(f);
    } else if (errno == ENOENT) {
        *error = "no process " + std::to_string(pid);
        return "";
    }
    const char *env = std::getenv("ZTRACE_DIR");
    std::string dir = env && *env ? env : "/tmp/ztrace";
    std::string suffix = "." + std::to_string(pid) + ".ztr";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.ends_with(suffix) && is_trace_of(dir + "/" + name, pid)) {
                closedir(d);
                return dir + "/" + name;
            }
        }
        closedir(d);
    }
    *error = "no trace file of process " + std::to_string(pid) + " found in its memory map or in " + dir +
             " (name the file instead)";
    return "";
}

class TraceHeader {
  public:
    ~TraceHeader()
    {
        if (base_)
            munmap(base_, kMapped);
    }
    // Maps the header of the trace at `path`, for writing when asked.
    bool open(const std::string &path, bool write, std::string *error)
    {
        int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            *error = std::string(write ? "cannot change levels: " : "cannot read: ") + std::strerror(e);
            if (write && (e == EACCES || e == EPERM || e == EROFS))
                *error += " (the trace file's permissions decide who may change the levels of its process)";
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < ZTR_HEADER_SIZE) {
            close(fd);
            *error = "not a trace file";
            return false;
        }
        void *m = mmap(nullptr, kMapped, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED) {
            *error = std::string("cannot map: ") + std::strerror(errno);
            return false;
        }
        base_ = static_cast<unsigned char *>(m);
        if (std::memcmp(base_, ZTR_MAGIC, 8) != 0) {
            *error = "not a trace file";
            return false;
        }
        version_ = le32(base_ + offsetof(ztr_file_header, version));
        if (version_ < ZTR_VERSION_NO_LEVELS || version_ > ZTR_VERSION) {
            *error = "unsupported trace version " + std::to_string(version_);
            return false;
        }
        if (write && !per_module()) {
            *error = "cannot change levels: the process records at one level set when it started";
            return false;
        }
        return true;
    }

    bool per_module() const { return version_ > ZTR_VERSION_NO_LEVELS; }
    uint32_t pid() const { return le32(base_ + offsetof(ztr_file_header, pid)); }
    uint32_t module_count() const
    {
        uint32_t n = __atomic_load_n(&header()->module_count, __ATOMIC_ACQUIRE);
        return n < ZTR_MAX_MODULES ? n : ZTR_MAX_MODULES;
    }
    // Name of identifier id (1..module_count); empty while being written.
    std::string name(uint32_t id) const
    {
        const char *n = reinterpret_cast<const char *>(base_ + ztr_module_off(version_, id - 1));
        if (__atomic_load_n(n, __ATOMIC_ACQUIRE) == '\0')
            return "";
        return std::string(n, strnlen(n, ZTR_MODULE_NAME));
    }
    uint32_t word(uint32_t id) const
    {
        if (!per_module())
            return le32(base_ + offsetof(ztr_file_header, max_level));
        return __atomic_load_n(words() + id, __ATOMIC_ACQUIRE);
    }
    // Sets the level of identifier `id`; `noted` asks the process to record
    // the change (a module it has registered). Returns the word before.
    uint32_t set(uint32_t id, unsigned level, bool noted)
    {
        uint32_t *w = words() + id;
        uint32_t old = __atomic_load_n(w, __ATOMIC_ACQUIRE);
        uint32_t fresh;
        do {
            // The level the trace knows stays the "from" of changes that follow
            // each other before the process has taken up the first.
            uint32_t from = ztr_level_noted(old);
            fresh = !noted || from == level ? level : level | from << ZTR_LEVEL_FROM_SHIFT | ZTR_LEVEL_CHANGED;
        } while (!__atomic_compare_exchange_n(w, &old, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
        return old;
    }

  private:
    const ztr_file_header *header() const { return reinterpret_cast<const ztr_file_header *>(base_); }
    uint32_t *words() const { return reinterpret_cast<uint32_t *>(base_ + ZTR_OFF_LEVELS); }

    unsigned char *base_ = nullptr;
    uint32_t version_ = 0;
};

std::string shown(const std::string &name)
{
    return name.empty() ? "-" : name;
}

int list(const TraceHeader &t)
{
    uint32_t n = t.module_count();
    for (uint32_t id = 0; id <= n; ++id) {
        std::string name = id == 0 ? "" : t.name(id);
        if (id != 0 && name.empty())
            continue;
        uint32_t w = t.word(id);
        std::printf("%u %s %u%s\n", id, shown(name).c_str(), ztr_level_of(w),
                    t.per_module() && (w & ZTR_LEVEL_CHANGED) ? " (not yet recorded)" : "");
    }
    return 0;
}

int set(TraceHeader &t, const std::string &module, unsigned level, const std::string &where)
{
    bool all = module == "all";
    uint32_t n = t.module_count();
    bool found = false;
    for (uint32_t id = 0; id < ZTR_LEVEL_WORDS; ++id) {
        // Identifiers beyond the registered ones take the level too under
        // "all": a module registered later starts at it.
        bool registered = id <= n && (id == 0 || !t.name(id).empty());
        std::string name = registered && id != 0 ? t.name(id) : "";
        if (!all && (!registered || id == 0 || name != module))
            continue;
        uint32_t old = t.set(id, level, registered);
        if (registered) {
            std::printf("%s %u -> %u\n", shown(name).c_str(), ztr_level_of(old), level);
            found = true;
        }
    }
    if (!found) {
        std::fprintf(stderr, "ztrace-level: %s: no module %s\n", where.c_str(), module.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
    auto usage = [](const std::string &why) {
        std::fprintf(stderr, "ztrace-level: %s\n%sTry 'ztrace-level --help' for more.\n", why.c_str(), kUsage);
        return 2;
    };
    if (args.size() != 1 && args.size() != 3)
        return usage(args.empty() ? "no process or trace file given" : "wrong number of arguments");
    std::optional<unsigned> level;
    if (args.size() == 3 && !(level = parse_level(args[2])))
        return usage("LEVEL takes 0 to 7, fatal, error, notable, info or detail");
    if (args.size() == 3 && (args[1].empty() || args[1].size() >= ZTR_MODULE_NAME))
        return usage("MODULE is a module's name, of 1 to " + std::to_string(ZTR_MODULE_NAME - 1) + " bytes, or all");

    std::string path = args[0], error;
    if (std::optional<uint32_t> pid = parse_pid(args[0]); pid && access(args[0].c_str(), F_OK) != 0) {
        path = find_trace(*pid, &error);
        if (path.empty()) {
            std::fprintf(stderr, "ztrace-level: %s\n", error.c_str());
            return 1;
        }
    }
    TraceHeader t;
    if (!t.open(path, level.has_value(), &error)) {
        std::fprintf(stderr, "ztrace-level: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    int status = level ? set(t, args[1], *level, path) : list(t);
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ztrace-level: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
