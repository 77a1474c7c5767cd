// The ztrace-decode command.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_CLI_H
#define ZORVO_TOOLS_ZTRACE_DECODE_CLI_H

#include <ostream>
#include <span>
#include <string>

namespace ztrace::decode {

// ztrace-decode with `args` (without the program name); returns the exit status.
int run(std::span<const std::string> args, std::ostream &out, std::ostream &err);

} // namespace ztrace::decode

#endif
