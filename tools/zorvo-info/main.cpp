// zorvo-info: what libzorvo and the host services say about the environment
// that this program runs in.
//
//   zorvo-info                    the platform summary, database roots included
//   zorvo-info subtypes           the board subtype catalogue, in chain order
//   zorvo-info proctable [FAMILY] a process table: the running one, or a family's
//   zorvo-info chassis [-p] FAMILY DIR
//                                 a simulated chassis directory detected as FAMILY
//   zorvo-info -? | --help | --version
#include <zorvo/env.h>
#include <zorvo/hwprop.h>
#include <zorvo/location.h>
#include <zorvo/options.h>
#include <zorvo/platform.h>
#include <zorvo/procutil.h>

#include <board_subtypes.h>
#include <zproc_tables.h>

#include "chassis.h"
#include "transient_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using zorvo::catalogue::Decides;
using zorvo::catalogue::Match;

// Pads the key to 16 columns so that the values line up; a longer key would push its value to the
// right rather than be cut.
void line(const char *key, const std::string &value)
{
    printf("%-16s %s\n", key, value.c_str());
}

// ENOENT is taken as a value that is simply absent and gives "(none)"; another error number gives
// its strerror text, as in "(unreadable: Permission denied)" for EACCES. The parentheses set both
// apart from a real value in the summary.
std::string failure(int err)
{
    return err == ENOENT ? "(none)" : std::string("(unreadable: ") + strerror(err) + ")";
}

// Takes the reader as a pointer so that the subtype and the vtype share one path. The reader has
// to return 0 or an errno value, since the result goes to failure() unchanged.
std::string board_text(int (*read)(char *, size_t))
{
    char buf[16] = {};
    int err = read(buf, sizeof buf);
    return err == 0 ? buf : failure(err);
}

std::string image_property(const char *property)
{
    hwprop_handle_t h;
    if (int err = hwprop_initialize(0, &h); err != 0)
        return failure(err);
    char buf[64] = {};
    int err = hwprop_get_string(h, "etc/image", property, buf, sizeof buf);
    // Closed before err is examined, so that a failed read releases the handle just as a
    // successful one does.
    hwprop_terminate(h);
    return err == 0 ? buf : failure(err);
}

// A number outside the catalogue, or one whose word is null, still prints, with a question mark
// for the word: -1 gives "-1 ?". The range test has to come before the array access.
std::string family_text(int family)
{
    const char *word = family >= 0 && family < zorvo::catalogue::kFamilyCount
                           ? zorvo::catalogue::kFamilyWords[family]
                           : nullptr;
    return std::to_string(family) + " " + (word ? word : "?");
}

std::string location_text()
{
    zorvo_location loc;
    if (int err = zorvo_resolve_local(0, &loc); err != 0)
        return failure(err);
    char buf[32];
    // A location that resolves but cannot be put into text is shown by its raw numbers beside the
    // error, so the summary keeps what is known.
    if (int err = zorvo_location_to_str(&loc, buf, sizeof buf); err != 0)
        return "(fru " + std::to_string(loc.fru) + " slot " + std::to_string(loc.slot) + " bay " +
               std::to_string(loc.bay) + ": " + strerror(err) + ")";
    return buf;
}

// The database roots of a process started here: what the path operations
// give for a root request (no database name), or why they give none. The
// calls that end the process on an incomplete environment are made only when
// it is complete.
constexpr size_t kPathSize = 4096;

std::string not_set(const char *variable)
{
    return std::string("(") + variable + " not set)";
}

std::string bay_root()
{
    if (!getenv("ZORVO_BAY_LOCAL"))
        return not_set("ZORVO_BAY_LOCAL");
    // Only presence counts: DB_HUGETLB set to 0 or to nothing still requires
    // ZORVO_TDLDB_HUGETLBFS_PATH here. The test has to stay ahead of env_tdl_database_path.
    if (getenv("DB_HUGETLB") && !getenv("ZORVO_TDLDB_HUGETLBFS_PATH"))
        return "(DB_HUGETLB set, ZORVO_TDLDB_HUGETLBFS_PATH not set)";
    char path[kPathSize];
    const char *root = env_tdl_database_path(nullptr, path, sizeof path);
    return root ? root : "(per-slot chassis, ZORVO_FRU_LOCAL not set)";
}

