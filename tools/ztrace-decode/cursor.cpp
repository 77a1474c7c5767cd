/*
 * Stores a follower's progress as lines of words and reads it back strictly. Saving escapes each
 * path into a single word, so that loading can split lines at white space, and replaces the old
 * file only after the new text is on disk. Loading attaches each chunk or thread line to the
 * latest file line, and the first line it cannot read empties the result and fails the whole load.
 */
#include "cursor.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ztrace::decode {
namespace {

constexpr std::string_view kMagic = "ztrace-cursor 1";

// Space and newline fall outside the kept range, so a path cannot break the line format: "a b"
// becomes a%20b. The unsigned char keeps bytes above 0x7f from giving a negative index into hex.
std::string escape_path(const std::string &p)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Accepts only the upper-case hex that escape_path writes, and refuses a cut-off escape or an
// empty path.
bool unescape_path(std::string_view s, std::string *out)
{
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            *out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return false;
        int hi = nibble(s[i + 1]), lo = nibble(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return !out->empty();
}

// Reads one word that must be a number as a whole. from_chars refuses a minus sign for unsigned
// types and values too large for T, where extracting with >> could wrap -1 to a huge count.
template <typename T> bool number(std::istringstream &in, T *v)
{
    std::string w;
    if (!(in >> w))
        return false;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), *v);
    return ec == std::errc() && end == w.data() + w.size();
}

bool write_all(int fd, const std::string &s)
{
    for (size_t done = 0; done < s.size();) {
        ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure, since retrying it could loop forever.
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool load_cursor(const std::string &path, Cursor *out, std::string *error)
{
    out->clear();
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT)
            return true;
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    size_t n = 0;
    FileCursor *file = nullptr;
    auto bad = [&] {
        *error = path + ": line " + std::to_string(n) + " does not read as a cursor";
        out->clear();
        return false;
    };
    while (std::getline(in, line)) {
        ++n;
        if (n == 1) {
            if (line != kMagic)
                return bad();
            continue;
        }
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "file") {
            uint32_t pid = 0;
            std::string name, p;
            if (!number(words, &pid) || !(words >> name) || !unescape_path(name, &p))
                return bad();
            // Map nodes do not move when others are inserted, so this pointer stays good while
            // later lines fill the entry.
            file = &(*out)[p];
            file->pid = pid;
        } else if (kind == "chunk" && file) {
            uint32_t i = 0;
            ChunkCursor c;
            if (!number(words, &i) || !number(words, &c.claim) || !number(words, &c.tid) || !number(words, &c.lost) ||
                !number(words, &c.acked))
                return bad();
            file->chunks[i] = c;
        } else if (kind == "thread" && file) {
            uint32_t tid = 0;
            uint64_t pos = 0;
            if (!number(words, &tid) || !number(words, &pos))
                return bad();
            file->threads[tid] = pos;
        } else {
            return bad();
        }
    }
    // An empty file lacks even the magic line, so it is an error, unlike a missing one.
    if (n == 0)
        return bad();
    return true;
}

bool save_cursor(const std::string &path, const Cursor &cursor, std::string *error)
{
    std::string s(kMagic);
    s += '\n';
    for (const auto &[name, f] : cursor) {
        s += "file " + std::to_string(f.pid) + " " + escape_path(name) + "\n";
        for (const auto &[i, c] : f.chunks)
            s += "chunk " + std::to_string(i) + " " + std::to_string(c.claim) + " " + std::to_string(c.tid) + " " +
                 std::to_string(c.lost) + " " + std::to_string(c.acked) + "\n";
        for (const auto &[tid, pos] : f.threads)
            s += "thread " + std::to_string(tid) + " " + std::to_string(pos) + "\n";
    }
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an incomplete file.
    bool ok = fd >= 0 && write_all(fd, s) && fsync(fd) == 0;
    // Kept at once because the close and unlink below may overwrite errno.
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        *error = path + ": cannot write the cursor: " + std::strerror(saved);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself outlives a power cut once the directory is written.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new cursor is already in place, so a failure here does not fail the save.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

} // namespace ztrace::decode
