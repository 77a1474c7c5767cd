// The version request: the build's version text, then the end of the process.
#ifndef ZORVO_SRC_OPTIONS_VERSION_H
#define ZORVO_SRC_OPTIONS_VERSION_H

namespace zorvo::options {

// Prints the build-information service's version text for `program` (argv[0])
// and an empty line on standard output, or "Out of memory" when the service
// cannot make it; then exit(1).
[[noreturn]] void print_version_and_exit(const char *program) noexcept;

} // namespace zorvo::options

#endif
