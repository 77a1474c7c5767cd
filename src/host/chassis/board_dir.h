// The simulated chassis: items of the board directory (ZORVO_CHASSIS_DIR) or,
// when that is not set, of the built-in default board.
#ifndef ZCHASSIS_BOARD_DIR_H
#define ZCHASSIS_BOARD_DIR_H

#include <climits>
#include <cstddef>

namespace zchassis {

// A path built on the stack; once a part did not fit, the path stays failed.
class PathBuf {
public:
    PathBuf() noexcept { buf_[0] = '\0'; }
    PathBuf(const PathBuf &) = delete;
    PathBuf &operator=(const PathBuf &) = delete;

    PathBuf &add(const char *s) noexcept;
    // Back to the first n characters (a length that size() gave).
    void truncate(size_t n) noexcept;

    bool ok() const noexcept { return ok_; }
    size_t size() const noexcept { return len_; }
    const char *c_str() const noexcept { return buf_; }

private:
    char buf_[PATH_MAX];
    size_t len_ = 0;
    bool ok_ = true;
};

// Reads `item`, a path relative to the board directory such as "board/subtype",
// into dst (size at least 1): 0 with its text, one line end removed, cut to
// size - 1 characters and terminated, and *len (when not null) the number of
// characters written. Otherwise an error code: that of dir_error() when the
// board directory cannot be read, that of the item's fault file, ENOENT when
// the item is missing, EMFILE, ENFILE or ENOMEM when the process has no
// descriptor or memory left to read it, EIO when it cannot be read,
// ENAMETOOLONG; dst is then not written (only a device error in the middle of
// a read can leave part of the text in it).
int read_item(const char *item, char *dst, size_t size, size_t *len) noexcept;

// The code of the fault file `<item>.errno`, 0 when there is none; that of
// dir_error() when the board directory cannot be read.
int item_fault(const char *item) noexcept;

// 0 when `dir`, the board directory, can be read. Otherwise a code that is not
// ENOENT, since the board is then not one without the item but a mistake in
// its configuration: ENODEV when the directory does not exist, ENOTDIR, EACCES,
// ENAMETOOLONG, EMFILE, ENFILE or ENOMEM as the system gave them, else EIO. The first failure of the process is reported on the
// error log, naming the directory.
int dir_error(const char *dir) noexcept;

// The default board's text of `item`, null when it has none.
const char *default_item(const char *item) noexcept;

} // namespace zchassis

#endif
