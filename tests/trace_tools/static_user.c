/* A program whose static library traces into the program's one trace. */
#include "static_lib.h"
#include "ztrace_staticuser.h"

int main(void)
{
    zt_staticuser_START(7);
    static_lib_report("hello", 3);
    zt_staticuser_END("ok");
    return 0;
}
