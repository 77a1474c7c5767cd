// What the parser and the usage text share: the system option table and the
// form of an error line.
#ifndef ZORVO_SRC_OPTIONS_SYSTEM_OPTIONS_H
#define ZORVO_SRC_OPTIONS_SYSTEM_OPTIONS_H

#include <zorvo/options.h>

#include <cstdio>

namespace zorvo::options {

// The system options' long names, which getopt_long compares with every long
// option of a command line: in one cache line, each where the C library's
// 32-byte reads of it stay inside the line.
struct alignas(64) SystemLongNames {
    char help[16];
    char version[16];
    char marker[16];
};
inline constexpr SystemLongNames kSystemLongNames = {"help", "version", "-"};

// The options every process understands, before its own.
inline constexpr zoption_entry kSystemOptions[] = {
    {'?', kSystemLongNames.help, "Show help", ZOPTION_NO_ARG, nullptr},
    {'v', kSystemLongNames.version, "Show version and exit", ZOPTION_NO_ARG, nullptr},
    {'-', kSystemLongNames.marker, "Orchestrator args", ZOPTION_NO_ARG, nullptr},
    {ZOPTION_END, nullptr, nullptr, ZOPTION_HIDDEN, nullptr},
};

// Every error line names the same source and line, whichever check prints it.
inline constexpr const char *kErrorSource = "abcdefghijklmnopabcdefghi";
inline constexpr int kErrorLine = 1;

} // namespace zorvo::options

// One error line on standard error, then a flush; `format` is a literal that
// follows "ERROR: <source>:<line> ".
#define ZOPTION_ERROR_LINE(format, ...)                                                        \
    do {                                                                                       \
        fprintf(stderr, "ERROR: %s:%d " format, ::zorvo::options::kErrorSource,                \
                ::zorvo::options::kErrorLine __VA_OPT__(, ) __VA_ARGS__);                      \
        fflush(stderr);                                                                        \
    } while (0)

#endif
