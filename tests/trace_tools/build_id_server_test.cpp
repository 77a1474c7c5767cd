// A central host serves every release's debug information: Debian's
// debuginfod indexes a build tree, and the decoder, with DEBUGINFOD_URLS
// naming it, symbolises the backtrace of a stripped program, then of the same
// trace once the program is gone from where it ran, and finds an object by
// build id alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "debug_search.h"
#include "debuginfod_server.h"
#include "stripped.h"

namespace fs = std::filesystem;

namespace {

TEST(Debuginfod, ServesTheDebugInformationOfAStrippedProgram)
{
    ttest::StrippedWriter w;
    ASSERT_TRUE(w.make());
    const std::string tree = w.dir.file("tree"), work = w.dir.file("server");
    fs::create_directories(tree + "/bin");
    fs::create_directories(work);
    fs::copy_file(WRITER, tree + "/bin/trace_tools_writer");
    fs::copy_file(REBUILT_V1, tree + "/bin/rebuilt");
    const ztrace::decode::BuildId v1 = ztrace::decode::build_id_of(REBUILT_V1);

    ztest::DebuginfodServer server(DEBUGINFOD, LOOPBACK_ONLY, work, {tree});
    if (!server.failure().empty())
        GTEST_SKIP() << server.failure();
    ASSERT_TRUE(server.loopback_only()) << "debuginfod listens beyond 127.0.0.1";
    ASSERT_TRUE(server.serves(ztrace::decode::digest_hex(w.id), "debuginfo", std::chrono::seconds(30))) << server.log();
    ASSERT_TRUE(server.serves(ztrace::decode::digest_hex(v1), "executable", std::chrono::seconds(30))) << server.log();

    std::string line = w.backtrace({}, server.client_env());
    EXPECT_TRUE(ttest::symbolised(line)) << line << "\n" << server.log();

    // The program and its debug file removed from the board: the trace's own
    // catalogue copies give its messages, and its object map's build id the
    // program's file, from the server.
    fs::remove(w.program);
    fs::remove(w.debug);
    line = w.backtrace({}, server.client_env());
    EXPECT_TRUE(ttest::symbolised(line)) << line << "\n" << server.log();
    ttest::Ran all = ttest::run(ZTRACE_DECODE, {w.trace}, server.client_env(), w.dir.file("all.out"));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err.find("not found"), std::string::npos) << all.err;

    // An object no longer on this machine, known by its build id.
    for (const std::string &e : server.client_env()) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    ztrace::decode::DebugSearch search;
    std::optional<std::string> found = search.find_object(w.dir.file("board/rebuilt"), v1);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->starts_with(work + "/client-cache/")) << *found;
    EXPECT_EQ(ztrace::decode::build_id_of(*found), v1);
}

} // namespace
