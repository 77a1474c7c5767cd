// Catalogues from ELF files: the generator's real output, and damaged files.
#include <gtest/gtest.h>

#include "builders.h"
#include "catalogue_index.h"
#include "fixture_elf.h"

using namespace ztrace::decode;
using namespace dectest;

namespace {

// One warning per line for failure messages; an empty list gives an empty string.
std::string joined(const std::vector<std::string> &w)
{
    std::string s;
    for (const std::string &x : w)
        s += x + "\n";
    return s;
}

TEST(FixtureElf, BothCataloguesWithTheirTexts)
{
    auto digests = fixture_digests();
    ASSERT_EQ(digests.size(), 2u) << "fixture " << kFixture;
    CatalogueIndex index;
    std::vector<std::string> warnings;
    ASSERT_TRUE(index.add_elf_file(kFixture, &warnings));
    EXPECT_TRUE(warnings.empty()) << joined(warnings);

    // The digests are keyed by catalogue number, and at() throws if the fixture lacks one, which
    // fails the test.
    const Catalogue *main = index.find(digests.at(7));
    const Catalogue *other = index.find(digests.at(2));
    ASSERT_TRUE(main && other);
    EXPECT_EQ(main->number, 7);
    EXPECT_EQ(other->number, 2);
    EXPECT_EQ(main->source, kFixture);
    // Catalogue 2 comes first in the stream though it was listed second.
    ASSERT_TRUE(other->find(0) && other->find(1));
    EXPECT_EQ(other->find(0)->text, "hello from two");
    EXPECT_EQ(other->find(1)->text, "%s=%u");
    ASSERT_TRUE(main->find(0) && main->find(12));
    EXPECT_EQ(main->find(0)->text, "nothing to report");
    EXPECT_EQ(main->find(12)->text, "sparse index %u, text %s");
    EXPECT_FALSE(main->find(10));
    // Ids have gaps: 0 to 9 and 12 make 11 messages, and 10 is absent. An id is therefore not a
    // position in the list.
    EXPECT_EQ(main->messages.size(), 11u);

    // The counted form's codes, and a text's.
    const Signature *counted = main->signature(main->find(4)->signature);
    ASSERT_TRUE(counted);
    // Three 32-bit values (start, end, count), then the text's own length and the text: four codes
    // of 4 and a 1.
    EXPECT_EQ(counted->codes, (std::vector<uint8_t>{4, 4, 4, 4, 1}));
    const Signature *text = main->signature(main->find(1)->signature);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->codes, (std::vector<uint8_t>{4, 1}));
}

TEST(FixtureElf, TruncatedFileLosesItsCataloguesOnly)
{
    Bytes full = read_bytes(kFixture);
    ASSERT_GT(full.size(), 1000u);
    auto digests = fixture_digests();
    TempDir dir;
    // Cuts inside the magic, after the ident bytes, and on both sides of the 52-byte ELF32 and
    // 64-byte ELF64 header sizes, then deeper into the file. Losing just the last byte must
    // already cost catalogue 7.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{16}, size_t{51}, size_t{52}, size_t{63}, size_t{64},
                       full.size() / 4, full.size() / 2, full.size() - 64, full.size() - 1}) {
        Bytes part(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
        CatalogueIndex index;
        std::vector<std::string> warnings;
        // The return value is left open here, since the cuts range from an empty file to a nearly
        // whole one; what counts is that no catalogue comes out of a partial file.
        index.add_elf_image(part, "cut", &warnings);
        EXPECT_FALSE(index.find(digests.at(7))) << cut;
        // The same through the file (mapped) path.
        std::string path = dir.file("cut.so");
        write_bytes(path, part);
        // A fresh index, so that a result of the in-memory pass cannot stand in for one from the
        // file. The cut at 0 also covers an empty file, which mmap cannot map.
        CatalogueIndex from_file;
        from_file.add_elf_file(path, &warnings);
        EXPECT_FALSE(from_file.find(digests.at(7))) << cut;
    }
}

