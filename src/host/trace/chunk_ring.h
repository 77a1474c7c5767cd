// What the recorder keeps beside its file, in private memory, for the chunk
// ring and for reserving the file's blocks as they come into use.
#ifndef ZORVO_SRC_HOST_TRACE_CHUNK_RING_H
#define ZORVO_SRC_HOST_TRACE_CHUNK_RING_H

#include "ztr_file.h"

#include <cstddef>
#include <cstdint>

namespace ztr {

// Per chunk, the chunk its last writer claimed after it (a claim_ref). A cache
// line each: only the chunk's own thread writes and reads it, so that claims
// of other threads never touch it.
struct alignas(64) ChunkLink {
    uint64_t next;
};

// The largest file has (1024 MiB - header) / chunk size chunks.
constexpr uint32_t kMaxChunks = ((1024u << 20) - ZTR_HEADER_SIZE) / ZTR_CHUNK_SIZE;
constexpr uint32_t kHeaderPages = ZTR_HEADER_SIZE / ZTR_HEADER_PAGE;

// Which parts of the file have their blocks: two bits per header page and per
// chunk (0 not yet, 1 being reserved, 2 reserved). A store into a block that
// was never reserved ends the process with SIGBUS when the file system is
// full, so nothing is read or written there before it is reserved.
//
// The header pages' bits are the process's own memory, which a forked child
// keeps: it reads the module names of its parent's file by them.
extern uint32_t g_header_pages[(kHeaderPages + 15) / 16];

// The chunks' bits, in private memory beside the Live page, which a forked
// child gets zeroed.
struct Space {
    uint32_t refused; // a chunk could not be reserved: claims keep to those reserved
    uint32_t chunks[(kMaxChunks + 15) / 16];
};

// The private mapping: the Space, then the links from the next page on.
constexpr size_t kLinksOffset = (sizeof(Space) + 4095) & ~size_t{4095};

inline ChunkLink *links_of(Space *space) noexcept
{
    return reinterpret_cast<ChunkLink *>(reinterpret_cast<unsigned char *>(space) + kLinksOffset);
}

inline size_t space_size(uint32_t chunk_count) noexcept
{
    return kLinksOffset + ((static_cast<size_t>(chunk_count) * sizeof(ChunkLink) + 4095) & ~size_t{4095});
}

inline bool page_reserved(size_t page) noexcept
{
    return (__atomic_load_n(&g_header_pages[page / 16], __ATOMIC_ACQUIRE) >> (page % 16 * 2) & 3u) == 2;
}

// Reserves `len` bytes at `off` of the file: its blocks are allocated, or,
// where the file system has no fallocate, written as zeros (the caller
// reserves each range once, before anything else writes there).
bool reserve_blocks(int fd, size_t off, size_t len) noexcept;

} // namespace ztr

#endif
