// zorvo-info chassis FAMILY DIR: a simulated chassis whose board is detected
// as FAMILY, found by asking the library's own detection.
#include "chassis.h"

#include <zorvo/platform.h>

#include <board_subtypes.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace {

const char *family_word(int family)
{
    return zorvo::catalogue::kFamilyWords[family];
}

// A family by number or word; nullopt when it is neither.
std::optional<int> parse_family(const std::string &s)
{
    for (int f = 0; f < zorvo::catalogue::kFamilyCount; ++f)
        if (zorvo::catalogue::kFamilyWords[f] && s == zorvo::catalogue::kFamilyWords[f])
            return f;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v >= zorvo::catalogue::kFamilyCount)
        return std::nullopt;
    return static_cast<int>(v);
}

// Writes one attribute file, and says why when it cannot.
bool put(const std::filesystem::path &p, const std::string &value)
{
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) {
        fprintf(stderr, "zorvo-info: cannot make %s: %s\n", p.parent_path().c_str(), ec.message().c_str());
        return false;
    }
    FILE *f = fopen(p.c_str(), "we");
    bool ok = f && fprintf(f, "%s\n", value.c_str()) >= 0;
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "zorvo-info: cannot write %s: %s\n", p.c_str(), strerror(errno));
    return ok;
}

// The files that a chassis of this command's making holds, and their folders.
constexpr const char *kOwnFiles[] = {"location", "hwprop/etc/image/variant", "hwprop/etc/image/subtype",
                                     "hwprop/etc/image/type", "board/subtype", "board/vtype"};
constexpr const char *kOwnFolders[] = {"hwprop", "hwprop/etc", "hwprop/etc/image", "board"};

bool one_of(const std::string &rel, const auto &names)
{
    for (const char *name : names)
        if (rel == name)
            return true;
    return false;
}

// Whether `dir` may receive the chassis: a new directory whose parent exists
// (or is made, with `make_parents`), or one that holds nothing but an earlier
// chassis of this command, which is written over. Says why not.
bool ready(const std::filesystem::path &dir, bool make_parents)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::status(dir, ec);
    if (!fs::exists(st)) {
        fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
        if (!make_parents && !fs::is_directory(parent, ec)) {
            fprintf(stderr, "zorvo-info: %s: no directory %s to make it in (chassis -p FAMILY DIR makes it)\n",
                    dir.c_str(), parent.c_str());
            return false;
        }
        if (!(make_parents ? fs::create_directories(dir, ec) : fs::create_directory(dir, ec)) || ec) {
            fprintf(stderr, "zorvo-info: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
            return false;
        }
        return true;
    }
    if (!fs::is_directory(st)) {
        fprintf(stderr, "zorvo-info: %s: %s\n", dir.c_str(), strerror(ENOTDIR));
        return false;
    }
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = it->path().lexically_relative(dir).string();
        bool own = it->is_directory(ec) && !it->is_symlink(ec) ? one_of(rel, kOwnFolders)
                                                                : it->is_regular_file(ec) && one_of(rel, kOwnFiles);
        if (!own) {
            fprintf(stderr,
                    "zorvo-info: %s holds %s, which is not of a simulated chassis that this command wrote: "
                    "give a new or empty directory, so that two boards do not mix\n",
                    dir.c_str(), rel.c_str());
            return false;
        }
    }
    if (ec) {
        fprintf(stderr, "zorvo-info: cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// Writes a board into `dir` and finds, by asking the library's own detection,
// a subtype, image type and vtype that it detects as `family`: the catalogue's
// names in chain order, the image types and vtypes that its steps examine.
} // namespace

int zorvo_info_chassis(const std::string &family_text, const std::string &dir_text, bool make_parents)
{
    std::optional<int> family = parse_family(family_text);
    if (!family) {
        fprintf(stderr, "zorvo-info: '%s' is not a platform family (0 to 39, or its word)\n", family_text.c_str());
        return 2;
    }
    if (!zorvo::catalogue::kFamilyWords[*family]) {
        fprintf(stderr, "zorvo-info: no board is detected as family %d\n", *family);
        return 1;
    }
    const std::filesystem::path dir(dir_text);
    if (!ready(dir, make_parents))
        return 1;
    if (!put(dir / "location", "2 1 0") || !put(dir / "hwprop/etc/image/variant", "standard") ||
        !put(dir / "hwprop/etc/image/subtype", "full"))
        return 1;
    setenv("ZORVO_CHASSIS_DIR", dir_text.c_str(), 1);
    std::vector<std::string> subtypes;
    for (const auto &rule : zorvo::catalogue::kSubtypeChain)
        subtypes.push_back(rule.name());
    subtypes.push_back("ZORVO-SIM"); // in no rule: the undetermined family
    static const char *const kImages[] = {"kestrane", "qbrannoc", "pbrannoc", "pdessa", "qdessa", "qtembra"};
    static const char *const kVtypes[] = {"", "HALDEN", "BRANNOC", "DOVERIN", "CORVEL", "PALISK", "ASTREL", "TEMBRA"};
    for (const char *vtype : kVtypes) {
        std::error_code ec;
        std::filesystem::remove(dir / "board/vtype", ec);
        if (*vtype && !put(dir / "board/vtype", vtype))
            return 1;
        for (const char *image : kImages) {
            if (!put(dir / "hwprop/etc/image/type", image))
                return 1;
            for (const std::string &subtype : subtypes) {
                if (!put(dir / "board/subtype", subtype))
                    return 1;
                if (get_platform_family() != *family)
                    continue;
                printf("%s: board subtype %s, image type %s%s%s: platform family %d %s\n", dir_text.c_str(),
                       subtype.c_str(), image, *vtype ? ", board vtype " : "", vtype, *family, family_word(*family));
                return 0;
            }
        }
    }
    fprintf(stderr, "zorvo-info: no board of the catalogue is detected as family %d\n", *family);
    return 1;
}
