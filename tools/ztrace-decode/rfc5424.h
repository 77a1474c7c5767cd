// Trace messages as syslog messages (RFC 5424), for the syslog pipeline that
// collects the logs of many boards.
//
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID [ztrace@EN tid= level= ...] BOM MSG
//
// APP-NAME is the program's short name, PROCID the pid, MSGID the module
// ("-" for the unregistered one), MSG the decoded text. The structured-data
// element carries the record's fields and its arguments (a1, a2, ...).
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_RFC5424_H
#define ZORVO_TOOLS_ZTRACE_DECODE_RFC5424_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decoder.h"

namespace ztrace::decode {

// The enterprise number of the structured-data elements unless --enterprise
// names the operator's own: 32473, which RFC 5612 reserves for documentation
// and examples, so the elements collide with no organisation's real ones.
constexpr uint32_t kDefaultEnterprise = 32473;

struct SyslogOptions {
    unsigned facility = 16; // local0
    uint32_t enterprise = kDefaultEnterprise;
    std::string hostname; // "" for the machine's own
};

// Syslog severity of a trace level: 0-2 crit, 3 err, 4 warning, 5 notice,
// 6 info, 7 debug.
unsigned severity_of_level(unsigned level);

// A facility by name (kern, user, daemon, ..., local0 to local7) or number 0-23.
std::optional<unsigned> parse_facility(std::string_view text);

// One message for a decoded record; `seq` is its place in its thread's
// record (see position_of in dir_follow.h).
std::string rfc5424_message(const SyslogOptions &o, const TraceFile &file, const Record &record,
                            const Decoded &decoded, uint64_t seq);

// The follower's own report of messages that the ring overwrote before they
// could be sent: `tid` 0 when their thread is not known. `chunk` and `claim`
// name the reuse that cost them, so that a report sent twice reads as one.
std::string rfc5424_loss_message(const SyslogOptions &o, const TraceFile &file, uint32_t tid, uint64_t count,
                                 uint32_t chunk, uint32_t claim);

// Appends `s` as a PARAM-VALUE: '"', '\' and ']' escaped, bytes that are not
// UTF-8 as U+FFFD. Exposed for tests.
void append_sd_value(std::string *out, std::string_view s);

} // namespace ztrace::decode

#endif
