// Tag switching: a process takes the identity stamped into a library it has
// loaded.
#include <zorvo/procutil.h>

#include "own_tag.h"
#include "stamp_service.h"
#include "procutil_module.h"
#include "proctable.h"
#include "ztrace_procutil.h"

#include <cstdio>
#include <dlfcn.h>
#include <link.h>

using namespace zorvo::procutil;

extern "C" uint32_t zorvo_switch_proctag(const char *name, void *handle) noexcept
{
    procutil_trace_module();
    if (!handle)
        return ZPROC_NONE;
    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        zt_procutil_NO_LINKMAP(name, dlerror());
        return ZPROC_NONE;
    }
    char path[256];
    snprintf(path, sizeof path, "%s", map->l_name ? map->l_name : ""); // cut to fit, like strlcpy
    zt_procutil_LIB_ABSPATH(path, name);

    char stamped[64];
    if (!zorvo::stamps::proctag_string(path, stamped, sizeof stamped))
        return ZPROC_NONE;
    uint32_t tag = zorvo_proctag_str_to_enum(stamped);
    zt_procutil_LIB_PROCTAG(stamped, name);

    uint32_t old = g_own_tag.load(std::memory_order_relaxed);
    uint32_t described = old == ZPROC_SELF ? zorvo_proctag_self() : old;
    zt_procutil_SWITCH_PROCTAG(tag_name_for_message(described), int32_t(old), stamped, int32_t(tag));
    g_own_tag.store(tag, std::memory_order_relaxed);
    return tag;
}
