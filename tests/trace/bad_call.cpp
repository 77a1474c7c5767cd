// Calls of typed emitters; with BAD_CASE set, one that does not fit its text.
#include "ztrace_rt.h"

#include <cstdint>

int main()
{
    zt_rt_TEXT_NUM("ok", 1u);
    zt_rt_NUM_NUM(-1, 0x10);
#if BAD_CASE == 1
    zt_rt_NUM(INT64_C(1) << 40);        // 64-bit value for a 32-bit conversion
#elif BAD_CASE == 2
    zt_rt_TEXT(42);                     // number for a text
#elif BAD_CASE == 3
    zt_rt_NUM("text");                  // text for a number
#elif BAD_CASE == 4
    zt_rt_TEXT_NUM("missing a number"); // too few arguments
#endif
    return 0;
}
