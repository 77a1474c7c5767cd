// The test catalogue object built by CMake, and its digests read with libelf
// directly, apart from the code under test.
#ifndef ZORVO_TESTS_TRACE_DECODE_FIXTURE_ELF_H
#define ZORVO_TESTS_TRACE_DECODE_FIXTURE_ELF_H

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gelf.h>
#include <iterator>
#include <libelf.h>
#include <map>
#include <string>
#include <unistd.h>

#include "builders.h"

namespace dectest {

// The path comes from the TRACE_DECODE_FIXTURE macro, so this header compiles only where the build
// defines it.
inline const std::string kFixture = TRACE_DECODE_FIXTURE;

// Catalogue number -> digest, from the fixture's .ztrace_luids_ sections.
inline std::map<uint16_t, Digest> fixture_digests()
{
    // Stays empty when the file can't be opened, so a caller sees missing digests instead of an
    // error.
    std::map<uint16_t, Digest> out;
    // libelf requires this version handshake before elf_begin.
    elf_version(EV_CURRENT);
    int fd = open(kFixture.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    size_t shstrndx = 0;
    if (elf && elf_getshdrstrndx(elf, &shstrndx) == 0) {
        for (Elf_Scn *s = elf_nextscn(elf, nullptr); s; s = elf_nextscn(elf, s)) {
            GElf_Shdr h;
            gelf_getshdr(s, &h);
            const char *name = elf_strptr(elf, shstrndx, h.sh_name);
            Elf_Data *d = elf_rawdata(s, nullptr);
            // The size test covers the reads below, which reach byte 19 of the section.
            if (!name || std::string(name).rfind(".ztrace_luids_", 0) != 0 || !d || d->d_size < 20)
                continue;
            const uint8_t *b = static_cast<const uint8_t *>(d->d_buf);
            Digest digest;
            std::copy(b + 4, b + 20, digest.begin());
            // The number is little-endian in bytes 2 and 3: 0x34 0x12 gives 0x1234. A later
            // section with the same number replaces the earlier digest.
            out[static_cast<uint16_t>(b[2] | b[3] << 8)] = digest;
        }
    }
    // The descriptor is closed after the ELF handle that was opened on it.
    if (elf)
        elf_end(elf);
    close(fd);
    return out;
}

// A file that can't be opened yields an empty result, the same as an empty file.
inline Bytes read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A directory of its own for a test's files, removed afterwards.
class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/ztrace-decode-test.XXXXXX";
        // mkdtemp fills in the X characters of tmpl in place. If it fails, files go straight into
        // /tmp.
        path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir()
    {
        std::error_code ec;
        // The shared /tmp fallback must not be deleted. The error code keeps a failed removal from
        // throwing out of the destructor.
        if (path_ != "/tmp")
            std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace dectest

#endif
