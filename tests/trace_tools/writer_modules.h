/* The watchdog's and the event library's modules of the test program. */
#ifndef ZORVO_TESTS_TRACE_TOOLS_WRITER_MODULES_H
#define ZORVO_TESTS_TRACE_TOOLS_WRITER_MODULES_H

#include <zorvo/ztrace.h>

extern uint16_t writer_wdog_id;
extern uint32_t writer_wdog_word;
extern uint16_t writer_evloop_id;
extern uint32_t writer_evloop_word;

#endif
