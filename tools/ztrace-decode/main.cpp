// ztrace-decode: recorded traces to text. See decoder.h for the line forms.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "session.h"

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Standard output through a buffer that keeps why a write failed.
    ztrace::decode::FdOutput stdout_buf(1);
    std::ostream out(&stdout_buf);
    try {
        return ztrace::decode::run(args, out, std::cerr);
    } catch (const std::bad_alloc &) {
        std::cerr << "ztrace-decode: out of memory\n";
        return 1;
    }
}
