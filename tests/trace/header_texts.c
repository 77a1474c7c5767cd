/* Emitters whose texts hold comment marks, called from C. */
#include "ztrace_ht.h"

int main(void)
{
    zt_ht_GLOB(3u);
    zt_ht_CLOSE("x");
    zt_ht_SLASHES();
    return 0;
}
