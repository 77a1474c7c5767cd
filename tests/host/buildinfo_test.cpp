// The build-information service: stamped tag names of ELF files, sound and
// damaged, and the version text of the running program.
#include <gtest/gtest.h>

#include <zorvo/buildinfo.h>

#include "descriptors_free.h"
#include "elf_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ztest::build_elf;
using ztest::ElfSpec;
using ztest::stamp_record;
using ztest::stamp_text;

// Payload for the text records in these files. The name lookup has to step over it, as stamped()
// puts it ahead of the tag.
const std::string kBuildText = "zorvo\npkg_uid: " + std::string(40, 'a') +
                               "\nbuilt by: b\non host: h\npid: 1\nat: 1970-01-01 00:00:00 UTC\ncomment: \n";

// Holds a file with the given bytes for as long as the object lives, so it must outlive each call
// that uses its path.
class TempFile {
public:
    explicit TempFile(const std::string &bytes)
    {
        // A writable array, because mkstemp replaces the X's in place with the name it chose.
        char name[] = "/tmp/zbuildinfo-XXXXXX";
        int fd = mkstemp(name);
        // A constructor cannot use the fatal ASSERT macros, which return from the enclosing
        // function, so a failure ends the program.
        if (fd < 0)
            std::abort();
        close(fd);
        path_ = name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it; the file is complete before the constructor returns.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }
    ~TempFile() { unlink(path_.c_str()); }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // other's file.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// The name read from `bytes`, or "(none)"; a destination left alone stays
// recognisable.
std::string proctag_of(const std::string &bytes, size_t size = 64)
{
    TempFile f(bytes);
    // Filled with a known letter so that a failed call can be checked for having written nothing.
    std::string dst(size, 'x');
    if (!buildinfo_proctag_string(f.path(), dst.data(), size))
        return dst == std::string(size, 'x') ? "(none)" : "(none, destination written)";
    // Goes through c_str() to end the name at its NUL; returning `dst` itself would include the
    // rest of the buffer.
    return dst.c_str();
}

ElfSpec stamped(const std::string &name)
{
    ElfSpec s;
    // The text record comes first, so a reader that looked only at the first record would find no
    // tag.
    s.section = stamp_text(BUILDINFO_RECORD_TEXT, kBuildText) + stamp_text(BUILDINFO_RECORD_PROCTAG, name);
    return s;
}

TEST(BuildinfoProctag, ReadsThirtyTwoAndSixtyFourBitFiles)
{
    // The same stamp in both ELF classes, whose headers differ in layout and field width.
    for (bool elf64 : {true, false}) {
        ElfSpec s = stamped("ZPROC_DEMO_MGR");
        s.elf64 = elf64;
        EXPECT_EQ(proctag_of(build_elf(s)), "ZPROC_DEMO_MGR") << (elf64 ? "64" : "32");
    }
}

TEST(BuildinfoProctag, TagRecordAnywhereFirstOneCounts)
{
    ElfSpec s;
    // The record of kind 7 between the two tags is neither text nor tag, and its presence must not
    // disturb the lookup.
    s.section = stamp_text(BUILDINFO_RECORD_PROCTAG, "ZPROC_FIRST") + stamp_record(7, "abcde") +
                stamp_text(BUILDINFO_RECORD_PROCTAG, "ZPROC_SECOND") + stamp_text(BUILDINFO_RECORD_TEXT, kBuildText);
    EXPECT_EQ(proctag_of(build_elf(s)), "ZPROC_FIRST");
}

// A name fills the destination up to size - 1; one that does not fit is no
// name, rather than a cut one that could name another process.
TEST(BuildinfoProctag, NameMustFitTheDestination)
{
    // 6 + 57 = 63 characters, which with the NUL exactly fill 64 bytes. One more letter needs 65
    // and gives no name; likewise the 7 characters of "ZPROC_X" need 8 bytes.
    std::string name63 = "ZPROC_" + std::string(57, 'A');
    EXPECT_EQ(proctag_of(build_elf(stamped(name63)), 64), name63);
    EXPECT_EQ(proctag_of(build_elf(stamped(name63 + "B")), 64), "(none)");
    EXPECT_EQ(proctag_of(build_elf(stamped("ZPROC_X")), 8), "ZPROC_X");
    EXPECT_EQ(proctag_of(build_elf(stamped("ZPROC_X")), 7), "(none)");
}

TEST(BuildinfoProctag, DamagedOrUnstampedFilesCarryNoName)
{
    const std::string good = build_elf(stamped("ZPROC_DEMO_MGR"));
    const std::string tag = stamp_text(BUILDINFO_RECORD_PROCTAG, "ZPROC_DEMO_MGR");
    // Applies one change to a fresh, well-formed specification, so each case differs from a
    // readable file only in what its lambda sets.
    auto with = [](auto change) {
        ElfSpec s = stamped("ZPROC_DEMO_MGR");
        change(s);
        return build_elf(s);
    };
    // The expected "(none)" also requires an untouched destination, since proctag_of answers
    // differently when a failed call has written to it. Several cases hold an intact tag followed
    // by damage: the whole section is then refused, even though the name could have been read.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"not ELF", "#!/bin/sh\necho ZPROC_DEMO_MGR\n"},
        {"header cut", good.substr(0, 20)},
        {"section headers cut", good.substr(0, good.size() - 10)},
        {"big-endian", with([](ElfSpec &s) { s.big_endian = true; })},
        {"header table past the end", with([](ElfSpec &s) { s.shoff_shift = 1 << 20; })},
        {"section offset past the end", with([](ElfSpec &s) { s.offset_shift = 1 << 20; })},
        {"section size past the end", with([](ElfSpec &s) { s.size_shift = 4096; })},
        {"section size wraps", with([](ElfSpec &s) { s.size_shift = ~uint64_t(0) - 16; })},
        {"no such section", with([](ElfSpec &s) { s.section_name = ".zorvo.buildinfx"; })},
        {"section without bytes", with([](ElfSpec &s) { s.section_type = SHT_NOBITS; })},
        {"no tag record", with([](ElfSpec &s) { s.section = stamp_text(BUILDINFO_RECORD_TEXT, kBuildText); })},
        {"empty tag name", with([](ElfSpec &s) { s.section = stamp_text(BUILDINFO_RECORD_PROCTAG, ""); })},
        {"tag without its NUL",
         with([](ElfSpec &s) { s.section = stamp_record(BUILDINFO_RECORD_PROCTAG, "ZPROC_DEMO_MGR"); })},
        {"record length past the section",
         with([&](ElfSpec &s) {
             s.section = tag;
             // Raises the low byte of the record's length by 4, so that the record claims more
             // bytes than the section has.
             s.section[0] = static_cast<char>(s.section[0] + 4);
         })},
        {"record length near 2^32",
         with([&](ElfSpec &s) {
             s.section = tag + stamp_record(9, "");
             // Makes the second record's length 0xfffffffe. In 32-bit arithmetic adding just 2 to
             // that gives 0, so a bounds check on such a sum would pass.
             s.section.replace(tag.size(), 4, "\xfe\xff\xff\xff", 4);
         })},
        {"later record overruns", with([&](ElfSpec &s) { s.section = tag + stamp_record(9, "abc").substr(0, 10); })},
        {"bytes after the last record", with([&](ElfSpec &s) { s.section = tag + "\1\0\0"; })},
    };
    for (const auto &c : cases)
        EXPECT_EQ(proctag_of(c.bytes), "(none)") << c.what;
}

