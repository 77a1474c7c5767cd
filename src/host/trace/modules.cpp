// Module registration: a module's identifier is its slot in the file's module
// table plus one, so the decoder can print the module's name.
#include "helpers.h"
#include "recorder.h"

#include <zorvo/ztrace.h>

#include <cstring>


namespace ztr {
namespace {

// The identifier of `name`: an earlier registration of the same name, or a new slot.
uint16_t module_id(State *s, const char *name) noexcept
{
    uint32_t n = __atomic_load_n(&s->hdr->module_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < n && i < ZTR_MAX_MODULES; ++i)
        if (header_readable(s, module_offset(i)) && name_published(module_slot(s->base, i).name) &&
            strncmp(module_slot(s->base, i).name, name, ZTR_MODULE_NAME - 1) == 0)
            return static_cast<uint16_t>(i + 1);
    uint32_t i = __atomic_fetch_add(&s->hdr->module_count, 1u, __ATOMIC_ACQ_REL);
    if (i >= ZTR_MAX_MODULES || !reserve_header(s, module_offset(i), sizeof(ztr_module_slot)))
        return 0;
    // Two threads that register one new name at once may both get a slot;
    // both identifiers then carry the name.
    start_module_level(s, static_cast<uint16_t>(i + 1), name);
    publish_name(module_slot(s->base, i).name, ZTR_MODULE_NAME, name);
    return static_cast<uint16_t>(i + 1);
}

} // namespace
} // namespace ztr

extern "C" void ztrace_module_init_fn(const char *name, uint16_t *id, uint32_t *word) noexcept
{
    if (!name || !*name || !id || __atomic_load_n(id, __ATOMIC_ACQUIRE) != 0)
        return;
    ztr::prepare_process();
    ztr::State *s = ztr::state();
    if (!s)
        return;
    uint16_t fresh = ztr::module_id(s, name);
    if (fresh == 0)
        return;
    uint16_t expected = 0;
    // Two threads registering at once: the first identifier written is kept.
    __atomic_compare_exchange_n(id, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    if (word)
        __atomic_store_n(word, 1u, __ATOMIC_RELEASE);
}

extern "C" {
constinit uint16_t ztrace_app_module = 0;
}

extern "C" uint16_t ztrace_app_module_id(void) noexcept
{
    static constinit uint32_t word = 0;
    uint16_t v = __atomic_load_n(&ztrace_app_module, __ATOMIC_ACQUIRE);
    if (v != 0)
        return v;
    const char *name = ztr::program_name("app");
    ztrace_module_init_fn(name, &ztrace_app_module, &word);
    return __atomic_load_n(&ztrace_app_module, __ATOMIC_ACQUIRE);
}
