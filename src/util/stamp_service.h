// The build-information service (libzbuildinfo), loaded by the first question
// about a build stamp: most processes never ask one, and need not map it, and
// libelf after it, at start-up.
#ifndef ZORVO_SRC_UTIL_STAMP_SERVICE_H
#define ZORVO_SRC_UTIL_STAMP_SERVICE_H

#include <cstddef>

namespace zorvo::stamps {

// buildinfo_proctag_string(); 0 also when the service cannot be loaded.
int proctag_string(const char *path, char *dst, size_t size) noexcept;
// buildinfo_version_string(); null also when the service cannot be loaded.
char *version_string(const char *argv0) noexcept;
// buildinfo_version_free().
void version_free(char *text) noexcept;

} // namespace zorvo::stamps

#endif
