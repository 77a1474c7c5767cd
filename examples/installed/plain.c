/* Built with pkg-config alone: uses the library's headers and libraries. */
#include <zorvo/trace.h>
#include <zorvo/ztrace.h>

#include <stdio.h>

int main(void)
{
    libzorvo_trace_init();
    printf("module zorvo registered as %u\n", (unsigned)g_libzorvo_trace_module_id);
    return g_libzorvo_trace_module_id != 0 ? 0 : 1;
}
