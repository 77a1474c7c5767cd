// The build-information service: a file's stamped process tag name, and the
// version text of the running program.
#include <zorvo/buildinfo.h>
#include <zorvo/talloc.h>

#include "stamp_records.h"
#include "stamp_section.h"

#include <cstdio>
#include <cstring>
#include <string_view>

using zorvo::buildinfo::stamp_record_text;
using zorvo::buildinfo::StampSection;

extern "C" int buildinfo_proctag_string(const char *path, char *dst, size_t size) noexcept
{
    if (!path || !dst || size == 0)
        return 0;
    StampSection section(path);
    auto name = stamp_record_text(section.bytes(), BUILDINFO_RECORD_PROCTAG);
    // A name cut to the destination could name another process: no name then.
    if (!name || name->empty() || name->size() >= size)
        return 0;
    memcpy(dst, name->data(), name->size());
    dst[name->size()] = '\0';
    return 1;
}

namespace {

std::string_view program_name(const char *argv0) noexcept
{
    if (!argv0 || !*argv0)
        return "unknown";
    const char *slash = strrchr(argv0, '/');
    std::string_view name = slash ? slash + 1 : argv0;
    return name.empty() ? "unknown" : name;
}

char *join(std::initializer_list<std::string_view> parts) noexcept
{
    size_t n = 1;
    for (std::string_view p : parts)
        n += p.size();
    // Tracked like every allocation of the system, so a process's exit report
    // shows a version text it never released, and tests can make it fail.
    char *text = static_cast<char *>(TRACKED_MALLOC(TRACKED_TYPE_BYTE, "buildinfo", n));
    if (!text)
        return nullptr;
    char *q = text;
    for (std::string_view p : parts) {
        memcpy(q, p.data(), p.size());
        q += p.size();
    }
    *q = '\0';
    return text;
}

} // namespace

extern "C" char *buildinfo_version_string(const char *argv0) noexcept
{
    std::string_view name = program_name(argv0);
    StampSection section("/proc/self/exe");
    auto text = stamp_record_text(section.bytes(), BUILDINFO_RECORD_TEXT);
    if (!text || text->empty())
        return join({name, ": no build information"});
    if (text->back() == '\n')
        text->remove_suffix(1);
    auto tag = stamp_record_text(section.bytes(), BUILDINFO_RECORD_PROCTAG);
    if (tag && !tag->empty())
        return join({name, " (", *tag, ")\n", *text});
    return join({name, "\n", *text});
}

extern "C" void buildinfo_version_free(char *text) noexcept
{
    tracked_free(text);
}