TEST(BuildinfoProctag, ArgumentsAndFilesThatCannotBeRead)
{
    char dst[64];
    EXPECT_EQ(buildinfo_proctag_string(nullptr, dst, sizeof dst), 0);
    // The test program itself carries a stamp, so the zero here and in the next call is due to the
    // arguments and not to the file.
    EXPECT_EQ(buildinfo_proctag_string("/proc/self/exe", nullptr, 64), 0);
    EXPECT_EQ(buildinfo_proctag_string("/proc/self/exe", dst, 0), 0);
    EXPECT_EQ(buildinfo_proctag_string("/nonexistent/file", dst, sizeof dst), 0);
    // A directory exists and can be opened, but has no bytes to read as a file.
    EXPECT_EQ(buildinfo_proctag_string("/tmp", dst, sizeof dst), 0);
}

// Callers hand over whatever path they were given (an executable named by the
// launcher's environment, say): a FIFO there is no stamp, and must not leave
// the caller waiting for a writer that never comes.
TEST(BuildinfoProctag, AFifoIsNoStampAndDoesNotBlock)
{
    char dir[] = "/tmp/zbuildinfo-fifo-XXXXXX";
    // A fresh directory of its own, so the FIFO's name cannot already be taken.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/prog";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Runs in a child process, so a blocked open or read cannot hang the other tests. The child
    // exits with 0 only if the call found no name and left the buffer empty.
    EXPECT_EXIT(
        {
            alarm(10); // a read that blocks ends the child by SIGALRM
            char dst[64] = {};
            _exit(buildinfo_proctag_string(fifo.c_str(), dst, sizeof dst) == 0 && dst[0] == '\0' ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The FIFO goes first, because rmdir fails on a directory that is not empty.
    unlink(fifo.c_str());
    rmdir(dir);
}

// Executables with full debug information pass 2 GiB: their stamp reads on
// 32-bit builds too (the file here is sparse, its tail a hole).
TEST(BuildinfoProctag, ReadsFilesLargerThanTwoGiB)
{
    for (bool elf64 : {true, false}) {
        ElfSpec s = stamped("ZPROC_DEMO_MGR");
        s.elf64 = elf64;
        TempFile f(build_elf(s));
        // Extends the file to 3221225472 bytes, past the 2147483647 that a signed 32-bit offset
        // can hold. The shift is done in off64_t, as 3 << 30 would overflow an int.
        ASSERT_EQ(truncate64(f.path(), off64_t{3} << 30), 0);
        char dst[64] = {};
        EXPECT_EQ(buildinfo_proctag_string(f.path(), dst, sizeof dst), 1) << (elf64 ? "64" : "32");
        EXPECT_STREQ(dst, "ZPROC_DEMO_MGR");
    }
}

// The build stamps its own files: a test program as ZPROC_TEST, a library as
// ZPROC_UNKNOWN.
TEST(BuildinfoProctag, FilesOfTheBuildAreStamped)
{
    char dst[64] = {};
    // Fatal checks, so a name is compared only after a successful read; the second read reuses the
    // buffer.
    ASSERT_EQ(buildinfo_proctag_string("/proc/self/exe", dst, sizeof dst), 1);
    EXPECT_STREQ(dst, "ZPROC_TEST");
    ASSERT_EQ(buildinfo_proctag_string(ZORVO_BUILDINFO_LIBRARY, dst, sizeof dst), 1);
    EXPECT_STREQ(dst, "ZPROC_UNKNOWN");
}

// The ELF library is loaded by the first read. A read refused for want of a
// descriptor leaves the load to the next read, which a process with
// descriptors free again makes. (In a child: the load is once per process.)
TEST(BuildinfoProctag, ReadAfterARefusalForWantOfDescriptors)
{
    pid_t pid = fork();
    if (pid == 0) {
        char dst[64] = {};
        int refused = 0;
        {
            ztest::DescriptorsFree none(0);
            refused = buildinfo_proctag_string("/proc/self/exe", dst, sizeof dst);
        }
        if (refused)
            _exit(10);
        _exit(buildinfo_proctag_string("/proc/self/exe", dst, sizeof dst) == 1 && strcmp(dst, "ZPROC_TEST") == 0 ? 0
                                                                                                                : 11);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: read with no descriptor free, 11: not read once they were";
}

TEST(BuildinfoVersion, NameTagAndBuildText)
{
    char *text = buildinfo_version_string("/some/where/prog");
    ASSERT_NE(text, nullptr);
    // Copied so that the returned text can be freed at once and still be shown if the match fails.
    std::string t = text;
    buildinfo_version_free(text);
    // regex_match covers the whole text, so it must begin with the last component of the given
    // path and have no newline after the comment line, which may be empty.
    std::regex shape("prog \\(ZPROC_TEST\\)\nzorvo\npkg_uid: [0-9a-f]{40}\nbuilt by: [^\n]*\non host: [^\n]*\n"
                     "pid: [0-9]+\nat: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\ncomment: [^\n]*");
    EXPECT_TRUE(std::regex_match(t, shape)) << t;

    // None of these has a last path component, so the name becomes "unknown". The cast gives all
    // list elements one type, without which the loop's list could not be deduced.
    for (const char *argv0 : {static_cast<const char *>(nullptr), "", "dir/"}) {
        char *u = buildinfo_version_string(argv0);
        ASSERT_NE(u, nullptr);
        // "unknown (ZPROC_TEST)" is 20 characters long; the build text after it is not compared
        // here.
        EXPECT_EQ(std::string(u).substr(0, 20), "unknown (ZPROC_TEST)") << (argv0 ? argv0 : "null");
        buildinfo_version_free(u);
    }
    // Null is accepted; returning from the call is all that is checked.
    buildinfo_version_free(nullptr);
}

} // namespace
