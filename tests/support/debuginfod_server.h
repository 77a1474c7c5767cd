// Debian's debuginfod server, started for a test: it indexes build trees (-F)
// and serves their objects and debug information by build id on 127.0.0.1
// only, its database, temporary files and log in the test's directory, and is
// stopped when the fixture ends.
//
// debuginfod has no option for its listening address: the library
// loopback_only.c is preloaded into it, which binds its sockets to 127.0.0.1.
#ifndef ZORVO_TESTS_SUPPORT_DEBUGINFOD_SERVER_H
#define ZORVO_TESTS_SUPPORT_DEBUGINFOD_SERVER_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ztest {

class DebuginfodServer {
  public:
    // `program` is the server (empty: not installed), `preload` the
    // loopback_only library, `work` a directory of the test's own.
    DebuginfodServer(const std::string &program, const std::string &preload, const std::string &work,
                     const std::vector<std::string> &trees)
        : work_(work)
    {
        if (program.empty() || access(program.c_str(), X_OK) != 0) {
            failure_ = "debuginfod is not installed (tools/install-deps.sh installs it)";
            return;
        }
        // A port taken between the probe and the server's bind costs a try.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (start(program, preload, trees))
                return;
        }
    }
    ~DebuginfodServer() { stop(); }
    DebuginfodServer(const DebuginfodServer &) = delete;
    DebuginfodServer &operator=(const DebuginfodServer &) = delete;

    // Empty while the server runs, else why it does not.
    const std::string &failure() const { return failure_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The environment of a client of this server, with a cache of its own
    // and a bound on each request.
    std::vector<std::string> client_env() const
    {
        return {"DEBUGINFOD_URLS=" + url(), "DEBUGINFOD_CACHE_PATH=" + work_ + "/client-cache",
                "DEBUGINFOD_TIMEOUT=10", "DEBUGINFOD_PROGRESS="};
    }

    // Waits until the server has indexed and serves `kind` ("debuginfo",
    // "executable") of build id `hex`; false when it does not within `bound`.
    bool serves(const std::string &hex, const std::string &kind, std::chrono::seconds bound) const
    {
        auto until = std::chrono::steady_clock::now() + bound;
        do {
            if (status_of("/buildid/" + hex + "/" + kind) == 200)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until && running());
        return false;
    }

    // Whether every socket listening on the server's port is bound to
    // 127.0.0.1 (the kernel's tables, /proc/net/tcp and tcp6).
    bool loopback_only() const
    {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", port_);
        bool listening = false;
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream f(table);
            std::string line, local;
            std::getline(f, line);
            while (std::getline(f, line)) {
                std::istringstream fields(line);
                std::string slot, remote, state;
                fields >> slot >> local >> remote >> state;
                if (state != "0A" || !local.ends_with(port))
                    continue;
                if (local != std::string("0100007F") + port)
                    return false;
                listening = true;
            }
        }
        return listening;
    }

    // The server's own log.
    std::string log() const
    {
        std::ifstream f(work_ + "/debuginfod.log");
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

  private:
    // Reaps the server once it has ended.
    bool running() const
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0)
            pid_ = -1;
        return pid_ > 0;
    }

    static int free_port()
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (s >= 0)
            close(s);
        return port;
    }

    bool start(const std::string &program, const std::string &preload, const std::vector<std::string> &trees)
    {
        port_ = free_port();
        std::string log_path = work_ + "/debuginfod.log";
        std::vector<std::string> argv = {program, "-F", "-p", std::to_string(port_), "-d", work_ + "/index.sqlite",
                                         "-t", "0", "-g", "0", "-c", "1"};
        argv.insert(argv.end(), trees.begin(), trees.end());
        pid_ = fork();
        if (pid_ == 0) {
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("TMPDIR", work_.c_str(), 1);
            unsetenv("DEBUGINFOD_URLS"); // no federation with other servers
            int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // Listening within 20 s, however loaded the machine.
        for (int i = 0; i < 200; ++i) {
            if (!running()) {
                failure_ = "debuginfod did not start: " + log();
                return false;
            }
            if (status_of("/metrics") == 200) {
                failure_.clear();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        stop();
        failure_ = "debuginfod did not answer within 20 s: " + log();
        return false;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The HTTP status of a GET of `target`; 0 when there is no answer.
    int status_of(const std::string &target) const
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return 0;
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int status = 0;
        std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        char buf[64] = {};
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size()) && read(s, buf, sizeof buf - 1) > 12)
            status = std::atoi(buf + 9); // "HTTP/1.x NNN"
        close(s);
        return status;
    }

    std::string work_;
    std::string failure_;
    int port_ = 0;
    mutable pid_t pid_ = -1;
};

} // namespace ztest

#endif
