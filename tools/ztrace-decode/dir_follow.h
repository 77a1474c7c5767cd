// ztrace-decode --follow DIR: every trace of a directory as its processes
// record them, files of processes that start later included, merged into one
// stream in time order, to standard output or to a syslog receiver.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_DIR_FOLLOW_H
#define ZORVO_TOOLS_ZTRACE_DECODE_DIR_FOLLOW_H

#include <cstdint>
#include <string>

#include "rfc5424.h"
#include "session.h"

namespace ztrace::decode {

struct DirFollowOptions {
    std::string dir;
    std::string to;     // the sink (sink.h); "" for standard output
    std::string cursor; // "" for none
    SyslogOptions syslog;
};

// A record's place in its thread's records, increasing with every record the
// thread writes: its chunk's claim and where it starts in the chunk. The
// "seq" of the syslog messages; a thread's next chunk leaves a gap.
constexpr uint64_t position_of(uint32_t claim, uint32_t record_start_in_chunk)
{
    // Chunks are at most 16 MiB: 2^21 record starts.
    return uint64_t{claim} << 21 | record_start_in_chunk / 8;
}

// Follows until SIGINT or SIGTERM, then sends what is left and waits for it to
// be acknowledged; returns the exit status.
int follow_directory(Session &session, const DirFollowOptions &options);

} // namespace ztrace::decode

#endif
