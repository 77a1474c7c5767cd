// What the database path operations share: the path formatter of the
// location- and bay-based layouts, and the numbered bay of the _baynum calls.
#ifndef ZORVO_SRC_ENV_DBPATH_FORMAT_H
#define ZORVO_SRC_ENV_DBPATH_FORMAT_H

#include <cstdint>

namespace zorvo::dbpath {

// Writes <root>/[<fru>/tdldb/][<slot>/]<bay>[/<db>] into dst, cut to size - 1
// characters; `fru`, `slot` and `db` may be null (left out), `root` and `bay`
// may not. Reports a root request and a FRU text. Returns dst.
char *format(const char *root, const char *fru, const char *slot, const char *bay, const char *db, char *dst,
             uint32_t size) noexcept;

// A bay number as the operations' bay text, "%d".
struct BayNumber {
    explicit BayNumber(int32_t bay) noexcept;
    char text[32];
};

} // namespace zorvo::dbpath

#endif
