/* Calls of typed emitters from C; with BAD_CASE set, one that does not fit. */
#include "ztrace_rt.h"

int main(void)
{
    zt_rt_TEXT_NUM("ok", 1u);
#if BAD_CASE == 1
    zt_rt_TEXT_NUM(1u, "swapped");      /* number and text swapped */
#elif BAD_CASE == 2
    zt_rt_TEXT(42);                     /* number for a text */
#elif BAD_CASE == 3
    zt_rt_NUM("text");                  /* text for a number */
#elif BAD_CASE == 4
    zt_rt_NUM_NUM(1, 2, 3);             /* too many arguments */
#endif
    return 0;
}