TEST(FixtureElf, NotElfAndElfWithoutCatalogues)
{
    CatalogueIndex index;
    std::vector<std::string> warnings;
    Bytes text{'h', 'e', 'l', 'l', 'o', '\n'};
    EXPECT_FALSE(index.add_elf_image(text, "text", &warnings));
    EXPECT_FALSE(warnings.empty());
    EXPECT_FALSE(index.add_elf_file("/nonexistent/file.so", &warnings));
    EXPECT_FALSE(index.add_elf_file("/", &warnings));
    // Drops the warnings of the refused inputs, so that the check below sees those of the plain
    // file alone.
    warnings.clear();
    // True means that the file was read as ELF, not that it held a catalogue; having none is no
    // reason for a warning.
    EXPECT_TRUE(index.add_elf_image(elf64({{".text", {0x90}}}), "plain", &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(index.catalogues().empty());
}

// ---- synthetic ELF files ----

const TestCatalogue kFirst{3, digest_of(3), {{0, 0, "alpha %u"}, {4, 1, "beta %s"}}};
// With kFirst the stream reads " alpha %u beta %s gamma %s delta %u", with listed lengths 9, 8, 9
// and 9.
const TestCatalogue kSecond{9, digest_of(9), {{0, 1, "gamma %s"}, {1, 0, "delta %u"}}};
// Signature 0 is a single 32-bit value, for the %u texts; signature 1 is a length and a text, for
// the %s ones.
const std::vector<Bytes> kSignatures{{4}, {4, 1}};

TEST(SyntheticElf, SectionsOutOfNumberOrder)
{
    // The stream follows catalogue numbers, whatever the order of the sections.
    auto sections = catalogue_sections({kSecond, kFirst}, kSignatures);
    // kSecond's section comes first, yet catalogue 3 owns the first 9 + 8 = 17 characters of the
    // stream. Cutting the texts in section order would give both catalogues wrong ones.
    CatalogueIndex index;
    std::vector<std::string> warnings;
    ASSERT_TRUE(index.add_elf_image(elf64(sections), "two", &warnings));
    EXPECT_TRUE(warnings.empty()) << joined(warnings);
    const Catalogue *a = index.find(kFirst.digest), *b = index.find(kSecond.digest);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->find(0)->text, "alpha %u");
    EXPECT_EQ(a->find(4)->text, "beta %s");
    EXPECT_EQ(b->find(0)->text, "gamma %s");
    EXPECT_EQ(b->find(1)->text, "delta %u");
    // A second file with the same digest does not replace the first.
    auto again = catalogue_sections({TestCatalogue{3, digest_of(3), {{0, 0, "other"}, {4, 0, "x"}}}}, kSignatures);
    // A digest that is already known is no failure: the call still returns true.
    ASSERT_TRUE(index.add_elf_image(elf64(again), "again", &warnings));
    EXPECT_EQ(index.find(kFirst.digest)->find(0)->text, "alpha %u");
}

// Gives the first section whose name starts with the prefix, or null. The pointer goes into the
// vector, so it holds until the vector is resized.
Section *find_section(std::vector<Section> &s, const std::string &prefix)
{
    for (Section &x : s)
        if (x.name.rfind(prefix, 0) == 0)
            return &x;
    return nullptr;
}

// One way to damage the sections and what must be left afterwards. The lambdas capture nothing, so
// they convert to the plain function pointer.
struct ElfDamage {
    const char *what;
    void (*bend)(std::vector<Section> &);
    bool texts_survive;      // catalogues still found
    bool signatures_survive; // and their codes
};

class DamagedElf : public testing::TestWithParam<ElfDamage> {};

TEST_P(DamagedElf, LosesWhatItMustWithAWarning)
{
    auto sections = catalogue_sections({kFirst, kSecond}, kSignatures);
    // The damage is done before elf64() lays out the file, so offsets and section headers match
    // the bent data and the fault is confined to the catalogue sections.
    GetParam().bend(sections);
    CatalogueIndex index;
    std::vector<std::string> warnings;
    // Damaged catalogues do not make the file unreadable: the call returns true and the warnings
    // tell of the loss.
    ASSERT_TRUE(index.add_elf_image(elf64(sections), "damaged.so", &warnings));
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("damaged.so"), std::string::npos);
    const Catalogue *a = index.find(kFirst.digest);
    EXPECT_EQ(a != nullptr, GetParam().texts_survive) << joined(warnings);
    if (a) {
        EXPECT_EQ(a->find(4)->text, "beta %s");
        // Signature 1 is the one that the decoder cases damage, and the one that "beta %s" uses.
        EXPECT_EQ(a->signature(1) != nullptr, GetParam().signatures_survive);
    }
}

