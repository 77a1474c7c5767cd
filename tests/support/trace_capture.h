// The messages that a test process recorded, decoded in process: its own so
// far (<ZTRACE_DIR>/<program>.<pid>.ztr, as the test main sets up), or those
// of a child that recorded into a file of the test's choosing.
#ifndef ZORVO_TESTS_SUPPORT_TRACE_CAPTURE_H
#define ZORVO_TESTS_SUPPORT_TRACE_CAPTURE_H

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace ztest {

struct TracedMessage {
    std::string module; // registered name; "" for identifier 0
    int level = -1;
    int flags = 0;
    int catalogue = -1; // -1 when its catalogue is not found
    int index = -1;
    std::string text; // filled in with the recorded arguments

    bool operator==(const TracedMessage &) const = default;
};

std::ostream &operator<<(std::ostream &os, const TracedMessage &m);

// Every message of a trace file in the order it was recorded (one thread);
// none when the file holds no trace. With `backtraces`, a backtrace record
// appears too, at its place: index -1, text "<backtrace>", with the module
// and level it was recorded under.
std::vector<TracedMessage> trace_file(const std::string &path, bool backtraces = false);

// Every message of this process so far.
std::vector<TracedMessage> own_trace();

// Messages recorded since a mark: `TraceMark m; ...; m.since()`.
class TraceMark {
public:
    TraceMark() : count_(own_trace().size()) {}
    std::vector<TracedMessage> since() const;

private:
    size_t count_;
};

// A trace file for a child process to record into (its ZTRACE_FILE), in a
// fresh directory that goes away with it.
class ChildTraceFile {
public:
    ChildTraceFile();
    ~ChildTraceFile();
    ChildTraceFile(const ChildTraceFile &) = delete;
    ChildTraceFile &operator=(const ChildTraceFile &) = delete;

    const std::string &path() const { return file_; }
    // Removes what a child recorded, for the next one.
    void clear() const;

private:
    std::string dir_, file_;
};

} // namespace ztest

#endif
