/* The module identifier of the race catalogue: a plain variable. */
#ifndef ZORVO_TESTS_TRACE_TOOLS_RACE_MODULE_H
#define ZORVO_TESTS_TRACE_TOOLS_RACE_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
#endif
    uint16_t g_race_module_id;

#endif
