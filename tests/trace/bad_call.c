/* Calls of typed emitters from C; with BAD_CASE set, one that does not fit.
 * The bad cases are built without -Werror: each must be an error by itself. */
#include "ztrace_rt.h"

#include <stddef.h>
#include <stdint.h>

enum colour { RED, GREEN };

int main(void)
{
    /* What fits: texts as pointers, arrays and NULL; every integer up to the
     * conversion's width, enumerations and characters included. */
    char name[8] = "name";
    const char *none = NULL;
    unsigned char byte = 7;
    short small = -3;
    int x = 0;
    zt_rt_TEXT_NUM("ok", 1u);
    zt_rt_TEXT_NUM(name, byte);
    zt_rt_TEXT(NULL);
    zt_rt_TEXT(none);
    zt_rt_NUM_NUM(small, GREEN);
    zt_rt_NUM('c');
    zt_rt_WIDE_NUM(UINT64_C(1) << 40, (enum colour)RED);
    zt_rt_WIDE((long long)-1);
    zt_rt_POINTER(&x);
    zt_rt_POINTER(NULL);
#if BAD_CASE == 1
    zt_rt_TEXT_NUM(1u, "swapped");      /* number and text swapped */
#elif BAD_CASE == 2
    zt_rt_TEXT(42);                     /* number for a text */
#elif BAD_CASE == 3
    zt_rt_NUM("text");                  /* text for a number */
#elif BAD_CASE == 4
    zt_rt_NUM_NUM(1, 2, 3);             /* too many arguments */
#elif BAD_CASE == 5
    zt_rt_NUM(INT64_C(1) << 40);        /* 64-bit value for a 32-bit conversion */
#elif BAD_CASE == 6
    zt_rt_NUM(1.5);                     /* floating-point value for a number */
#elif BAD_CASE == 7
    zt_rt_TEXT(&x);                     /* pointer to a number for a text */
#elif BAD_CASE == 8
    zt_rt_POINTER(42);                  /* number for a pointer */
#endif
    return 0;
}
