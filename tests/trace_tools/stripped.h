// The writer as a board has it: stripped of its symbols and debug
// information, which are split off into a debug file that its .gnu_debuglink
// names; and a trace it recorded with a backtrace through
// known_backtrace_function.
#ifndef ZORVO_TESTS_TRACE_TOOLS_STRIPPED_H
#define ZORVO_TESTS_TRACE_TOOLS_STRIPPED_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "debug_search.h"
#include "trace_reader.h"
#include "spawn.h"

namespace ttest {

// `dir`/.build-id/xx/rest`suffix` for build id `id`, its directory made.
inline std::string store_path(const std::string &dir, const ztrace::decode::BuildId &id, const std::string &suffix)
{
    std::string h = ztrace::decode::digest_hex(id);
    std::filesystem::path p = std::filesystem::path(dir) / ".build-id" / h.substr(0, 2) / (h.substr(2) + suffix);
    std::filesystem::create_directories(p.parent_path());
    return p.string();
}

struct StrippedWriter {
    TempDir dir;
    std::string program = dir.file("board/trace_tools_writer");
    std::string debug = dir.file("trace_tools_writer.debug");
    std::string trace = dir.file("writer.ztr");
    ztrace::decode::BuildId id;

    // False (with a test failure) when the writer could not be stripped or run.
    bool make()
    {
        std::filesystem::create_directories(dir.file("board"));
        if (!native({OBJCOPY, "--only-keep-debug", WRITER, debug}) ||
            // The catalogue texts are sections not loaded: GNU --strip-all
            // keeps them by itself, llvm-objcopy's only when told.
            !native({OBJCOPY, "--strip-all", "--keep-section=.ztrace_format_strings",
                     "--keep-section=.ztrace_decoder", "--add-gnu-debuglink=" + debug, WRITER, program})) {
            ADD_FAILURE() << OBJCOPY << " could not split the writer's debug information off";
            return false;
        }
        id = ztrace::decode::build_id_of(program);
        EXPECT_FALSE(id.empty());
        Ran r = run(program, {"timeline", "stripped"}, {"ZTRACE_FILE=" + trace, "ZTRACE_LEVEL=7"},
                    dir.file("writer.out"));
        EXPECT_EQ(r.status, 0) << r.err;
        return !id.empty() && r.status == 0;
    }

    // The trace's backtrace line, decoded with `args` before the trace and
    // `env` added.
    std::string backtrace(std::vector<std::string> args, const std::vector<std::string> &env) const
    {
        args.push_back(trace);
        Ran r = run(ZTRACE_DECODE, args, env, dir.file("decode.out"));
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &l : ztest::lines_of(r.out))
            if (l.find("backtrace:") != std::string::npos)
                return l;
        ADD_FAILURE() << "no backtrace in " << r.out;
        return "";
    }
};

// Whether a backtrace line names the writer's function with its file and line.
inline bool symbolised(const std::string &line)
{
    return line.find(" known_backtrace_function+0x") != std::string::npos &&
           line.find(" (writer.c:") != std::string::npos;
}

} // namespace ttest

#endif
