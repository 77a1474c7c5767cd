// ztrace-decode as a whole: traces and the fixture's catalogues to lines.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builders.h"
#include "cli.h"
#include "cli_values.h"
#include "decoder.h"
#include "fixture_elf.h"
#include "json.h"
#include "lines.h"
#include "merge.h"
#include "session.h"

using namespace ztrace::decode;
using namespace dectest;

namespace {

struct Result {
    int status;
    std::string out, err;
    std::vector<std::string> lines() const
    {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
};

Result decode(std::vector<std::string> args)
{
    std::ostringstream out, err;
    int status = run(args, out, err);
    return {status, out.str(), err.str()};
}

// The exit status of a decode in a child process, which the alarm ends should
// the decode block (-1 then): a hang becomes a failure, not a stuck test. The
// output goes to `out_fd` when one is given.
int decode_in_child(const std::vector<std::string> &args, std::string *err_out, int out_fd = -1)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -2;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        alarm(60);
        Result r;
        if (out_fd >= 0) {
            FdOutput buf(out_fd);
            std::ostream out(&buf);
            std::ostringstream err;
            r.status = run(args, out, err);
            r.err = err.str();
        } else {
            r = decode(args);
        }
        (void)!write(pipefd[1], r.err.data(), r.err.size());
        _exit(r.status);
    }
    close(pipefd[1]);
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        err_out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Slots of the fixture's catalogues in the traces below, and one unknown.
constexpr uint16_t kMain = 5, kOther = 1, kUnknown = 9;

class Decode : public testing::Test {
  protected:
    void SetUp() override
    {
        digests_ = fixture_digests();
        ASSERT_EQ(digests_.size(), 2u);
    }
    // A trace whose object table names the fixture.
    TraceBuilder trace(bool object = true)
    {
        TraceBuilder b;
        if (object)
            b.object(0, kFixture);
        b.module(1, "netd");
        b.catalogue(kMain, digests_.at(7), 1);
        b.catalogue(kOther, digests_.at(2), 1);
        b.catalogue(kUnknown, digest_of(0xee), 0);
        return b;
    }
    std::string save(const TraceBuilder &b, const std::string &name = "t.ztr")
    {
        std::string p = dir_.file(name);
        write_bytes(p, b.image());
        return p;
    }
    std::map<uint16_t, Digest> digests_;
    TempDir dir_;
};

struct MessageCase {
    const char *what;
    uint16_t slot, index;
    Payload payload;
    std::string text;
};

TEST_F(Decode, EveryMessageOfTheFixture)
{
    const uint32_t m5 = static_cast<uint32_t>(-5);
    const MessageCase cases[] = {
        {"no args", kMain, 0, {}, "nothing to report"},
        {"text", kMain, 1, Payload().text("eth0"), "text [eth0]"},
        {"null text", kMain, 1, Payload().null_text(), "text [(null)]"},
        {"empty text", kMain, 1, Payload().text(""), "text []"},
        {"32-bit", kMain, 2, Payload().u32(4000000000u).u32(m5).u32(255).u32(8).u32('z'), "u 4000000000 d -5 x 0xff o 10 c z"},
        {"64-bit", kMain, 3, Payload().u64(~0ull).u64(1ull << 63).u64(0xabcdef0123ull),
         "big 18446744073709551615 -9223372036854775808 abcdef0123"},
        {"counted", kMain, 4, Payload().u32(3).u32(7).u32(4).text("abcdefgh"), "start: 3 end: 7 substr: [abcd]"},
        {"flags", kMain, 5, Payload().u32(42).u32(42).u32(42).u32(42).u32(42).u32(42).u32(42).u32(0xbeef),
         "[   42] [42   ] [00042] [+42] [ 42] [042] [     02a] [BEEF]"},
        {"percent", kMain, 6, Payload().text("it"), "100% of it"},
        {"star", kMain, 7, Payload().u32(4).u32(7).u32(m5).text("ab"), "[   7] [ab   ]"},
        {"short", kMain, 8, Payload().u32(0x180).u32(0x10001), "-128 1"},
        {"sparse index", kMain, 12, Payload().u32(12).text("x"), "sparse index 12, text x"},
        {"other catalogue", kOther, 0, {}, "hello from two"},
        {"other catalogue args", kOther, 1, Payload().text("mtu").u32(1500), "mtu=1500"},
        {"short payload", kMain, 2, Payload().u32(1), "u %u d %d x %#x o %o c %c <bad args: payload of 8 bytes ends"},
        {"text beyond payload", kMain, 1, Payload().u32(100).u32(0), "text [%s] <bad args: payload of 8 bytes ends"},
        {"left over", kMain, 0, Payload().u64(1), "nothing to report <bad args: 8 payload bytes left over"},
        {"no such message", kMain, 10, Payload().u32(1), "<catalogue 7 has no message 10, payload: 01 00 00 00 00 00 00 00>"},
    };
    TraceBuilder b = trace();
    size_t c = b.chunk(77, 1);
    uint64_t t = kBaseMono;
    for (const MessageCase &m : cases)
        b.message(c, {.catalogue = m.slot, .index = m.index, .time = ++t}, m.payload);
    Result r = decode({"--json", save(b)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string text;
        append_json_string(&text, cases[i].text);
        text.pop_back(); // a prefix for the damaged ones
        EXPECT_NE(lines[i].find(",\"text\":" + text), std::string::npos) << cases[i].what << "\n" << lines[i];
    }
    EXPECT_EQ(r.err, "");
}

TEST_F(Decode, TextLines)
{
    TraceBuilder b = trace();
    size_t c = b.chunk(77, 1);
    b.message(c, {.catalogue = kMain, .index = 9, .module = 1, .time = kBaseMono + 123, .level = 3u << 24 | 4},
              Payload().u32(77));
    b.backtrace(c, {.module = 1, .time = kBaseMono + 124, .level = 3u << 24, .indent = 1}, {0x401000, 0x7f0012345678});
    b.message(c, {.catalogue = kOther, .index = 1, .time = kBaseMono + 1'000'000'000}, Payload().text("a\nb\x1b").u32(1));
    b.message(c, {.catalogue = kMain, .index = 0, .module = 3, .time = kBaseMono + 2'000'000'000, .level = 7u << 24});
    Result r = decode({save(b)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2025-12-22T18:40:01.000000123 4194305/77 netd L3/4 thread 77 stalled\n"
                     "2025-12-22T18:40:01.000000124 4194305/77 netd L3   backtrace: 0x401000 0x7f0012345678\n"
                     "2025-12-22T18:40:02.000000000 4194305/77 - L6 a\\nb\\x1b=1\n"
                     "2025-12-22T18:40:03.000000000 4194305/77 #3 L7 nothing to report\n");
}

TEST_F(Decode, JsonLines)
{
    TraceBuilder b = trace();
    size_t c = b.chunk(77, 1);
    b.message(c, {.catalogue = kOther, .index = 1, .module = 1, .time = kBaseMono + 5, .level = 3u << 24 | 4},
              Payload().text("q\"\\\x01\xff").u32(9));
    b.message(c, {.catalogue = kMain, .index = 1, .time = kBaseMono + 6}, Payload().null_text());
    b.backtrace(c, {.time = kBaseMono + 7, .indent = 2}, {0x10, 0xffffffffffffffffull});
    b.message(c, {.catalogue = kUnknown, .index = 3, .time = kBaseMono + 8}, Payload().u32(0x01020304));
    Result r = decode({"--json", save(b)});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string ts = std::to_string(kBaseReal + 5);
    EXPECT_EQ(lines[0], "{\"ts_ns\":" + ts + ",\"pid\":4194305,\"tid\":77,\"program\":\"\",\"thread\":\"\","
                        "\"module\":\"netd\",\"module_id\":1,"
                        "\"level\":3,\"flags\":4,\"kind\":\"message\",\"catalogue\":2,\"index\":1,\"indent\":0,"
                        "\"text\":\"q\\\"\\\\\\u0001\\ufffd=9\",\"args\":[\"q\\\"\\\\\\u0001\\ufffd\",9]}");
    EXPECT_NE(lines[1].find("\"module\":\"\",\"module_id\":0,"), std::string::npos);
    EXPECT_NE(lines[1].find("\"text\":\"text [(null)]\",\"args\":[null]}"), std::string::npos);
    EXPECT_NE(lines[2].find("\"kind\":\"backtrace\",\"catalogue\":-1,\"index\":0,\"indent\":2,"), std::string::npos);
    EXPECT_NE(lines[2].find("\"frames\":[\"0x10\",\"0xffffffffffffffff\"]}"), std::string::npos);
    EXPECT_NE(lines[3].find("\"catalogue\":-1,\"index\":3,"), std::string::npos);
    EXPECT_NE(lines[3].find("not found, message 3, payload: 04 03 02 01"), std::string::npos);
    EXPECT_NE(lines[3].find(hex(digest_of(0xee))), std::string::npos);
}

// Text lines name the program and the threads that named themselves; JSON
// lines carry both names; a file of the version before names still decodes.
TEST_F(Decode, ProgramAndThreadNames)
{
    struct Case {
        const char *what;
        bool old_version;
        const char *program_name, *program, *thread;
        std::string who;
    } cases[] = {
        {"named thread", false, "netd", "/usr/sbin/netd", "rx worker", "netd[4194305]/77:rx_worker"},
        {"the kernel's name", false, "netd", "/usr/sbin/netd", "netd", "netd[4194305]/77"},
        {"the kernel's name of a long program", false, "interface-monitor", "/usr/sbin/interface-monitor",
         "interface-monit", "interface-monitor[4194305]/77"},
        {"no short name: the path's", false, "", "/usr/bin/procutil", "", "procutil[4194305]/77"},
        {"no program at all", false, "", "", "", "4194305/77"},
        {"before names", true, "", "/usr/bin/procutil", "", "procutil[4194305]/77"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TraceBuilder b = trace();
        if (c.old_version)
            b.without_names();
        b.program(c.program);
        std::strncpy(b.header.program_name, c.program_name, sizeof b.header.program_name - 1);
        size_t chunk = b.chunk(77, 1);
        if (!c.old_version)
            b.thread_name(chunk, c.thread);
        b.message(chunk, {.catalogue = kMain, .index = 0, .module = 1});
        std::string path = save(b);
        Result r = decode({path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, format_time(kBaseReal) + " " + c.who + " netd L6 nothing to report\n");
        Result j = decode({"--json", path});
        ASSERT_EQ(j.lines().size(), 1u);
        std::string program = *c.program_name ? c.program_name : c.who.substr(0, c.who.find_first_of("[/"));
        if (!*c.program)
            program.clear();
        EXPECT_NE(j.out.find(",\"program\":\"" + program + "\",\"thread\":\"" + c.thread + "\","), std::string::npos)
            << j.out;
    }
}

// Level changes in the timeline, and each module's levels over the trace.
TEST_F(Decode, ModuleLevelsAndTheirChanges)
{
    TraceBuilder b = trace();
    b.module(2, "evloop");
    b.module(3, "bgp");
    b.level(1, 6);
    b.level(2, 3 | 7u << ZTR_LEVEL_FROM_SHIFT | ZTR_LEVEL_CHANGED); // set to 3, not yet taken up
    b.level(3, 6);
    size_t c = b.chunk(77, 1);
    size_t d = b.chunk(78, 2);
    b.level_change(d, {.module = 2, .time = kBaseMono + 1'000'000'000}, 6, 7);
    b.message(c, {.catalogue = kMain, .index = 0, .module = 2, .time = kBaseMono + 1'500'000'000, .level = 7u << 24});
    b.level_change(c, {.module = 1, .time = kBaseMono + 2'000'000'000}, 6, 7);
    b.level_change(c, {.module = 1, .time = kBaseMono + 3'000'000'000}, 7, 6);
    std::string f = save(b);

    Result text = decode({f});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.lines().at(0), "2025-12-22T18:40:02.000000000 4194305/78 evloop L5 trace level changed from 6 to 7");
    Result json = decode({"--json", f});
    EXPECT_NE(json.lines().at(0).find("\"kind\":\"level\",\"catalogue\":-1,"), std::string::npos) << json.out;
    EXPECT_NE(json.lines().at(0).find("\"args\":[6,7]}"), std::string::npos) << json.out;
    // A change has no catalogue, and is not counted as a message of an unknown one.
    EXPECT_EQ(text.err.find("catalogues not found"), std::string::npos) << text.err;
    Result chrome = decode({"--format=chrome", f});
    EXPECT_EQ(chrome.status, 0) << chrome.err;
    EXPECT_NE(chrome.out.find("\"name\":\"trace level changed from 7 to 6\""), std::string::npos) << chrome.out;
    EXPECT_NE(chrome.out.find("\"from\":7,\"to\":6}"), std::string::npos) << chrome.out;

    // The changes in time order whichever chunk holds them; the level the
    // file holds last when no change to it is recorded.
    Result m = decode({"--modules", f});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, "4194305 netd L6 L7 from 2025-12-22T18:40:03.000000000 L6 from 2025-12-22T18:40:04.000000000\n"
                     "4194305 evloop L6 L7 from 2025-12-22T18:40:02.000000000 L3 now\n"
                     "4194305 bgp L6\n");
    Result mj = decode({"--modules", "--json", f});
    EXPECT_EQ(mj.lines().at(1), "{\"pid\":4194305,\"module\":\"evloop\",\"module_id\":2,\"level\":3,\"changes\":"
                                "[{\"ts_ns\":" + std::to_string(kBaseReal + 1'000'000'000) + ",\"from\":6,\"to\":7}]}");
    EXPECT_EQ(decode({"--modules", "--format=chrome", f}).status, 2);

    // A file of the version before per-module levels (and names): every
    // module at the process's one level.
    TraceBuilder o = trace();
    o.without_names();
    EXPECT_EQ(o.header.version, ZTR_VERSION_NO_LEVELS);
    o.module(3, "bgp");
    o.header.max_level = 5;
    o.message(o.chunk(77, 1), {.catalogue = kMain, .index = 0, .module = 3});
    Result old = decode({"--modules", save(o, "old.ztr")});
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_NE(old.out.find("4194305 bgp L5\n"), std::string::npos) << old.out;
}

TEST_F(Decode, JsonArgsAreReadAsTheirConversionsReadThem)
{
    const uint32_t m5 = static_cast<uint32_t>(-5);
    TraceBuilder b = trace();
    size_t c = b.chunk(77, 1);
    b.message(c, {.catalogue = kMain, .index = 2}, Payload().u32(4000000000u).u32(m5).u32(255).u32(8).u32('z'));
    b.message(c, {.catalogue = kMain, .index = 8}, Payload().u32(0x180).u32(0x18000));
    b.message(c, {.catalogue = kMain, .index = 3}, Payload().u64(~0ull).u64(1ull << 63).u64(~0ull));
    b.message(c, {.catalogue = kMain, .index = 7}, Payload().u32(m5).u32(m5).u32(2).text("ab"));
    // Too short for its signature: no args, and the raw payload in the text.
    b.message(c, {.catalogue = kMain, .index = 8}, Payload());
    Result r = decode({"--json", save(b)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const char *args[] = {"[4000000000,-5,255,8,122]", "[-128,32768]",
                          "[18446744073709551615,-9223372036854775808,18446744073709551615]", "[-5,-5,2,\"ab\"]",
                          "[]"};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(std::string(",\"args\":") + args[i] + "}"), std::string::npos) << lines[i];
}

TEST_F(Decode, UnknownCataloguesStillDecodeTheRest)
{
    TraceBuilder b = trace();
    size_t c = b.chunk(1, 1);
    b.message(c, {.catalogue = kUnknown, .index = 4, .time = kBaseMono + 1}, Payload().u32(0xdeadbeef));
    b.message(c, {.catalogue = 600, .index = 1, .time = kBaseMono + 2}); // slot never filled
    b.message(c, {.catalogue = 4000, .index = 1, .time = kBaseMono + 3}); // beyond the table
    b.message(c, {.catalogue = kMain, .index = 0, .time = kBaseMono + 4});
    b.record(c, {.time = kBaseMono + 5, .kind = 9}, {1, 2, 3, 4});
    Result r = decode({save(b)});
    EXPECT_EQ(r.status, 0);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("<catalogue " + hex(digest_of(0xee)) + " not found, message 4, payload: ef be ad de 00 00 00 00>"),
              std::string::npos);
    EXPECT_NE(lines[1].find("<catalogue slot 600 not in the trace, message 1, payload: none>"), std::string::npos);
    EXPECT_NE(lines[2].find("<catalogue slot 4000 not in the trace"), std::string::npos);
    EXPECT_NE(lines[3].find("nothing to report"), std::string::npos);
    EXPECT_NE(lines[4].find("<record of unknown kind 9, payload: 01 02 03 04 00 00 00 00>"), std::string::npos);
    EXPECT_NE(r.err.find("4 messages of catalogues not found"), std::string::npos) << r.err;
}

TEST_F(Decode, WhereCataloguesAreFound)
{
    auto decoded = [&](const TraceBuilder &b, std::vector<std::string> args) {
        TraceBuilder t = b;
        t.message(t.chunk(1, 1), {.catalogue = kOther, .index = 0});
        args.push_back(save(t));
        return decode(args);
    };
    // The program path.
    TraceBuilder by_program = trace(false);
    by_program.program(kFixture);
    EXPECT_NE(decoded(by_program, {}).out.find("hello from two"), std::string::npos);

    // Named files that are not on this machine, then a copy given with --elf.
    TraceBuilder elsewhere = trace(false);
    elsewhere.object(0, "/nonexistent/libnet.so");
    elsewhere.program("/nonexistent/netd");
    Result r = decoded(elsewhere, {});
    EXPECT_NE(r.out.find("not found"), std::string::npos);
    EXPECT_NE(r.err.find("/nonexistent/libnet.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--elf"), std::string::npos);
    EXPECT_EQ(r.status, 0);
    r = decoded(elsewhere, {"--elf", kFixture});
    EXPECT_NE(r.out.find("hello from two"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(decoded(elsewhere, {"--elf=" + kFixture}).out.find("hello from two"), std::string::npos);

    // --elf comes first: a file with the same digest and other texts wins.
    std::string shadow = dir_.file("shadow.so");
    write_bytes(shadow, elf64(catalogue_sections({TestCatalogue{2, digests_.at(2), {{0, 0, "shadowed"}}}}, {{}})));
    EXPECT_NE(decoded(trace(), {"--elf", shadow}).out.find("shadowed"), std::string::npos);
}

// "tid:index" of each decoded JSON line (one-digit values in these tests).
std::vector<std::string> thread_and_index(const Result &r)
{
    std::vector<std::string> order;
    for (const std::string &l : r.lines())
        order.push_back(l.substr(l.find("\"tid\":") + 6, 1) + ":" + l.substr(l.find("\"index\":") + 8, 1));
    return order;
}

TEST_F(Decode, MergesChunksAndFilesByTime)
{
    // Chunks lie in the file out of claim order. Equal times keep claim order
    // within a file, then the order of the files on the command line.
    TraceBuilder a = trace();
    size_t late = a.chunk(1, 3), early = a.chunk(2, 1), tid1 = a.chunk(1, 2);
    a.message(tid1, {.catalogue = kUnknown, .index = 1, .time = kBaseMono + 10});
    a.message(tid1, {.catalogue = kUnknown, .index = 3, .time = kBaseMono + 30});
    a.message(early, {.catalogue = kUnknown, .index = 2, .time = kBaseMono + 20});
    a.message(early, {.catalogue = kUnknown, .index = 5, .time = kBaseMono + 50});
    a.message(late, {.catalogue = kUnknown, .index = 6, .time = kBaseMono + 50});
    TraceBuilder b = trace();
    b.header.pid = kTracePid + 1;
    b.header.base_real_ns = kBaseReal + 35; // its clock started later
    size_t cb = b.chunk(7, 1);
    b.message(cb, {.catalogue = kUnknown, .index = 4, .time = kBaseMono + 5}); // 40
    b.message(cb, {.catalogue = kUnknown, .index = 7, .time = kBaseMono + 15}); // 50
    Result r = decode({"--json", save(a, "a.ztr"), save(b, "b.ztr")});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> order = thread_and_index(r);
    EXPECT_EQ(order, (std::vector<std::string>{"1:1", "2:2", "1:3", "7:4", "2:5", "1:6", "7:7"}));
}

TEST_F(Decode, LostMessagesAreReported)
{
    TraceBuilder b = trace();
    b.header.dropped = 3;
    b.message(b.chunk(1, 1, kBaseMono, kBaseMono, 5), {.catalogue = kMain, .index = 0});
    b.chunk(1, 0, kBaseMono, kBaseMono, 7); // being cleared: its loss is counted already
    std::string p = save(b);
    Result r = decode({p});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(p + ": 3 messages dropped, 12 overwritten"), std::string::npos) << r.err;
    TraceBuilder clean = trace();
    clean.message(clean.chunk(1, 1), {.catalogue = kMain, .index = 0});
    EXPECT_EQ(decode({save(clean)}).err, "");
}

TEST_F(Decode, FilesThatAreNotTraces)
{
    TraceBuilder good = trace();
    good.message(good.chunk(1, 1), {.catalogue = kMain, .index = 0});
    std::string ok = save(good), text = dir_.file("notes.txt"), cut = dir_.file("cut.ztr");
    write_bytes(text, {'h', 'i', '\n'});
    Bytes img = good.image();
    img.resize(ZTR_HEADER_SIZE / 2);
    write_bytes(cut, img);
    // A directory of no traces: one of the test's own, since any other may hold some.
    std::string none = dir_.file("none");
    ASSERT_EQ(mkdir(none.c_str(), 0700), 0);
    for (const std::string &bad : {text, cut, dir_.file("missing.ztr"), none}) {
        Result r = decode({bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(bad + ": "), std::string::npos) << r.err;
        // The good file is still decoded; the status tells of the bad one.
        r = decode({bad, ok});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("nothing to report"), std::string::npos);
    }
    // A damaged chunk area is no error: what can be read is shown, with a warning.
    TraceBuilder damaged = trace();
    size_t c = damaged.chunk(1, 1);
    damaged.message(c, {.catalogue = kMain, .index = 0});
    damaged.raw(c, {7, 0, 0, 0x80});
    Result r = decode({save(damaged)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("nothing to report"), std::string::npos);
    EXPECT_NE(r.err.find("bad record length 7"), std::string::npos) << r.err;
}

TEST(DecodeUsage, HelpAndBadUsage)
{
    Result help = decode({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: ztrace-decode"), std::string::npos);
    EXPECT_EQ(help.err, "");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"--json"}, {"--elf"}, {"--debug-dir"}, {"--debug-dir=", "x.ztr"},
          {"--bogus", "x.ztr"}, {"-x", "x.ztr"}}) {
        Result r = decode(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
        EXPECT_NE(r.err.find("--help"), std::string::npos);
        EXPECT_EQ(r.err.find("Exit status"), std::string::npos) << "the whole help on a usage error";
    }
    Result version = decode({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("ztrace-decode ") && version.out.ends_with("\n")) << version.out;
    // The level names people type are listed.
    for (const char *name : {"warning", "warn", "err", "debug", "notice"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
    // After "--" a name that looks like an option is a file.
    Result r = decode({"--", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--json: "), std::string::npos);
}

TEST(DecodeTime, TextTimeStamps)
{
    EXPECT_EQ(format_time(0), "1970-01-01T00:00:00.000000000");
    EXPECT_EQ(format_time(-1), "1969-12-31T23:59:59.999999999");
    EXPECT_EQ(format_time(static_cast<int64_t>(kBaseReal) + 123456789), "2025-12-22T18:40:01.123456789");
    // Far out, or beyond what a 32-bit time_t takes: still a time stamp.
    std::string far = format_time(INT64_MAX);
    EXPECT_FALSE(far.empty());
}

// Times past January 2038 (beyond a 32-bit time_t) read and print as dates on
// every build, and the two forms agree with each other.
TEST(DecodeTime, DatesPast2038)
{
    constexpr int64_t kNs = 1000000000;
    const struct {
        const char *text;
        int64_t sec;
    } cases[] = {
        {"2038-01-19T03:14:07", 2147483647},
        {"2038-01-19T03:14:08", 2147483648},
        {"2040-01-01T00:00:00", 2208988800},
        {"2106-02-07T06:28:16", 4294967296},
    };
    for (const auto &c : cases) {
        std::optional<int64_t> t = parse_time(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(*t, c.sec * kNs) << c.text;
        EXPECT_EQ(format_time(c.sec * kNs + 5), std::string(c.text) + ".000000005");
    }
}

} // namespace

// The same trace, an emit in flight in a chunk its thread still writes: no
// loss while the process that the trace names runs and holds the file's lock;
// a loss once it has ended, also while it waits to be reaped, or when its
// process id is another process's now (no lock).
TEST_F(Decode, AnEmitInFlightIsALossOnlyOnceTheWriterHasEnded)
{
    pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    struct Case {
        const char *what;
        uint32_t pid;
        bool locked, running;
    };
    for (const Case &k : {Case{"this process", static_cast<uint32_t>(getpid()), true, true},
                          Case{"a reused process id", static_cast<uint32_t>(getpid()), false, false},
                          Case{"an unreaped child", static_cast<uint32_t>(zombie), true, false},
                          Case{"no process", kTracePid, true, false}}) {
        SCOPED_TRACE(k.what);
        TraceBuilder b = trace();
        b.header.pid = k.pid;
        size_t c = b.chunk(77, 1);
        b.message(c, {.catalogue = kMain, .index = 0});
        b.message(c, {.catalogue = kMain, .index = 0, .committed = false});
        b.message(c, {.catalogue = kMain, .index = 0});
        std::string path = save(b);
        int lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        if (k.locked) {
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        Result r = decode({path});
        close(lock);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.lines().size(), k.running ? 1u : 2u) << r.out;
        EXPECT_EQ(r.err.find("not committed") != std::string::npos, !k.running) << r.err;
    }
    waitpid(zombie, nullptr, 0);
}

TEST_F(Decode, ThreadKeepsItsOwnOrderWhenStampsDisagree)
{
    // Two chunks of one thread whose time bases put the later chunk's first
    // message before the earlier chunk's last: the file's order wins.
    TraceBuilder a = trace();
    size_t first = a.chunk(3, 1), second = a.chunk(3, 2), other = a.chunk(4, 3);
    a.message(first, {.catalogue = kUnknown, .index = 1, .time = kBaseMono + 10});
    a.message(first, {.catalogue = kUnknown, .index = 2, .time = kBaseMono + 100});
    a.message(second, {.catalogue = kUnknown, .index = 3, .time = kBaseMono + 90});
    a.message(other, {.catalogue = kUnknown, .index = 4, .time = kBaseMono + 95});
    Result r = decode({"--json", save(a, "a.ztr")});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> order = thread_and_index(r);
    EXPECT_EQ(order, (std::vector<std::string>{"3:1", "4:4", "3:2", "3:3"}));
}

TEST_F(Decode, FilesNamedByTheTraceAreNotOpenedUnlessRegular)
{
    // A trace names a FIFO as its program and one of its objects: opening it
    // for reading would wait for a writer that never comes (and a device
    // would do whatever opening it does).
    std::string fifo = dir_.file("netd");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TraceBuilder b = trace();
    b.object(1, fifo);
    b.program(fifo);
    b.message(b.chunk(1, 1), {.catalogue = kMain, .index = 0});
    std::string err;
    EXPECT_EQ(decode_in_child({save(b)}, &err), 0) << err;
    EXPECT_NE(err.find(fifo + ": not a regular file"), std::string::npos) << err;
    err.clear();
    EXPECT_EQ(decode_in_child({"--elf", fifo, save(b)}, &err), 0) << err;
    EXPECT_NE(err.find(fifo + ": not a regular file"), std::string::npos) << err;
}

TEST_F(Decode, TraceFilesThatAreFifosAreRefusedNotWaitedOn)
{
    // A FIFO among the *.ztr files of a directory, or named itself: an error
    // for that name, the other traces still decoded.
    TraceBuilder good = trace();
    good.message(good.chunk(1, 1), {.catalogue = kMain, .index = 0});
    save(good, "a.ztr");
    std::string fifo = dir_.file("b.ztr");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{dir_.file("")}, {fifo, dir_.file("a.ztr")}, {"--follow", fifo}}) {
        SCOPED_TRACE(args[0]);
        std::string err;
        EXPECT_EQ(decode_in_child(args, &err), 1) << err;
        EXPECT_NE(err.find(fifo + ": not a regular file"), std::string::npos) << err;
    }
}

TEST_F(Decode, OutputThatCannotBeWrittenFailsTheRunWithItsReason)
{
    TraceBuilder b = trace();
    b.message(b.chunk(1, 1), {.catalogue = kMain, .index = 0});
    std::string p = save(b);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{p}, {"--json", p}, {"--format=chrome", p},
                                                 {"--help"}, {"--follow", p}}) {
        SCOPED_TRACE(args[0]);
        std::string err;
        EXPECT_EQ(decode_in_child(args, &err, full), 1) << err; // --follow: ends rather than runs on
        EXPECT_NE(err.find("cannot write the output: " + std::string(strerror(ENOSPC))), std::string::npos) << err;
    }
    close(full);
}

TEST_F(Decode, ChromeTimesStayForwardWhenStampsSpanTheWholeRange)
{
    // Damaged time bases: one chunk's message stamped near the lowest time
    // there is, another's at the highest. Every event is still placed at or
    // after the earliest, none before the start.
    TraceBuilder b = trace();
    b.message(b.chunk(1, 1, UINT64_MAX), {.catalogue = kMain, .index = 0, .time = 0});
    b.message(b.chunk(2, 2, 0), {.catalogue = kMain, .index = 0, .time = UINT64_MAX});
    b.message(b.chunk(3, 3), {.catalogue = kMain, .index = 0});
    Result r = decode({"--format=chrome", save(b)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t at = 0; (at = r.out.find("\"ts\":", at)) != std::string::npos; ++at)
        EXPECT_NE(r.out[at + 5], '-') << r.out.substr(at, 40);
    size_t messages = 0;
    for (size_t at = 0; (at = r.out.find("\"name\":\"nothing to report\"", at)) != std::string::npos; ++at)
        ++messages;
    EXPECT_EQ(messages, 3u) << r.out;
    EXPECT_NE(r.out.find("\"ts\":16"), std::string::npos) << r.out; // about 1.67e16 us after the first
}

TEST_F(Decode, PathsFromTheTraceReachStandardErrorEscaped)
{
    // Object paths are the trace's bytes: terminal commands in them must not
    // reach the terminal, neither in a file's warning nor in the list of files
    // not on this machine.
    std::string odd = dir_.file("lib\x1b]0;owned\x07.so");
    write_bytes(odd, {'n', 'o', 't', ' ', 'e', 'l', 'f'});
    TraceBuilder b = trace(false);
    b.object(0, odd);
    b.object(1, "/nonexistent/\x1b[2Jlib\x9b" "1m.so");
    b.message(b.chunk(1, 1), {.catalogue = kOther, .index = 0});
    Result r = decode({save(b)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("lib\\x1b]0;owned\\x07.so: not an ELF file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/\\x1b[2Jlib\\x9b1m.so"), std::string::npos) << r.err;
    for (char c : r.err)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << r.err;
}

TEST(DecodeTime, CommandLineTimesAreRealDates)
{
    // A day that its month does not have is refused, not moved into the next
    // month: --since 2026-02-30 would otherwise mean the 2nd of March.
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"2026-02-28T00:00:00", true},  {"2026-02-29T00:00:00", false}, {"2028-02-29T00:00:00", true},
        {"2100-02-29T00:00:00", false}, {"2000-02-29T00:00:00", true},  {"2026-04-30T12:00:00", true},
        {"2026-04-31T12:00:00", false}, {"2026-12-31T23:59:59.999999999Z", true}, {"2026-06-31T00:00:00", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_time(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(parse_time("2028-02-29T00:00:00"), parse_time("2028-02-28T00:00:00").value() + 86'400'000'000'000);
}

// A date whose time does not fit in nanoseconds since the epoch is refused,
// as a number of seconds that large is, instead of wrapping to some other time.
TEST(DecodeTime, DatesBeyondTheNanosecondRangeAreRefused)
{
    EXPECT_EQ(parse_time("2262-04-11T23:47:16.854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(parse_time("1677-09-21T00:12:43.145224192"), std::numeric_limits<int64_t>::min());
    for (const char *text : {"2262-04-11T23:47:16.854775808", "2262-04-11T23:47:17", "9999-12-31T23:59:59.999999999Z",
                             "0000-01-01T00:00:00", "1677-09-21T00:12:43.145224191"})
        EXPECT_FALSE(parse_time(text).has_value()) << text;
}

// The forms people type: a date alone, a space for the T; a time out of the
// range is refused with the range named.
TEST(DecodeTime, DatesAloneAndWithASpace)
{
    EXPECT_EQ(parse_time("2026-12-22"), parse_time("2026-12-22T00:00:00"));
    EXPECT_EQ(parse_time("2027-01-02 03:04:28"), parse_time("2027-01-02T03:04:28"));
    EXPECT_EQ(parse_time("2027-01-02 03:04:28.5Z"), parse_time("2027-01-02T03:04:28.5"));
    for (const char *bad : {"2026-12-22 ", "2026-12-2", "2026-12-22T", "2026-12-22  03:04:28", "2026-02-30"})
        EXPECT_FALSE(parse_time(bad).has_value()) << bad;
    for (const char *far : {"2262-04-12", "1677-09-21", "9223372036.854775808", "99999999999999999999"}) {
        std::string why;
        EXPECT_FALSE(parse_time(far, &why).has_value()) << far;
        EXPECT_NE(why.find("1677-09-21T00:12:43.145224192 to 2262-04-11T23:47:16.854775807"), std::string::npos)
            << far << ": " << why;
    }
    std::string why;
    EXPECT_FALSE(parse_time("yesterday", &why).has_value());
    EXPECT_EQ(why, "") << "not a time at all: no range to name";
    EXPECT_EQ(parse_time("9223372036.854775807"), std::numeric_limits<int64_t>::max());
}

TEST(DecodeLevel, NamesPeopleTypeMapToTheTracesLevels)
{
    const std::pair<const char *, unsigned> cases[] = {
        {"fatal", 0}, {"emerg", 0}, {"PANIC", 0}, {"alert", 1}, {"crit", 2},     {"error", 3}, {"err", 3},
        {"Warning", 4}, {"warn", 4}, {"notable", 5}, {"notice", 5}, {"info", 6}, {"detail", 7}, {"debug", 7},
        {"7", 7},
    };
    for (const auto &[name, level] : cases)
        EXPECT_EQ(parse_level(name), level) << name;
    for (const char *bad : {"8", "warnings", "", "-1", "errors"})
        EXPECT_FALSE(parse_level(bad).has_value()) << bad;
}
