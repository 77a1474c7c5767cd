// A RELP receiver (rsyslog's imrelp), through librelp.
//
// librelp tells no more than that a message went into its window: a send
// returns once fewer than kWindow messages await their acknowledgement, so all
// but the last kWindow are acknowledged by then. settle() learns about the
// rest by closing the session, whose close is answered after every message
// before it. Messages not known to be acknowledged are kept here: when the
// session breaks they are sent again on a new one (those that had arrived
// arrive twice; nothing is lost).
#include <cstring>
#include <deque>
extern "C" {
#include <librelp.h>
}
#include <sys/socket.h>

#include "sink.h"

namespace ztrace::decode {
namespace {

constexpr int kWindow = 128;
constexpr unsigned kTimeoutSec = 10;

class RelpSink : public Sink {
  public:
    RelpSink(std::string host, std::string port, std::ostream &err, const std::atomic<bool> &stop)
        : host_(std::move(host)), port_(std::move(port)), err_(err), stop_(stop), backoff_(stop)
    {
    }
    ~RelpSink() override
    {
        drop_session();
        if (engine_)
            relpEngineDestruct(&engine_);
    }
    bool send(std::string_view m) override;
    uint64_t acknowledged() const override { return acked_; }
    bool settle() override;

  private:
    bool open_session();
    void drop_session();
    bool send_now(std::string_view m);
    bool send_kept();
    void complain(const std::string &what);

    // librelp calls its debug output unconditionally: it must be set.
    static void quiet(char *, ...) {}
    static void on_error(void *user, char *, char *msg, relpRetVal)
    {
        auto *self = static_cast<RelpSink *>(user);
        self->failed_ = true;
        if (msg)
            self->last_error_ = msg;
    }

    std::string host_, port_;
    std::ostream &err_;
    const std::atomic<bool> &stop_;
    Backoff backoff_;
    relpEngine_t *engine_ = nullptr;
    relpClt_t *client_ = nullptr;
    bool failed_ = false, complained_ = false;
    std::string last_error_;
    std::deque<std::string> kept_; // sent, not known to be acknowledged
    uint64_t acked_ = 0;
};

void RelpSink::complain(const std::string &what)
{
    if (!complained_)
        err_ << "ztrace-decode: relp " << host_ << ":" << port_ << ": " << what << "; trying again\n";
    complained_ = true;
}

bool RelpSink::open_session()
{
    if (!engine_) {
        if (relpEngineConstruct(&engine_) != RELP_RET_OK) {
            engine_ = nullptr;
            return false;
        }
        relpEngineSetDbgprint(engine_, quiet);
        relpEngineSetDnsLookupMode(engine_, 0);
        relpEngineSetEnableCmd(engine_, reinterpret_cast<unsigned char *>(const_cast<char *>("syslog")),
                               eRelpCmdState_Required);
        relpEngineSetOnErr(engine_, on_error);
    }
    failed_ = false;
    if (relpEngineCltConstruct(engine_, &client_) != RELP_RET_OK) {
        client_ = nullptr;
        return false;
    }
    relpCltSetUsrPtr(client_, this);
    relpCltSetTimeout(client_, kTimeoutSec);
    relpCltSetWindowSize(client_, kWindow);
    relpRetVal r = relpCltConnect(client_, AF_UNSPEC, reinterpret_cast<unsigned char *>(port_.data()),
                                  reinterpret_cast<unsigned char *>(host_.data()));
    if (r != RELP_RET_OK || failed_) {
        complain("cannot connect" + (last_error_.empty() ? "" : " (" + last_error_ + ")"));
        drop_session();
        return false;
    }
    return true;
}

void RelpSink::drop_session()
{
    if (client_)
        relpEngineCltDestruct(engine_, &client_);
    client_ = nullptr;
}

bool RelpSink::send_now(std::string_view m)
{
    relpRetVal r = relpCltSendSyslog(client_, reinterpret_cast<unsigned char *>(const_cast<char *>(m.data())),
                                     m.size());
    return r == RELP_RET_OK && !failed_;
}

// On a new session, what the old one may not have delivered.
bool RelpSink::send_kept()
{
    for (const std::string &k : kept_)
        if (!send_now(k))
            return false;
    return true;
}

bool RelpSink::send(std::string_view m)
{
    kept_.emplace_back(m);
    while (!stop_.load(std::memory_order_relaxed)) {
        if (!client_) {
            if (!open_session() || !send_kept()) {
                drop_session();
                backoff_.wait();
                continue;
            }
        } else if (!send_now(kept_.back())) {
            complain("session broken" + (last_error_.empty() ? "" : " (" + last_error_ + ")"));
            drop_session();
            continue;
        }
        if (complained_)
            err_ << "ztrace-decode: relp " << host_ << ":" << port_ << ": sending again\n";
        complained_ = false;
        backoff_.reset();
        while (kept_.size() > static_cast<size_t>(kWindow)) {
            kept_.pop_front();
            ++acked_;
        }
        return true;
    }
    return false;
}

bool RelpSink::settle()
{
    while (!kept_.empty() && !stop_.load(std::memory_order_relaxed)) {
        if (!client_ && (!open_session() || !send_kept())) {
            drop_session();
            backoff_.wait();
            continue;
        }
        // The close waits for the answers to everything sent before it.
        failed_ = false;
        relpRetVal r = relpEngineCltDestruct(engine_, &client_);
        client_ = nullptr;
        if (r == RELP_RET_OK && !failed_) {
            acked_ += kept_.size();
            kept_.clear();
            return true;
        }
        complain("session broken while closing");
    }
    return kept_.empty();
}

} // namespace

std::unique_ptr<Sink> make_relp_sink(const std::string &host, const std::string &port, std::ostream &err,
                                     const std::atomic<bool> &stop)
{
    return std::make_unique<RelpSink>(host, port, err, stop);
}

} // namespace ztrace::decode
