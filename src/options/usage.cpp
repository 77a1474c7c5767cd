// The usage text: a caller's message, "Usage:", one line per visible option of
// the system table and of the process's own, an empty line; then exit(1).
#include "system_options.h"

#include <zorvo/options.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void print_option_lines(const zoption_entry *table) noexcept
{
    for (const zoption_entry *e = table; e->opt != ZOPTION_END; ++e) {
        if (e->arg_kind == ZOPTION_HIDDEN)
            continue;
        const bool has_long = e->long_name != nullptr;
        printf("-%c %4s%-25s: %s", e->opt, has_long ? "| --" : "", has_long ? e->long_name : "", e->desc);
        if (e->arg_kind == ZOPTION_REQUIRED)
            printf(" [%s]", e->arg_name);
        putchar('\n');
    }
}

} // namespace

extern "C" void zorvo_usage(const zoption_entry *own, const char *format, ...) noexcept
{
    if (format) {
        va_list ap;
        va_start(ap, format);
        vprintf(format, ap);
        va_end(ap);
        putchar('\n');
    }
    fputs("Usage:\n", stdout);
    print_option_lines(zorvo::options::kSystemOptions);
    print_option_lines(own);
    putchar('\n');
    exit(1);
}
