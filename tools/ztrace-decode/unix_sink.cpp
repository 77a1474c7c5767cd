// A local syslog socket: one datagram per message, as syslog(3) sends them.
// A datagram that the socket took is the daemon's: acknowledged.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sink.h"

namespace ztrace::decode {
namespace {

// A message that the socket refuses as too long is cut to half its length
// until it fits; below this it is given up, and said so.
constexpr size_t kShortest = 512;

class UnixSink : public Sink {
  public:
    UnixSink(std::string path, std::ostream &err, const std::atomic<bool> &stop)
        : path_(std::move(path)), err_(err), stop_(stop), backoff_(stop)
    {
    }
    ~UnixSink() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool send(std::string_view m) override;
    uint64_t acknowledged() const override { return sent_; }
    bool settle() override { return true; }

  private:
    bool connect_socket();
    void complain(const char *what, int error);

    std::string path_;
    std::ostream &err_;
    const std::atomic<bool> &stop_;
    Backoff backoff_;
    int fd_ = -1;
    uint64_t sent_ = 0;
    bool complained_ = false;
};

void UnixSink::complain(const char *what, int error)
{
    // Once per outage, not once per attempt.
    if (!complained_)
        err_ << "ztrace-decode: " << path_ << ": " << what << ": " << std::strerror(error) << "; trying again\n";
    complained_ = true;
}

bool UnixSink::connect_socket()
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path_.size() >= sizeof a.sun_path) {
        complain("cannot connect", ENAMETOOLONG);
        return false;
    }
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return true;
    complain("cannot connect", errno);
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    return false;
}

bool UnixSink::send(std::string_view m)
{
    while (!stop_.load(std::memory_order_relaxed)) {
        if (fd_ < 0 && !connect_socket()) {
            backoff_.wait();
            continue;
        }
        ssize_t w = ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
        if (w >= 0) {
            ++sent_;
            backoff_.reset();
            if (complained_)
                err_ << "ztrace-decode: " << path_ << ": sending again\n";
            complained_ = false;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EMSGSIZE) {
            if (m.size() > kShortest) {
                m = m.substr(0, m.size() / 2);
                continue;
            }
            err_ << "ztrace-decode: " << path_ << ": a message of " << m.size()
                 << " bytes is too long for the socket; not sent\n";
            ++sent_;
            return true;
        }
        // A daemon that restarts makes a new socket: connect to that one.
        if (errno != EAGAIN && errno != ENOBUFS) {
            complain("cannot send", errno);
            close(fd_);
            fd_ = -1;
        }
        backoff_.wait();
    }
    return false;
}

} // namespace

std::unique_ptr<Sink> make_unix_sink(const std::string &path, std::ostream &err, const std::atomic<bool> &stop)
{
    return std::make_unique<UnixSink>(path, err, stop);
}

} // namespace ztrace::decode
