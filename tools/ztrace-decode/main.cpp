// ztrace-decode: recorded traces to text. See decoder.h for the line forms.
#include <iostream>
#include <string>
#include <vector>

#include "decoder.h"

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        return ztrace::decode::run(args, std::cout, std::cerr);
    } catch (const std::bad_alloc &) {
        std::cerr << "ztrace-decode: out of memory\n";
        return 1;
    }
}
