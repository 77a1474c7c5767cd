/*
 * Looks up libuv's functions by name on first use and shares one table of them.
 */
#include "uv_library.h"

#include "dl_calls.h"

namespace evloop {
namespace {

constexpr char kSoname[] = "libuv.so.1";

bool bind_all(void *h, UvLibrary &l) noexcept
{
    bool ok = true;
// After one missing symbol, && skips the remaining lookups.
#define EVLOOP_UV_BIND(name) ok = ok && zorvo::dl::bind(h, "uv_" #name, &l.name);
    EVLOOP_UV_CALLS(EVLOOP_UV_BIND)
#undef EVLOOP_UV_BIND
    return ok;
}

using Uv = zorvo::dl::Library<UvLibrary, kSoname, bind_all>;

} // namespace

const UvLibrary *load_uv() noexcept
{
    return Uv::get();
}

const UvLibrary &uv() noexcept
{
    // Non-null once load_uv has succeeded.
    return *Uv::get();
}

} // namespace evloop