std::string location_root()
{
    zorvo_location loc;
    if (int err = zorvo_resolve_local(0, &loc); err != 0)
        return failure(err);
    if (!getenv("ZORVO_RAMFS_DIR"))
        return not_set("ZORVO_RAMFS_DIR");
    char path[kPathSize];
    const char *root = env_tdl_database_path_for_loc(nullptr, &loc, path, sizeof path);
    return root ? root : "(none for this location)";
}

// The bay is tested first because root_for_bay takes it as an argument. A null root is reported as
// `variable` not being set, so a caller must pass the variable that belongs to the function it
// passes.
std::string huge_page_root(char *(*root_for_bay)(const char *, const char *, char *, uint32_t) noexcept,
                           const char *variable)
{
    const char *bay = getenv("ZORVO_BAY_LOCAL");
    if (!bay)
        return not_set("ZORVO_BAY_LOCAL");
    char path[kPathSize];
    const char *root = root_for_bay(nullptr, bay, path, sizeof path);
    return root ? root : not_set(variable);
}

// A board directory named by ZORVO_CHASSIS_DIR that cannot be read is a
// mistake, not a board without properties: said, and the command fails.
bool chassis_dir_readable()
{
    const char *dir = getenv("ZORVO_CHASSIS_DIR");
    if (!dir || !*dir)
        return true;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    fprintf(stderr, "zorvo-info: ZORVO_CHASSIS_DIR=%s: %s: no simulated chassis there\n", dir, strerror(errno));
    return false;
}

int summary()
{
    if (!chassis_dir_readable())
        return 1;
    line("platform family:", family_text(get_platform_family()));
    line("board subtype:", board_text(zorvo_board_subtype_str));
    line("board vtype:", board_text(zorvo_board_vtype_str));
    line("image type:", image_property("type"));
    const char *variant = get_image_variant();
    line("image variant:", variant ? variant : "(unreadable)");
    const char *subtype = get_image_subtype();
    line("image subtype:", subtype ? subtype : "(unreadable)");
    line("architecture:", std::string(get_system_archname()) + " (" + std::to_string(get_system_archtype()) + ")");
    line("location:", location_text());
    uint32_t tag = zorvo_proctag_self();
    const char *name = zorvo_proctag_enum_to_str(tag);
    line("own tag:", std::to_string(tag) + " " + (name && *name ? name : "(none)"));
    line("db root:", bay_root());
    line("db root (loc):", location_root());
    line("hugetlbfs root:", huge_page_root(env_tdl_database_hugetlbfs_path_for_bay, "ZORVO_TDLDB_HUGETLBFS_PATH"));
    line("overflow root:",
         huge_page_root(env_tdl_database_hugedb_overflow_path_for_bay, "ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH"));
    return 0;
}