// DamagedElf lists kFirst first, so this is the section of catalogue 3. The section must exist, as
// the result is dereferenced unchecked; the same holds for the two helpers below.
Bytes &luids_of(std::vector<Section> &s)
{
    return find_section(s, ".ztrace_luids_")->data;
}
Bytes &formats_of(std::vector<Section> &s)
{
    return find_section(s, ".ztrace_format_strings")->data;
}
// With kSignatures the bytes are 01 02 04 03 04 01, so byte 3 is the length of signature 1: 200
// points past the end, and 0 would not even cover the length byte itself.
Bytes &decoder_of(std::vector<Section> &s)
{
    return find_section(s, ".ztrace_decoder")->data;
}

// Damage to luids or texts loses the catalogue, while damage to the decoder section loses
// signatures and keeps the texts. Resizing luids to 19 leaves the 20-byte head one byte short, and
// byte 10 lies inside the digest at bytes 4 to 19, which the section name repeats.
INSTANTIATE_TEST_SUITE_P(
    Sections, DamagedElf,
    testing::Values(
        ElfDamage{"luids_cut_in_head", [](auto &s) { luids_of(s).resize(19); }, false, false},
        ElfDamage{"luids_cut_in_entry", [](auto &s) { luids_of(s).pop_back(); }, false, false},
        ElfDamage{"luids_version", [](auto &s) { luids_of(s)[0] = 2; }, false, false},
        ElfDamage{"luids_digest_differs", [](auto &s) { luids_of(s)[10] ^= 1; }, false, false},
        ElfDamage{"luids_name_not_hex", [](auto &s) { find_section(s, ".ztrace_luids_")->name += "zz"; }, false,
                  false},
        ElfDamage{"luids_nobits", [](auto &s) { find_section(s, ".ztrace_luids_")->type = SHT_NOBITS; }, false,
                  false},
        ElfDamage{"text_length_zero",
                  [](auto &s) {
                      // Zero is impossible for a real text, since the leading space alone makes
                      // the length 1.
                      luids_of(s)[24] = 0;
                      luids_of(s)[25] = 0;
                  },
                  false, false},
        ElfDamage{"text_lengths_shifted",
                  [](auto &s) {
                      // The lengths 9 and 8 become 10 and 7, so the total of 17 still matches the
                      // stream. What gives it away is the second text, which now starts at "b"
                      // instead of its space.
                      ++luids_of(s)[24]; // one text longer, the next one starts late
                      --luids_of(s)[30];
                  },
                  false, false},
        ElfDamage{"text_lengths_huge",
                  [](auto &s) {
                      Bytes &l = luids_of(s);
                      // Whole 6-byte entries, so the section's shape stays right, but their
                      // lengths add up to 400 * 65535 = 26,214,000 bytes, far beyond the stream.
                      for (int i = 0; i < 400; ++i) {
                          put16(l, 100);
                          put16(l, 0);
                          put16(l, 0xffff);
                      }
                  },
                  false, false},
        ElfDamage{"formats_not_bzip2", [](auto &s) { formats_of(s) = {'n', 'o', 't', ' ', 'b', 'z'}; }, false, false},
        ElfDamage{"formats_damaged", [](auto &s) { formats_of(s)[formats_of(s).size() / 2] ^= 0x55; }, false, false},
        ElfDamage{"formats_truncated", [](auto &s) { formats_of(s).resize(formats_of(s).size() / 2); }, false,
                  false},
        ElfDamage{"formats_empty", [](auto &s) { formats_of(s).clear(); }, false, false},
        ElfDamage{"formats_longer",
                  [](auto &s) { formats_of(s) = bzip2(texts_of({kFirst, kSecond}) + " extra"); }, false, false},
        ElfDamage{"formats_shorter",
                  [](auto &s) {
                      std::string all = texts_of({kFirst, kSecond});
                      // The missing character belongs to catalogue 9's last text, yet catalogue 3
                      // is expected to be lost too: a stream of the wrong total length is not used
                      // for either.
                      formats_of(s) = bzip2(all.substr(0, all.size() - 1));
                  },
                  false, false},
        ElfDamage{"formats_missing", [](auto &s) { find_section(s, ".ztrace_format_strings")->name = ".other"; },
                  false, false},
        ElfDamage{"decoder_version", [](auto &s) { decoder_of(s)[0] = 2; }, true, false},
        ElfDamage{"decoder_empty", [](auto &s) { decoder_of(s).clear(); }, true, false},
        ElfDamage{"decoder_length_beyond_end", [](auto &s) { decoder_of(s)[3] = 200; },
                  true, false},
        ElfDamage{"decoder_length_zero", [](auto &s) { decoder_of(s)[3] = 0; }, true, false},
        ElfDamage{"decoder_missing", [](auto &s) { find_section(s, ".ztrace_decoder")->name = ".other"; }, true,
                  false}),
    [](const testing::TestParamInfo<ElfDamage> &i) { return std::string(i.param.what); });

