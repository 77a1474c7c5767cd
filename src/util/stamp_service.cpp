/*
 * Forwards build-stamp questions to a library whose calls are looked up by name at run time. The
 * public functions fetch one shared table of pointers through service() and pass their arguments
 * on unchanged. A null table means no service, and they then answer without calling anything.
 */
#include "stamp_service.h"

#include <zorvo/buildinfo.h>

#include "dl_calls.h"

#include <cstdio>

namespace zorvo::stamps {
namespace {

using zorvo::dl::bind;

// decltype takes the types from the header's declarations without referring to the symbols, so
// nothing here needs linking against the library.
struct Service {
    decltype(&::buildinfo_proctag_string) proctag_string;
    decltype(&::buildinfo_version_string) version_string;
    decltype(&::buildinfo_version_free) version_free;
};

// Found where libzorvo's own dependencies are.
constexpr char kSoname[] = "libzbuildinfo.so.1";

bool bind_all(void *h, Service &s) noexcept
{
    // Stops at the first name that fails, so s may be left partly filled when this returns false.
    return bind(h, "buildinfo_proctag_string", &s.proctag_string) &&
           bind(h, "buildinfo_version_string", &s.version_string) &&
           bind(h, "buildinfo_version_free", &s.version_free);
}

// An installation without it: every file then reads as unstamped.
void say_missing() noexcept
{
    // dlerror() returns null when no error is pending, and %s must not be given null.
    const char *why = dlerror();
    fprintf(stderr, "libzorvo: cannot load the build-information service: %s\n", why ? why : "no such calls");
}

const Service *service() noexcept
{
    return zorvo::dl::Library<Service, kSoname, bind_all, say_missing>::get();
}

} // namespace

int proctag_string(const char *path, char *dst, size_t size) noexcept
{
    const Service *s = service();
    return s ? s->proctag_string(path, dst, size) : 0;
}

char *version_string(const char *argv0) noexcept
{
    const Service *s = service();
    return s ? s->version_string(argv0) : nullptr;
}

void version_free(char *text) noexcept
{
    if (const Service *s = service())
        s->version_free(text);
}

} // namespace zorvo::stamps
