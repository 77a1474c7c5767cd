/* A program built twice, from one source, with two versions of its catalogue:
 * the second adds a message, which gives the catalogue another digest. */
#include "ztrace_rebuilt.h"

int main(void)
{
    zt_rebuilt_START(7);
    zt_rebuilt_STEP("load", 2);
    zt_rebuilt_END("ok");
    return 0;
}
