// The selection of the running process table, and the lookups between tags
// and names. Every lookup walks all records in table order, the zero-filled
// ones included.
#include "proctable.h"

#include <zorvo/env.h>
#include <zorvo/platform.h>

#include "ztrace_procutil.h"

#include <zproc_tables.h>

#include <atomic>
#include <cstring>

namespace zorvo::procutil {
namespace {

using proctables::kTables;

// Null until selected. Threads that race on first use compute the same table;
// a reader that sees the pointer sees the constant table behind it.
constinit std::atomic<const zproc_entry *> g_running{nullptr};

const zproc_entry *table_of_family(int family) noexcept
{
    for (const auto &t : kTables) {
        if (t.family >= 0 && t.family == family)
            return t.table;
    }
    return zproc_tavel_fetch_zproclist();
}

const zproc_entry *select_table() noexcept
{
    int family = get_platform_family();
    if (family == ZORVO_FAMILY_TAVEL) {
        const char *variant = get_image_variant();
        if (!variant) {
            zt_procutil_IMAGE_VARIANT_FAILED();
            return zproc_tavel_fetch_zproclist();
        }
        return strcmp(variant, "orrin") == 0 ? zproc_orrin_fetch_zproclist() : zproc_tavel_fetch_zproclist();
    }
    // Families without a table of their own (22, 30, 39, anything else) run
    // the tavel table.
    return table_of_family(family);
}

template <class Field> const char *field_of(uint32_t tag, Field field) noexcept
{
    if (tag == ZPROC_SELF)
        tag = zorvo_proctag_self();
    const zproc_entry *r = record_of(tag);
    return r ? field(*r) : nullptr;
}

// The tag of the first record whose text `field` equals `name`, or ZPROC_NONE.
template <class Field> uint32_t tag_by_text(const char *name, Field field) noexcept
{
    const zproc_entry *t = running_table();
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (strcmp(field(t[i]), name) == 0)
            return t[i].tag;
    }
    return ZPROC_NONE;
}

} // namespace

const zproc_entry *running_table() noexcept
{
    const zproc_entry *t = g_running.load(std::memory_order_acquire);
    if (t)
        return t;
    t = select_table();
    const zproc_entry *expected = nullptr;
    // The first selection stands, whatever a racing thread found.
    if (!g_running.compare_exchange_strong(expected, t, std::memory_order_acq_rel))
        return expected;
    return t;
}

const zproc_entry *record_of(uint32_t tag) noexcept
{
    const zproc_entry *t = running_table();
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (t[i].tag == tag)
            return &t[i];
    }
    return nullptr;
}

const char *tag_name_for_message(uint32_t tag) noexcept
{
    if (tag == ZPROC_TEST)
        return "ZPROC_TEST";
    const zproc_entry *r = record_of(tag);
    return r ? r->tag_name : nullptr;
}

} // namespace zorvo::procutil

using namespace zorvo::procutil;

extern "C" const zproc_entry *zorvo_get_proclist(void) noexcept
{
    return running_table();
}

extern "C" uint32_t zorvo_proclist_size(void) noexcept
{
    return ZPROC_TABLE_SIZE;
}

extern "C" const char *zorvo_proctag_enum_to_str(uint32_t tag) noexcept
{
    if (tag == ZPROC_SELF)
        tag = zorvo_proctag_self();
    if (tag == ZPROC_TEST)
        return "ZPROC_TEST";
    return field_of(tag, [](const zproc_entry &r) { return r.tag_name; });
}

extern "C" const char *zorvo_proctag_to_name_short(uint32_t tag) noexcept
{
    return field_of(tag, [](const zproc_entry &r) { return r.name_short; });
}

extern "C" const char *zorvo_proctag_to_name_long(uint32_t tag) noexcept
{
    return field_of(tag, [](const zproc_entry &r) { return r.name_long; });
}

extern "C" const char *zorvo_proctag_to_name_proc(uint32_t tag) noexcept
{
    return field_of(tag, [](const zproc_entry &r) { return r.name_proc; });
}

extern "C" uint32_t zorvo_proctag_str_to_enum(const char *name) noexcept
{
    if (!name)
        return ZPROC_NONE;
    uint32_t tag = tag_by_text(name, [](const zproc_entry &r) { return r.tag_name; });
    if (tag != ZPROC_NONE)
        return tag;
    static constexpr struct {
        const char *name;
        uint32_t tag;
    } kFixed[] = {
        {"ZPROC_SELF", ZPROC_SELF},
        {"ZPROC_ANY", ZPROC_ANY},
        {"ZPROC_UNKNOWN", ZPROC_UNKNOWN},
        {"ZPROC_MULTI_THREAD_TEST", ZPROC_MULTI_THREAD_TEST},
    };
    for (const auto &f : kFixed) {
        if (strcmp(name, f.name) == 0)
            return f.tag;
    }
    if (env_is_zorvo_dynamic_launch())
        return ZPROC_TEST;
    return strcmp(name, "ZPROC_TEST") == 0 ? ZPROC_TEST : ZPROC_NONE;
}

extern "C" uint32_t zorvo_procname_str_to_enum(const char *name) noexcept
{
    if (!name)
        return ZPROC_NONE;
    return tag_by_text(name, [](const zproc_entry &r) { return r.name_proc; });
}

extern "C" int zorvo_proctag_valid(uint32_t tag) noexcept
{
    return tag < 40 || tag == ZPROC_SELF || tag == ZPROC_ANY;
}