// A table by its family word, or the table that a family number selects
// (on family 0 the orrin variant is not asked: "orrin" names that table).
const zproc_entry *table_named(const std::string &family)
{
    using zorvo::proctables::kTables;
    // Words are compared before the argument is read as a number, so a table's own name wins over
    // the numeric reading.
    for (const auto &t : kTables) {
        if (family == t.name)
            return t.table;
    }
    // At most two digits get through, which keeps std::stoi from throwing: "7" and "07" both mean
    // 7, while "-1", "007" and an unknown word give null.
    if (family.empty() || family.size() > 2 || family.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    int number = std::stoi(family);
    if (number >= zorvo::catalogue::kFamilyCount)
        return nullptr;
    // The first table listed for a number wins, so the order of kTables matters where two entries
    // share a family.
    for (const auto &t : kTables) {
        if (t.family == number)
            return t.table;
    }
    // A family that is in the catalogue but has no table of its own gets the tavel one.
    return zproc_tavel_fetch_zproclist();
}

// The row count comes from zorvo_proclist_size() whichever table is passed, so `table` must hold
// at least that many entries. Unused slots are skipped, not printed as blanks.
int proctable(const zproc_entry *table)
{
    for (uint32_t i = 0; i < zorvo_proclist_size(); ++i) {
        const zproc_entry &r = table[i];
        if (!r.in_use)
            continue;
        printf("%u\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%u\n", r.tag, r.tag_name, r.name_short, r.name_long, r.name_proc,
               r.tracelog_size, r.max_tracelog_num, r.instances, r.service_flag);
    }
    return 0;
}

int subtypes()
{
    for (const auto &rule : zorvo::catalogue::kSubtypeChain) {
        std::string family = rule.decides == Decides::family ? std::to_string(rule.family) : "-";
        printf("%d\t%s\t%s\t%s\n", rule.step, family.c_str(), rule.match == Match::prefix ? "prefix" : "exact",
               rule.name());
    }
    return 0;
}

constexpr const char kUsage[] =
    "usage: zorvo-info [subtypes | proctable [FAMILY] | chassis [-p] FAMILY DIR]\n"
          "  (no argument)     platform family, board, image, architecture, location, own tag\n"
          "                    and database roots\n"
          "  subtypes          the board subtype catalogue: step, family or -, match, name\n"
          "  proctable [FAMILY]\n"
          "                    the defined records of a process table: the running one, or the\n"
          "                    table of a family word (tavel, orrin, ...) or number: tag,\n"
          "                    tag name, short name, description, executable, trace log size,\n"
          "                    trace logs, instances, service flag\n"
    "  chassis [-p] FAMILY DIR\n"
    "                    write a simulated chassis into DIR whose board is detected\n"
    "                    as FAMILY (a number or its word); run a program on it with\n"
    "                    ZORVO_CHASSIS_DIR=DIR. DIR is new, empty or an earlier such\n"
    "                    chassis; -p makes its missing parent directories\n"
    "The board is the simulated chassis of ZORVO_CHASSIS_DIR, or the built-in one;\n"
    "the database roots come from the environment (ZORVO_BAY_LOCAL, ZORVO_TDLDB_PATH, ...).\n"
    "Its trace is kept only when ZTRACE_FILE or ZTRACE_DIR names where.\n";

int usage(FILE *out, int status)
{
    fputs(kUsage, out);
    return status;
}

// The options of every program of the system, and none of its own: -? and
// --help print the usage text, --version the build's version text; both end
// the program with status 1, as they do everywhere.
constexpr zoption_entry kNoOptions[] = {{ZOPTION_END, nullptr, nullptr, ZOPTION_HIDDEN, nullptr}};

// The family words of the process tables, for a FAMILY that names none.
std::string table_words()
{
    std::string words;
    for (const auto &t : zorvo::proctables::kTables)
        words += std::string(words.empty() ? "" : " ") + t.name;
    return words;
}

int command(int argc, char **argv)
{
    if (argc == 1)
        return summary();
    std::string command = argv[1];
    if (command == "-?" || command == "--help" || command == "-h")
        zorvo_usage(kNoOptions, "%.*s", static_cast<int>(sizeof kUsage - 2), kUsage); // its own line end follows
    if (command.size() > 1 && command[0] == '-')
        zorvo_process_options(argc, argv, kNoOptions); // --version, -v; any other option is a usage error
    if (argc == 2 && command == "subtypes")
        return subtypes();
    if (command == "proctable" && argc == 2 && !chassis_dir_readable())
        return 1;
    if (command == "proctable" && argc <= 3) {
        const zproc_entry *table = argc == 2 ? zorvo_get_proclist() : table_named(argv[2]);
        if (table)
            return proctable(table);
        fprintf(stderr,
                "zorvo-info: no process table of family '%s': a family number from 0 to %d, or one of\n"
                "  %s\n",
                argv[2], zorvo::catalogue::kFamilyCount - 1, table_words().c_str());
        return 2;
    }
    bool parents = argc == 5 && (std::string(argv[2]) == "-p" || std::string(argv[2]) == "--parents");
    if (command == "chassis" && (argc == 4 || parents))
        return zorvo_info_chassis(argv[argc - 2], argv[argc - 1], parents);
    if (command == "subtypes")
        fprintf(stderr, "zorvo-info: subtypes takes no argument\n");
    else if (command == "proctable")
        fprintf(stderr, "zorvo-info: proctable takes at most a FAMILY\n");
    else if (command == "chassis")
        fprintf(stderr, "zorvo-info: chassis takes a FAMILY and a DIR, after -p if it is to make DIR's parents\n");
    else
        fprintf(stderr, "zorvo-info: unknown command '%s'\n", argv[1]);
    return usage(stderr, 2);
}

} // namespace

// Output that did not all reach its file is a failure, whatever the command
// found; also on the exits of the option processing and the usage text.
static void check_output()
{
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "zorvo-info: cannot write the output: %s\n", errno ? strerror(errno) : "write failed");
        _exit(1);
    }
}

int main(int argc, char **argv)
{
    zorvo::tools::keep_trace_only_when_asked();
    atexit(check_output);
    return command(argc, argv);
}
