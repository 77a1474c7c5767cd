// Runs zorvo_process_options in a child process and brings back what a caller
// and a user would see: the exit status, standard output and standard error,
// the option state and the parser's position, and the tracked blocks that the
// call left behind.
#ifndef ZORVO_TESTS_OPTIONS_PARSE_CHILD_H
#define ZORVO_TESTS_OPTIONS_PARSE_CHILD_H

#include <zorvo/options.h>
#include <zorvo/talloc.h>

#include "process.h"

#include <getopt.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ztest {

struct Parsed {
    int status = -1;
    std::string out, err;
    bool returned = false;              // zorvo_process_options returned 0
    int32_t count[ZOPTION_SLOTS] = {};  // zoption_is_set of every slot
    std::optional<std::string> value[ZOPTION_SLOTS];
    int optind_after = -1;
    std::vector<std::string> argv_after; // the argument vector as getopt_long left it
    long blocks_left = -1;              // live "zorvo" blocks added by the call, at its end or exit

    bool exited_1() const { return WIFEXITED(status) && WEXITSTATUS(status) == 1; }
    bool returned_0() const { return returned && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    int32_t count_of(char c) const { return count[ZOPTION_SLOT(c)]; }
    std::optional<std::string> value_of(char c) const { return value[ZOPTION_SLOT(c)]; }
};

namespace parse_child_detail {

inline int g_report_fd = -1;
inline size_t g_blocks_before = 0;

inline void write_text(const std::string &s)
{
    for (size_t done = 0; done < s.size();) {
        ssize_t n = write(g_report_fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

inline void report_blocks()
{
    long added = static_cast<long>(tracked_alloc_live("zorvo")) - static_cast<long>(g_blocks_before);
    write_text("blocks " + std::to_string(added) + "\n");
}

} // namespace parse_child_detail

// `args` is the whole argument vector, program name first. `before` runs in the
// child just before the call (to make allocations fail, for example).
inline Parsed parse_in_child(const std::vector<std::string> &args, const zoption_entry *table,
                             const std::function<void()> &before = {})
{
    namespace d = parse_child_detail;
    char report_name[] = "/tmp/ztest-options-XXXXXX";
    int report_fd = mkstemp(report_name);
    ToolResult r = run_captured([&] {
        d::g_report_fd = report_fd;
        std::vector<std::string> storage = args;
        std::vector<char *> argv;
        for (auto &a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        d::g_blocks_before = tracked_alloc_live("zorvo");
        atexit(d::report_blocks); // the paths that end in exit(1)
        if (before)
            before();
        int rc = zorvo_process_options(static_cast<int>(args.size()), argv.data(), table);
        tracked_alloc_fail_after(UINT_MAX);
        std::ostringstream rep;
        rep << "returned " << rc << "\noptind " << optind << "\n";
        for (uint32_t s = 0; s < ZOPTION_SLOTS; ++s) {
            rep << "slot " << s << " " << zoption_is_set(s);
            if (const char *v = zoption_get_val(s))
                rep << " =" << v;
            rep << "\n";
        }
        for (size_t i = 0; i < args.size(); ++i)
            rep << "argv " << argv[i] << "\n";
        d::write_text(rep.str());
        d::report_blocks();
    });
    Parsed p;
    p.status = r.status;
    p.out = r.out;
    p.err = r.err;
    std::istringstream rep(read_back(report_fd));
    unlink(report_name);
    for (std::string line; std::getline(rep, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "returned") {
            int rc = -1;
            words >> rc;
            p.returned = rc == 0;
        } else if (key == "optind") {
            words >> p.optind_after;
        } else if (key == "slot") {
            uint32_t s = 0;
            words >> s >> p.count[s];
            std::string rest;
            std::getline(words, rest);
            if (rest.size() >= 2 && rest.compare(0, 2, " =") == 0)
                p.value[s] = rest.substr(2);
        } else if (key == "argv") {
            p.argv_after.push_back(line.substr(5));
        } else if (key == "blocks") {
            words >> p.blocks_left;
        }
    }
    return p;
}

} // namespace ztest

#endif
