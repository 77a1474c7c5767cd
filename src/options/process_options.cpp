// The shared option parser: the system options merged with the process's own,
// parsed by getopt_long, counted and kept per option letter.
#include "system_options.h"
#include "version.h"

#include <zorvo/options.h>
#include <zorvo/talloc.h>

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using zorvo::options::kSystemOptions;

// The orchestrator marker's character and its long name "-": "---" on the
// command line.
constexpr char kMarker = '-';

// The system options' characters, which open every option string.
constexpr char kSystemChars[] = "?v-";
constexpr size_t kSystemCharCount = sizeof kSystemChars - 1;

// The option string has room for every letter with a ':' (104 characters);
// the system characters take three of them.
constexpr size_t kOwnOptstringMax = 101;
constexpr size_t kOptstringSize = kSystemCharCount + kOwnOptstringMax + 1;

// The system options' long forms, the own ones, and the zero end entry.
constexpr size_t kLongOptions = 53;
constexpr size_t kSystemLongForms = 3;
constexpr size_t kOwnLongFormsMax = kLongOptions - kSystemLongForms - 1;

struct Slot {
    int32_t count;
    char *value; // the first argument, copied; never released
};

constinit Slot g_slots[ZOPTION_SLOTS] = {};
// The slots that the last call wrote: clearing them clears the state, without
// rewriting all 53.
constinit uint64_t g_written = 0;
static_assert(ZOPTION_SLOTS <= 64, "one bit per slot");

Slot &written_slot(uint32_t i) noexcept
{
    g_written |= uint64_t{1} << i;
    return g_slots[i];
}

void clear_slots() noexcept
{
    for (uint64_t w = g_written; w; w &= w - 1)
        g_slots[__builtin_ctzll(w)] = {};
    g_written = 0;
}
constinit char g_optstring[kOptstringSize] = {};

// The long name as the error lines show it.
const char *shown_name(const zoption_entry &e) noexcept
{
    return e.long_name ? e.long_name : "\"\"";
}

[[noreturn]] void fail(int code) noexcept
{
    printf("Failed to process options: %s\n\n", strerror(code));
    exit(1);
}

bool is_letter(int c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint32_t letter_slot(int c) noexcept
{
    return c >= 'a' ? static_cast<uint32_t>(c - 'a') : static_cast<uint32_t>(c - 'A') + 26;
}

bool is_system_char(char c) noexcept
{
    return c == '?' || c == 'v' || c == kMarker;
}

bool takes_long_form(const zoption_entry &e) noexcept
{
    return e.arg_kind != ZOPTION_HIDDEN && e.long_name != nullptr;
}

[[noreturn]] void fail_long_format(const zoption_entry *own) noexcept
{
    ZOPTION_ERROR_LINE("error: '%c' (%s) converting options to long format\n", own->opt, shown_name(*own));
    fail(EINVAL);
}

// Builds the option string and the long option array in one walk over `own`,
// and notes in `takes_arg` (by slot) the letters of which some entry takes an
// argument. The array comes from the tracked allocator for one call; the
// caller releases it. Ends the process on an entry that conflicts with a
// system option, on a table that does not fit, or without the array; the array
// is taken before the walk that fills it, and a conflict is still reported
// before a failed allocation.
option *build_options(const zoption_entry *own, uint64_t &takes_arg) noexcept
{
    auto *longopts = static_cast<option *>(
        TRACKED_CALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, kLongOptions, sizeof(option)));
    size_t forms = 0;
    if (longopts)
        for (const zoption_entry *e = kSystemOptions; e->opt != ZOPTION_END; ++e)
            longopts[forms++] = {e->long_name, no_argument, nullptr, e->opt};

    memcpy(g_optstring, kSystemChars, kSystemCharCount);
    size_t n = kSystemCharCount;
    for (const zoption_entry *e = own; e->opt != ZOPTION_END; ++e) {
        const bool with_arg = e->arg_kind == ZOPTION_REQUIRED;
        if (is_system_char(e->opt) || n + 1 + with_arg > kSystemCharCount + kOwnOptstringMax) {
            tracked_free(longopts);
            ZOPTION_ERROR_LINE("error: '%c' (%s) conflicts with system options\n", e->opt, shown_name(*e));
            fail(EINVAL);
        }
        g_optstring[n++] = e->opt;
        if (with_arg) {
            g_optstring[n++] = ':';
            if (is_letter(e->opt))
                takes_arg |= uint64_t{1} << letter_slot(e->opt);
        }
        if (takes_long_form(*e)) {
            // Past the last entry before the zero one, the table is refused below.
            if (longopts && forms < kLongOptions - 1)
                longopts[forms] = {e->long_name, with_arg ? required_argument : no_argument, nullptr, e->opt};
            ++forms;
        }
    }
    g_optstring[n] = '\0';
    if (!longopts || forms > kSystemLongForms + kOwnLongFormsMax) {
        tracked_free(longopts);
        fail_long_format(own);
    }
    return longopts;
}

// Counts one option letter and keeps its first argument.
void record_letter(int c, uint64_t takes_arg, option *longopts) noexcept
{
    Slot &slot = written_slot(letter_slot(c));
    const int32_t before = slot.count++;
    if (!(takes_arg >> letter_slot(c) & 1))
        return;
    if (before >= 1) {
        ZOPTION_ERROR_LINE("Option %c may not appear more than once", c);
        return;
    }
    // getopt_long gives no argument when an earlier entry of the same letter
    // takes none; the option then only counts.
    if (!optarg)
        return;
    slot.value = TRACKED_STRDUP(TRACKED_TYPE_BYTE_PTR, TRACKED_OWNER_ZORVO, optarg);
    if (!slot.value) {
        ZOPTION_ERROR_LINE("error: cannot malloc\n");
        tracked_free(longopts);
        fail(ENOMEM);
    }
}

// A help request, an unknown option or a missing argument. getopt_long sets
// optopt to the option's character for an unknown short option and a missing
// argument; this C library leaves it 0 (not '?') for "-?", "--help" and an
// unknown long option, which therefore print the usage text alone.
[[noreturn]] void usage_for(const zoption_entry *own, option *longopts) noexcept
{
    tracked_free(longopts);
    if (optopt != '?' && optopt != 0)
        ZOPTION_ERROR_LINE("error: with option '%c'\n", optopt);
    zorvo_usage(own, nullptr);
}

} // namespace

extern "C" int zorvo_process_options(int argc, char **argv, const zoption_entry *own) noexcept
{
    opterr = 0;
    clear_slots();

    uint64_t takes_arg = 0;
    option *longopts = build_options(own, takes_arg);

    for (;;) {
        const int c = getopt_long(argc, argv, g_optstring, longopts, nullptr);
        if (c == -1)
            break;
        if (is_letter(c)) {
            record_letter(c, takes_arg, longopts);
        } else if (c == kMarker) {
            ++written_slot(ZOPTION_SLOT_ORCHESTRATOR).count;
            break;
        } else {
            usage_for(own, longopts);
        }
    }
    tracked_free(longopts);

    if (g_slots[ZOPTION_SLOT_VERSION].count >= 1)
        zorvo::options::print_version_and_exit(argv[0]);
    return 0;
}

extern "C" int32_t zoption_is_set(uint32_t slot) noexcept
{
    return slot < ZOPTION_SLOTS ? g_slots[slot].count : 0;
}

extern "C" const char *zoption_get_val(uint32_t slot) noexcept
{
    if (slot >= ZOPTION_SLOTS || g_slots[slot].count == 0)
        return nullptr;
    return g_slots[slot].value;
}