TEST(SyntheticElf, InvalidCodesSpoilTheirSignatureOnly)
{
    // Four signatures, two of them with bad codes. Signature 3 comes after both and must still be
    // read, so a bad one is passed over by its length. The catalogue is found although its "beta
    // %s" uses the bad signature 1.
    auto sections = catalogue_sections({kFirst}, {{4}, {1}, {4, 9}, {5, 4, 1}});
    CatalogueIndex index;
    std::vector<std::string> warnings;
    ASSERT_TRUE(index.add_elf_image(elf64(sections), "codes", &warnings));
    const Catalogue *c = index.find(kFirst.digest);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->signature(0));
    EXPECT_FALSE(c->signature(1)); // text without its length
    EXPECT_FALSE(c->signature(2)); // unknown code
    EXPECT_TRUE(c->signature(3));
    EXPECT_FALSE(c->signature(4)); // beyond the table
}

TEST(SyntheticElf, DamagedSectionHeaders)
{
    Bytes good = elf64(catalogue_sections({kFirst}, kSignatures));
    // An unbent copy of the header, which gives each case the true section header offset to start
    // from.
    Elf64_Ehdr e;
    std::memcpy(&e, good.data(), sizeof e);
    struct Case {
        const char *what;
        void (*bend)(Elf64_Ehdr &, Bytes &);
    } cases[] = {
        {"shoff beyond the file", [](Elf64_Ehdr &h, Bytes &) { h.e_shoff = 1ull << 40; }},
        {"shoff inside the last header", [](Elf64_Ehdr &h, Bytes &b) { h.e_shoff = b.size() - 10; }},
        {"many sections", [](Elf64_Ehdr &h, Bytes &) { h.e_shnum = 0xfff0; }},
        {"shstrndx out of range", [](Elf64_Ehdr &h, Bytes &) { h.e_shstrndx = 200; }},
        {"section data beyond the file",
         [](Elf64_Ehdr &h, Bytes &b) {
             // The first catalogue section's offset.
             Elf64_Shdr s;
             // Skips the null header, so this is section 1, the luids section. It goes through
             // memcpy since the byte vector is not an array of Elf64_Shdr.
             std::memcpy(&s, b.data() + h.e_shoff + sizeof s, sizeof s);
             s.sh_offset = 1ull << 40;
             std::memcpy(b.data() + h.e_shoff + sizeof s, &s, sizeof s);
         }},
        {"section name beyond its table",
         [](Elf64_Ehdr &h, Bytes &b) {
             Elf64_Shdr s;
             std::memcpy(&s, b.data() + h.e_shoff + sizeof s, sizeof s);
             // Far past the name table. Without a name the section cannot be recognised as a
             // catalogue.
             s.sh_name = 0x7fffffff;
             std::memcpy(b.data() + h.e_shoff + sizeof s, &s, sizeof s);
         }},
    };
    for (const Case &c : cases) {
        // Each case starts from undamaged copies, so the damage does not add up.
        Bytes b = good;
        Elf64_Ehdr h = e;
        c.bend(h, b);
        // Changes to the header were made in h and take effect once it is written back; changes to
        // section headers were made in b directly.
        std::memcpy(b.data(), &h, sizeof h);
        CatalogueIndex index;
        std::vector<std::string> warnings;
        index.add_elf_image(b, "hdr", &warnings);
        EXPECT_FALSE(index.find(kFirst.digest)) << c.what;
    }
}

} // namespace
