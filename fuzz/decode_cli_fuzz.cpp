// libFuzzer target: the decoder's command-line values, --since/--until times
// and --level levels, as a user or a script gives them. A time that parses
// prints as a date that parses back to the same time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cli_values.h"
#include "lines.h"

using namespace ztrace::decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A block of exactly the input's size, so that a read past the value's end
    // is caught.
    auto copy = std::make_unique<char[]>(size);
    std::copy(data, data + size, copy.get());
    std::string_view text(copy.get(), size);

    if (std::optional<unsigned> level = parse_level(text); level && *level > 7)
        abort();
    std::optional<int64_t> t = parse_time(text);
    if (!t)
        return 0;
    std::string shown = format_time(*t);
    if (shown[0] != '@') {
        std::optional<int64_t> again = parse_time(shown);
        if (again && *again != *t)
            abort();
    }
    return 0;
}
