/* The fuzz seed of the symboliser: a small shared object with a catalogue
 * section, symbols and line information; its code is never run. */
#include "ztrace_symbolize_seed.h"

__attribute__((visibility("default"))) int symbolize_seed_sum(int n);
__attribute__((visibility("default"))) int symbolize_seed_twice(int n);

static int step(int v, int i)
{
    return v * 3 + i;
}

__attribute__((visibility("default"))) int symbolize_seed_sum(int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = step(v, i);
    zt_symbolize_seed_SUM(v);
    return v;
}

__attribute__((visibility("default"))) int symbolize_seed_twice(int n)
{
    return symbolize_seed_sum(n) + symbolize_seed_sum(n + 1);
}
