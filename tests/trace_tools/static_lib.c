/*
 * Traces a text, then a count beside 2^40, which needs 64 bits.
 */
#include "static_lib.h"

#include "ztrace_staticlib.h"

uint16_t static_lib_module_id;
uint32_t static_lib_module_word;

void static_lib_report(const char *what, uint32_t n)
{
    zt_staticlib_HELLO(what);
    zt_staticlib_COUNT(n, 1ull << 40);
}
