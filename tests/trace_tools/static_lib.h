/* A static library that traces, linked into a program that traces too. */
#ifndef ZORVO_TESTS_TRACE_TOOLS_STATIC_LIB_H
#define ZORVO_TESTS_TRACE_TOOLS_STATIC_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint16_t static_lib_module_id;
extern uint32_t static_lib_module_word;

void static_lib_report(const char *what, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
