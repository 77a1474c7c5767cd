// The chunk ring's interface to the set-up: what the set-up maps beside the
// file for the claims.
#ifndef ZORVO_SRC_HOST_TRACE_CHUNK_RING_H
#define ZORVO_SRC_HOST_TRACE_CHUNK_RING_H

#include <cstdint>

namespace ztr {

// Per chunk, the chunk its last writer claimed after it (a claim_ref). A cache
// line each: only the chunk's own thread writes and reads it, so that claims
// of other threads never touch it.
struct alignas(64) ChunkLink {
    uint64_t next;
};

} // namespace ztr

#endif
