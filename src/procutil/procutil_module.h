// The trace module "procutil"; the catalogue's module expression.
#ifndef ZORVO_SRC_PROCUTIL_PROCUTIL_MODULE_H
#define ZORVO_SRC_PROCUTIL_PROCUTIL_MODULE_H

#include <stdint.h>

// Registers the module on first use; 0 while the trace cannot register it.
uint16_t procutil_trace_module() noexcept;

#endif
