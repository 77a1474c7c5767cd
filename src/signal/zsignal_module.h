// The trace module "zsignal"; the catalogue's module expression.
#ifndef ZORVO_SRC_SIGNAL_ZSIGNAL_MODULE_H
#define ZORVO_SRC_SIGNAL_ZSIGNAL_MODULE_H

#include <stdint.h>

// Registers the module on first use; 0 while the trace cannot register it.
uint16_t zsignal_trace_module() noexcept;

#endif
