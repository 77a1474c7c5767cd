// Where a follower's messages go: standard output, a local syslog socket, or a
// RELP receiver. A sink keeps trying until the receiver takes a message,
// waiting longer after each failure, and says how many of the messages it was
// given the receiver has acknowledged: the follower's cursor moves only that
// far, so a follower that is killed sends nothing acknowledged again.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_SINK_H
#define ZORVO_TOOLS_ZTRACE_DECODE_SINK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace ztrace::decode {

class Sink {
  public:
    virtual ~Sink() = default;
    // Hands over one message, retrying while the receiver is away; false when
    // the run stops first, or the output cannot be written at all.
    virtual bool send(std::string_view message) = 0;
    // Of the messages sent so far, how many (from the first) the receiver has
    // acknowledged.
    virtual uint64_t acknowledged() const = 0;
    // Learns whether everything sent is acknowledged, and waits for it;
    // false when the run stops first.
    virtual bool settle() = 0;
};

// Waits between attempts to reach a receiver: 100 ms, doubling up to 5 s,
// back to the start after a success. Ends at once when `stop` is set.
class Backoff {
  public:
    explicit Backoff(const std::atomic<bool> &stop) : stop_(stop) {}
    // Sleeps for the next delay; false when the run is to stop.
    bool wait();
    void reset() { delay_ms_ = 0; }

  private:
    const std::atomic<bool> &stop_;
    long delay_ms_ = 0;
};

// The sink of --to: "relp:HOST:PORT" or "unix:PATH"; "" for `out`, one
// message a line. nullptr and *error when the text names none (or RELP was
// not built in). Failures to reach a receiver are told on `err`.
std::unique_ptr<Sink> make_sink(const std::string &spec, std::ostream &out, std::ostream &err,
                                const std::atomic<bool> &stop, std::string *error);

std::unique_ptr<Sink> make_unix_sink(const std::string &path, std::ostream &err, const std::atomic<bool> &stop);
// Null where this build has no RELP.
std::unique_ptr<Sink> make_relp_sink(const std::string &host, const std::string &port, std::ostream &err,
                                     const std::atomic<bool> &stop);

} // namespace ztrace::decode

#endif
