/*
 * Picks the sink for a --to text, and implements the one that writes to a given stream. That
 * StreamSink counts a message in send but acknowledges it only in settle, after a good flush, so
 * acknowledged stays behind until settle is called. The other sinks come from make_unix_sink and
 * make_relp_sink. Backoff spaces out repeated attempts.
 */
#include "sink.h"

#include <algorithm>
#include <ctime>

namespace ztrace::decode {
namespace {

constexpr long kFirstDelayMs = 100, kLastDelayMs = 5000;

// Standard output: a message is acknowledged once it is written.
class StreamSink : public Sink {
  public:
    explicit StreamSink(std::ostream &out) : out_(out) {}
    bool send(std::string_view m) override
    {
        out_.write(m.data(), static_cast<std::streamsize>(m.size()));
        out_.put('\n');
        ++sent_;
        return static_cast<bool>(out_);
    }
    uint64_t acknowledged() const override { return written_; }
    bool settle() override
    {
        out_.flush();
        // After a failure written_ stays where it was, although send has already counted the
        // message in sent_.
        if (out_)
            written_ = sent_;
        return static_cast<bool>(out_);
    }

  private:
    std::ostream &out_;
    uint64_t sent_ = 0, written_ = 0;
};

} // namespace

bool Backoff::wait()
{
    // Successive calls wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms each, until reset sets
    // the delay to 0.
    delay_ms_ = delay_ms_ == 0 ? kFirstDelayMs : std::min(delay_ms_ * 2, kLastDelayMs);
    // In small steps, so that a stop request ends the wait soon.
    for (long left = delay_ms_; left > 0 && !stop_.load(std::memory_order_relaxed); left -= 20) {
        timespec ts{0, std::min(left, 20L) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return !stop_.load(std::memory_order_relaxed);
}

std::unique_ptr<Sink> make_sink(const std::string &spec, std::ostream &out, std::ostream &err,
                                const std::atomic<bool> &stop, std::string *error)
{
    if (spec.empty())
        return std::make_unique<StreamSink>(out);
    if (spec.starts_with("unix:") && spec.size() > 5)
        return make_unix_sink(spec.substr(5), err, stop);
    if (spec.starts_with("relp:")) {
        std::string rest = spec.substr(5);
        // The last colon splits host from port, since an IPv6 host has colons itself: "[::1]:2514"
        // gives "::1" and "2514". Without a colon both stay empty and are refused below.
        size_t colon = rest.rfind(':');
        std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
        std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // [v6-address]:port
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
            *error = "--to relp: needs HOST:PORT";
            return nullptr;
        }
        std::unique_ptr<Sink> s = make_relp_sink(host, port, err, stop);
        if (!s)
            *error = "this ztrace-decode was built without RELP (librelp)";
        return s;
    }
    *error = "--to takes relp:HOST:PORT or unix:PATH";
    return nullptr;
}

} // namespace ztrace::decode
