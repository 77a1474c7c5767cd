// The cursor of a directory follower: per trace file, what the receiver has
// acknowledged of each thread, and what the follower knew of each chunk, so
// that a follower started again resumes where the last one was acknowledged
// and tells the messages overwritten meanwhile.
//
// The file is text, rewritten whole (a temporary file beside it, fsync,
// rename), so that it is always the old or the new one:
//   ztrace-cursor 1
//   file <pid> <path, %XX for bytes outside printable ASCII and for '%'>
//   chunk <index> <claim> <tid> <lost> <acknowledged records>
//   thread <tid> <position of its last acknowledged record>
// "chunk" and "thread" lines belong to the "file" line before them.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_CURSOR_H
#define ZORVO_TOOLS_ZTRACE_DECODE_CURSOR_H

#include <cstdint>
#include <map>
#include <string>

namespace ztrace::decode {

struct ChunkCursor {
    uint32_t claim = 0; // the chunk header's seq: claim + 1, 0 while free
    uint32_t tid = 0;
    uint32_t lost = 0;  // the chunk header's count of overwritten messages
    uint32_t acked = 0; // records of this use of the chunk acknowledged
};

struct FileCursor {
    uint32_t pid = 0;
    std::map<uint32_t, ChunkCursor> chunks;
    std::map<uint32_t, uint64_t> threads; // tid -> position (see dir_follow.h)
};

using Cursor = std::map<std::string, FileCursor>;

// A missing file is an empty cursor; one that does not read as a cursor is an
// error (resuming from nothing would send everything again).
bool load_cursor(const std::string &path, Cursor *out, std::string *error);
bool save_cursor(const std::string &path, const Cursor &cursor, std::string *error);

} // namespace ztrace::decode

#endif
