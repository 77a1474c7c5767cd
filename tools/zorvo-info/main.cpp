// zorvo-info: what libzorvo and the host services say about the environment
// that this program runs in.
//
//   zorvo-info            the platform summary
//   zorvo-info subtypes   the board subtype catalogue, in chain order
//   zorvo-info chassis FAMILY DIR
//                         a simulated chassis directory detected as FAMILY
#include <zorvo/hwprop.h>
#include <zorvo/location.h>
#include <zorvo/platform.h>

#include <board_subtypes.h>

#include "chassis.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using zorvo::catalogue::Decides;
using zorvo::catalogue::Match;

void line(const char *key, const std::string &value)
{
    printf("%-16s %s\n", key, value.c_str());
}

std::string failure(int err)
{
    return err == ENOENT ? "(none)" : std::string("(unreadable: ") + strerror(err) + ")";
}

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
    hwprop_terminate(h);
    return err == 0 ? buf : failure(err);
}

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
    if (int err = zorvo_location_to_str(&loc, buf, sizeof buf); err != 0)
        return "(fru " + std::to_string(loc.fru) + " slot " + std::to_string(loc.slot) + " bay " +
               std::to_string(loc.bay) + ": " + strerror(err) + ")";
    return buf;
}

int summary()
{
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
    return 0;
}

int subtypes()
{
    for (const auto &rule : zorvo::catalogue::kSubtypeChain) {
        std::string family = rule.decides == Decides::family ? std::to_string(rule.family) : "-";
        printf("%d\t%s\t%s\t%s\n", rule.step, family.c_str(), rule.match == Match::prefix ? "prefix" : "exact",
               rule.name);
    }
    return 0;
}

int usage(FILE *out, int status)
{
    fputs("usage: zorvo-info [subtypes | chassis FAMILY DIR]\n"
          "  (no argument)  platform family, board, image, architecture and location\n"
          "  subtypes       the board subtype catalogue: step, family or -, match, name\n"
          "  chassis FAMILY DIR\n"
          "                 write a simulated chassis into DIR whose board is detected\n"
          "                 as FAMILY (a number or its word); run a program on it with\n"
          "                 ZORVO_CHASSIS_DIR=DIR\n"
          "The board is the simulated chassis of ZORVO_CHASSIS_DIR, or the built-in one.\n",
          out);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 1)
        return summary();
    std::string command = argv[1];
    if (argc == 2 && command == "subtypes")
        return subtypes();
    if (argc == 4 && command == "chassis")
        return zorvo_info_chassis(argv[2], argv[3]);
    if (argc == 2 && (command == "--help" || command == "-h"))
        return usage(stdout, 0);
    fprintf(stderr, "zorvo-info: unknown command '%s'\n", argv[1]);
    return usage(stderr, 2);
}
