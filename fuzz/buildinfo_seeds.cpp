// Writes the seed corpus of buildinfo_fuzz into a directory: small 32- and
// 64-bit ELF files with sound stamp sections of a few shapes.
#include <fstream>
#include <string>

#include <zorvo/buildinfo.h>

#include "elf_builder.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    using namespace ztest;
    const std::string text = "zorvo\npkg_uid: " + std::string(40, '0') +
                             "\nbuilt by: b\non host: h\npid: 1\nat: 1970-01-01 00:00:00 UTC\ncomment: \n";
    const std::string sections[] = {
        stamp_text(BUILDINFO_RECORD_TEXT, text) + stamp_text(BUILDINFO_RECORD_PROCTAG, "ZPROC_DEMO_MGR"),
        stamp_text(BUILDINFO_RECORD_PROCTAG, "ZPROC_UNKNOWN"),
        stamp_text(BUILDINFO_RECORD_TEXT, text),
        stamp_record(9, "ab") + stamp_text(BUILDINFO_RECORD_PROCTAG, "ZPROC_X"),
    };
    int n = 0;
    for (bool elf64 : {true, false}) {
        for (const std::string &s : sections) {
            ElfSpec spec;
            spec.elf64 = elf64;
            spec.section = s;
            std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << build_elf(spec);
        }
    }
    return 0;
}
