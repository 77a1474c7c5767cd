// The facility's trace module, "errlog"; the catalogue's module expression.
#ifndef ZORVO_ERRLOG_MODULE_H
#define ZORVO_ERRLOG_MODULE_H

#include <stdint.h>

// Registers the module on first use; 0 while the trace cannot register it.
uint16_t errlog_trace_module_id() noexcept;

#endif
