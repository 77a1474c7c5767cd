// The shared option parser, run in child processes: what it records, what it
// prints on each stream, byte for byte, and how it ends the process.
#include <zorvo/buildinfo.h>
#include <zorvo/options.h>
#include <zorvo/talloc.h>

#include "parse_child.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using ztest::parse_in_child;
using ztest::Parsed;

// Each case hands an argument list and an option table to parse_in_child and compares the Parsed
// it returns: how the child ended, both output streams, counts, values, the reordered arguments
// and the blocks still allocated. A child is needed because many inputs make the parser end its
// process with status 1. command puts the program name in front, expect_state checks the letters,
// and the constants below supply the expected text, so a change to this table must be matched in
// kTableUsage. The two accessor tests at the end call the parser in the test process itself, where
// its state and optind carry over from one call to the next.
const zoption_entry kTable[] = {
    {'a', "alpha", "Alpha value", ZOPTION_REQUIRED, "value"},
    {'b', "bravo", "Bravo flag", ZOPTION_NO_ARG, nullptr},
    {'c', "charlie", "Hidden", ZOPTION_HIDDEN, nullptr},
    {'D', nullptr, "Delta", ZOPTION_REQUIRED, "n"},
    {'e', nullptr, "Echo", ZOPTION_NO_ARG, nullptr},
    {'Z', "zulu", "Zulu value", ZOPTION_REQUIRED, "z"},
    {'V', "verbose", "Verbose", ZOPTION_NO_ARG, nullptr},
    {ZOPTION_END, nullptr, nullptr, ZOPTION_HIDDEN, nullptr},
};

// Tables are passed as a bare pointer with no length, so an end entry has to close each of them.
// Tables built inside the tests append this one.
const zoption_entry kEnd = {ZOPTION_END, nullptr, nullptr, ZOPTION_HIDDEN, nullptr};
const zoption_entry kEmptyTable[] = {kEnd};

// These rows come from the parser itself and appear before the rows of whatever table is passed,
// even an empty one.
const std::string kSystemUsage = "Usage:\n"
                                 "-? | --help                     : Show help\n"
                                 "-v | --version                  : Show version and exit\n"
                                 "-- | ---                        : Orchestrator args\n";

// Shows how a row is made: the argument name follows in brackets, an entry without a long name
// leaves that column blank, and hidden c gets no row. Rows keep the order of the table, and an
// empty line closes the text.
const std::string kTableUsage = kSystemUsage + "-a | --alpha                    : Alpha value [value]\n"
                                               "-b | --bravo                    : Bravo flag\n"
                                               "-D                              : Delta [n]\n"
                                               "-e                              : Echo\n"
                                               "-Z | --zulu                     : Zulu value [z]\n"
                                               "-V | --verbose                  : Verbose\n"
                                               "\n";

// Common start of the messages expected on standard error. The parser's text follows it directly,
// and whether a line end comes after depends on the message.
const std::string kErr = "ERROR: abcdefghijklmnopabcdefghi:1 ";

// Takes its argument by value, so the case's own list stays as written. The program name fills
// position 0, which shifts the arguments by one when optind is compared.
std::vector<std::string> command(std::vector<std::string> args)
{
    args.insert(args.begin(), "prog");
    return args;
}

// Every slot but those named is 0 and without value.
void expect_state(const std::string &what, const Parsed &p, const std::map<char, int32_t> &counts,
                  const std::map<char, std::string> &values)
{
    // Goes through both alphabets rather than just the letters a case names, so a count or value
    // that lands in the wrong slot fails too. An int counter is used because a signed char could
    // not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            continue;
        auto n = counts.find(static_cast<char>(c));
        EXPECT_EQ(p.count_of(static_cast<char>(c)), n == counts.end() ? 0 : n->second)
            << what << ": count of " << static_cast<char>(c);
        // An option given with an empty argument must yield an empty string, while one that was
        // not given must yield no value. The optional keeps the two apart, where a plain string
        // would treat them as equal.
        auto v = values.find(static_cast<char>(c));
        EXPECT_EQ(p.value_of(static_cast<char>(c)),
                  v == values.end() ? std::nullopt : std::optional<std::string>(v->second))
            << what << ": value of " << static_cast<char>(c);
    }
}

// Covers the accepted spellings: in each case the parser returns 0 and prints nothing. Short and
// long forms of one option share a slot, so "-b --bravo -b" counts 3, and the cluster "-bbe -eb"
// gives b 3 and e 2.
TEST(ProcessOptions, CountsLettersAndKeepsArguments)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::map<char, int32_t> counts;
        std::map<char, std::string> values;
        std::vector<std::string> rest; // what follows optind
    } cases[] = {
        {"nothing", {}, {}, {}, {}},
        {"short forms", {"-a", "x", "-b", "-D", "7"}, {{'a', 1}, {'b', 1}, {'D', 1}}, {{'a', "x"}, {'D', "7"}}, {}},
        {"long forms", {"--alpha=x", "--bravo", "--zulu", "z z"}, {{'a', 1}, {'b', 1}, {'Z', 1}},
         {{'a', "x"}, {'Z', "z z"}}, {}},
        {"attached argument", {"-ax", "-D-1"}, {{'a', 1}, {'D', 1}}, {{'a', "x"}, {'D', "-1"}}, {}},
        {"empty argument", {"-a", "", "--zulu="}, {{'a', 1}, {'Z', 1}}, {{'a', ""}, {'Z', ""}}, {}},
        {"an argument that looks like an option", {"-a", "--bravo"}, {{'a', 1}}, {{'a', "--bravo"}}, {}},
        {"unique prefix of a long name", {"--alp", "x", "--br"}, {{'a', 1}, {'b', 1}}, {{'a', "x"}}, {}},
        {"a flag three times", {"-b", "--bravo", "-b"}, {{'b', 3}}, {}, {}},
        {"flags clustered", {"-bbe", "-eb"}, {{'b', 3}, {'e', 2}}, {}, {}},
        {"hidden option", {"-c", "-cc"}, {{'c', 3}}, {}, {}},
        {"operands are moved behind the options", {"in", "-b", "out", "-e"}, {{'b', 1}, {'e', 1}}, {},
         {"in", "out"}},
        {"two dashes end the options", {"-b", "--", "-e", "-a"}, {{'b', 1}}, {}, {"-e", "-a"}},
    };
    for (auto &c : cases) {
        Parsed p = parse_in_child(command(c.args), kTable);
        // The checks below need a parser that returned, so a failure here ends the test and the
        // cases after it do not run.
        ASSERT_TRUE(p.returned_0()) << c.what << ": status " << p.status << "\n" << p.out << p.err;
        EXPECT_EQ(p.out, "") << c.what;
        EXPECT_EQ(p.err, "") << c.what;
        expect_state(c.what, p, c.counts, c.values);
        // expect_state looks at letters only, so the marker's slot needs its own check.
        EXPECT_EQ(p.count[ZOPTION_SLOT_ORCHESTRATOR], 0) << c.what;
        // getopt_long reorders the arguments as it goes, so the rest is read from the child's argv
        // after the parse. For "in -b out -e" that argv is prog, -b, -e, in, out with optind 3,
        // which leaves "in" and "out".
        std::vector<std::string> rest(p.argv_after.begin() + p.optind_after, p.argv_after.end());
        EXPECT_EQ(rest, c.rest) << c.what;
        // Only the copies of the arguments stay allocated.
        EXPECT_EQ(p.blocks_left, static_cast<long>(c.values.size())) << c.what;
    }
}

// Repeating an option that takes an argument is reported but is not fatal: the parser still
// returns 0 and goes on counting. The first value stays and the later ones leave no allocation
// behind.
TEST(ProcessOptions, ArgumentGivenAgainKeepsTheFirst)
{
    const std::string once = kErr + "Option a may not appear more than once";
    struct {
        const char *what;
        std::vector<std::string> args;
        int32_t count;
        std::string err;
    } cases[] = {
        {"twice", {"-a", "one", "-a", "two"}, 2, once},
        {"short, then long", {"-aone", "--alpha=two", "-b"}, 2, once},
        {"three times", {"-a", "one", "-a", "two", "--alpha", "three"}, 3, once + once},
    };
    for (auto &c : cases) {
        Parsed p = parse_in_child(command(c.args), kTable);
        ASSERT_TRUE(p.returned_0()) << c.what << ": status " << p.status;
        EXPECT_EQ(p.err, c.err) << c.what; // no line end
        EXPECT_EQ(p.out, "") << c.what;
        EXPECT_EQ(p.count_of('a'), c.count) << c.what;
        EXPECT_EQ(p.value_of('a'), "one") << c.what;
        EXPECT_EQ(p.blocks_left, 1) << c.what;
    }
}

// The marker "---" is counted in a slot of its own and ends parsing at once. What follows it is
// left untouched, even options unknown to the table such as -q or a second "---", which is why the
// count stays at 1.
TEST(ProcessOptions, MarkerStopsParsing)
{
    struct {
        const char *what;
        std::vector<std::string> args;
        std::map<char, int32_t> counts;
        // Holds what follows the marker. An operand that came before it, like "in" in the fourth
        // case, ends up ahead of optind and is not part of this list.
        std::vector<std::string> rest;
    } cases[] = {
        {"after an option with argument", {"-a", "x", "---", "-b"}, {{'a', 1}}, {"-b"}},
        {"first", {"---", "-a", "x", "--bravo", "-q"}, {}, {"-a", "x", "--bravo", "-q"}},
        {"last", {"-b", "---"}, {{'b', 1}}, {}},
        {"after an operand", {"in", "-a", "x", "---", "-b", "out"}, {{'a', 1}}, {"-b", "out"}},
        {"given twice", {"---", "---"}, {}, {"---"}},
    };
    for (auto &c : cases) {
        Parsed p = parse_in_child(command(c.args), kTable);
        ASSERT_TRUE(p.returned_0()) << c.what << ": status " << p.status << "\n" << p.out << p.err;
        EXPECT_EQ(p.out + p.err, "") << c.what;
        EXPECT_EQ(p.count[ZOPTION_SLOT_ORCHESTRATOR], 1) << c.what;
        EXPECT_EQ(zoption_get_val(ZOPTION_SLOT_ORCHESTRATOR), nullptr);
        std::map<char, std::string> values;
        // The cases that give -a all pass "x", so the expected value can be derived from the
        // count.
        if (c.counts.count('a'))
            values['a'] = "x";
        expect_state(c.what, p, c.counts, values);
        std::vector<std::string> rest(p.argv_after.begin() + p.optind_after, p.argv_after.end());
        EXPECT_EQ(rest, c.rest) << c.what;
    }
    // The plain case, by position: optind names -b, the argument after "---".
    Parsed p = parse_in_child(command({"-a", "x", "---", "-b"}), kTable);
    // Positions are prog 0, -a 1, x 2, --- 3 and -b 4. No operand precedes an option, so the
    // argument order must also be unchanged.
    EXPECT_EQ(p.optind_after, 4);
    EXPECT_EQ(p.argv_after, command({"-a", "x", "---", "-b"}));
}

// Help requests, unknown options and missing arguments end in the usage text;
// standard error carries a line only when getopt_long names an option.
TEST(ProcessOptions, UsagePaths)
{
    // The usage text goes to standard output in all of these cases, with status 1 even for a plain
    // help request. An unknown or ambiguous long name leaves no option letter to report, so
    // standard error stays empty, whereas a missing or unwanted argument is reported under the
    // option's letter.
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string err;
        long blocks = 0; // copies made before the end
    } cases[] = {
        {"-?", {"-?"}, ""},
        {"--help", {"--help"}, ""},
        {"help after valid options", {"-a", "x", "-b", "--help"}, "", 1},
        {"help with an argument", {"--help=now"}, ""},
        {"unknown short option", {"-q"}, kErr + "error: with option 'q'\n"},
        {"unknown short option in a cluster", {"-bqe"}, kErr + "error: with option 'q'\n"},
        {"unknown long option", {"--quebec"}, ""},
        {"long name of a hidden option", {"--charlie"}, ""},
        {"ambiguous prefix", {"--ver"}, ""}, // version or verbose
        {"missing argument, short", {"-b", "-a"}, kErr + "error: with option 'a'\n"},
        {"missing argument, long", {"--zulu"}, kErr + "error: with option 'Z'\n"},
        {"argument to a flag", {"--bravo=1"}, kErr + "error: with option 'b'\n"},
        {"argument to version", {"--version=1"}, kErr + "error: with option 'v'\n"},
        {"unknown option after the version option", {"-v", "-q"}, kErr + "error: with option 'q'\n"},
        {"unknown option before the version option", {"--quebec", "--version"}, ""},
    };
    for (auto &c : cases) {
        Parsed p = parse_in_child(command(c.args), kTable);
        EXPECT_TRUE(p.exited_1()) << c.what << ": status " << p.status;
        // The exact comparison also proves that getopt_long's own diagnostics do not reach
        // standard error.
        EXPECT_EQ(p.err, c.err) << c.what;
        EXPECT_EQ(p.out, kTableUsage) << c.what;
        // The long option array is released before the process ends.
        EXPECT_EQ(p.blocks_left, c.blocks) << c.what;
    }
}

// With no entries of its own, a table still gets the built-in options: the marker is accepted here
// and v is left out of the letters tried below.
TEST(ProcessOptions, TableWithOnlyTheEnd)
{
    Parsed p = parse_in_child(command({}), kEmptyTable);
    ASSERT_TRUE(p.returned_0());
    expect_state("nothing", p, {}, {});

    p = parse_in_child(command({"---", "-a"}), kEmptyTable);
    ASSERT_TRUE(p.returned_0());
    EXPECT_EQ(p.count[ZOPTION_SLOT_ORCHESTRATOR], 1);

    // Every letter but v is unknown.
    for (char c : std::string("abuwzAVZ")) {
        p = parse_in_child(command({std::string("-") + c}), kEmptyTable);
        EXPECT_TRUE(p.exited_1()) << c;
        EXPECT_EQ(p.err, kErr + "error: with option '" + c + "'\n");
        EXPECT_EQ(p.out, kSystemUsage + "\n");
    }
}

// The letters v, ? and - belong to the parser, and an entry that uses one makes it refuse the
// whole table, whether or not the entry is hidden or has a long name. A missing long name is
// printed as a pair of quotes.
TEST(ProcessOptions, ConflictsWithSystemOptions)
{
    const std::string failed = "Failed to process options: Invalid argument\n\n";
    struct {
        const char *what;
        zoption_entry third;
        std::string err;
    } cases[] = {
        {"v", {'v', "verbose", "Verbose", ZOPTION_NO_ARG, nullptr},
         kErr + "error: 'v' (verbose) conflicts with system options\n"},
        {"v hidden, without long name", {'v', nullptr, "Verbose", ZOPTION_HIDDEN, nullptr},
         kErr + "error: 'v' (\"\") conflicts with system options\n"},
        {"?", {'?', "query", "Query", ZOPTION_REQUIRED, "q"},
         kErr + "error: '?' (query) conflicts with system options\n"},
        {"-", {'-', nullptr, "Dash", ZOPTION_NO_ARG, nullptr},
         kErr + "error: '-' (\"\") conflicts with system options\n"},
    };
    for (auto &c : cases) {
        // The conflict is the third entry; a fourth one would conflict as well.
        const zoption_entry table[] = {
            kTable[0], kTable[1], c.third, {'v', "vee", "Vee", ZOPTION_NO_ARG, nullptr}, kEnd,
        };
        // The arguments are valid, yet no copy of "x" may be left over and no usage text appears:
        // the table is refused first.
        Parsed p = parse_in_child(command({"-a", "x"}), table);
        EXPECT_TRUE(p.exited_1()) << c.what << ": status " << p.status;
        EXPECT_EQ(p.err, c.err) << c.what;
        EXPECT_EQ(p.out, failed) << c.what;
        EXPECT_EQ(p.blocks_left, 0) << c.what;
    }
}

// The table's letters, excluding v, each with its long name "name-<letter>".
struct BigTable {
    std::vector<std::string> names;
    std::vector<zoption_entry> entries;

    BigTable(size_t with_arg, size_t without_arg, bool long_forms)
    {
        std::string letters;
        for (char c = 'a'; c <= 'z'; ++c)
            if (c != 'v')
                letters += c;
        for (char c = 'A'; c <= 'Z'; ++c)
            letters += c;
        // The entries keep pointers into these strings, so the vector must not reallocate while it
        // is filled: short strings hold their text inside the object and would move with it. For
        // the same reason an entry table must not outlive its BigTable.
        names.reserve(letters.size());
        for (size_t i = 0; i < with_arg + without_arg; ++i) {
            names.push_back(std::string("name-") + letters.at(i));
            entries.push_back({letters.at(i), long_forms ? names.back().c_str() : nullptr, "Option",
                               i < with_arg ? ZOPTION_REQUIRED : ZOPTION_NO_ARG, "x"});
        }
        entries.push_back(kEnd);
    }
};

// At most 101 characters of option string and 49 long forms; beyond, the
// table is refused before any buffer could overflow.
TEST(ProcessOptions, TableLimits)
{
    const std::string failed = "Failed to process options: Invalid argument\n\n";

    // 50 options with an argument and one flag: 101 characters, all accepted.
    BigTable fits(50, 1, false);
    Parsed p = parse_in_child(command({"-aone", "-Y", "two", "-Z"}), fits.entries.data());
    ASSERT_TRUE(p.returned_0()) << p.out << p.err;
    expect_state("101 characters", p, {{'a', 1}, {'Y', 1}, {'Z', 1}}, {{'a', "one"}, {'Y', "two"}});

    // The 51st option with an argument needs 102: it is the one refused.
    BigTable over(51, 0, false);
    p = parse_in_child(command({}), over.entries.data());
    EXPECT_TRUE(p.exited_1());
    EXPECT_EQ(p.err, kErr + "error: 'Z' (\"\") conflicts with system options\n");
    EXPECT_EQ(p.out, failed);

    // 49 long forms: the last one parses.
    BigTable long49(0, 49, true);
    p = parse_in_child(command({"--name-X", "--name-a"}), long49.entries.data());
    ASSERT_TRUE(p.returned_0()) << p.out << p.err;
    expect_state("49 long forms", p, {{'X', 1}, {'a', 1}}, {});

    // A 50th is refused, naming the table's first entry; hidden entries and
    // entries without long name do not count.
    BigTable long50(0, 50, true);
    p = parse_in_child(command({}), long50.entries.data());
    EXPECT_TRUE(p.exited_1());
    EXPECT_EQ(p.err, kErr + "error: 'a' (name-a) converting options to long format\n");
    EXPECT_EQ(p.out, failed);
    EXPECT_EQ(p.blocks_left, 0);

    // Entry 3 is d. Hiding it takes its long form out of the count, leaving 49, and the same table
    // is accepted. Its short form still parses, as -d shows.
    long50.entries[3].arg_kind = ZOPTION_HIDDEN;
    p = parse_in_child(command({"-d", "--name-Y"}), long50.entries.data());
    ASSERT_TRUE(p.returned_0()) << p.out << p.err;
    expect_state("49 long forms and a hidden one", p, {{'d', 1}, {'Y', 1}}, {});
}

TEST(ProcessOptions, AllocationFailures)
{
    const std::string enomem = "Failed to process options: Cannot allocate memory\n\n";
    const std::string einval = "Failed to process options: Invalid argument\n\n";

    // The long option array: the message names the table's first entry.
    Parsed p = parse_in_child(command({"-b"}), kTable, [] { tracked_alloc_fail_after(0); });
    EXPECT_TRUE(p.exited_1());
    EXPECT_EQ(p.err, kErr + "error: 'a' (alpha) converting options to long format\n");
    EXPECT_EQ(p.out, einval);

    const zoption_entry no_long[] = {kTable[3], kEnd};
    p = parse_in_child(command({}), no_long, [] { tracked_alloc_fail_after(0); });
    EXPECT_EQ(p.err, kErr + "error: 'D' (\"\") converting options to long format\n");
    p = parse_in_child(command({}), kEmptyTable, [] { tracked_alloc_fail_after(0); });
    EXPECT_EQ(p.err, kErr + "error: '*' (\"\") converting options to long format\n");
    // A conflicting entry is still what the process reports.
    const zoption_entry conflict[] = {kTable[0], {'v', "vee", "Vee", ZOPTION_NO_ARG, nullptr}, kEnd};
    p = parse_in_child(command({}), conflict, [] { tracked_alloc_fail_after(0); });
    EXPECT_EQ(p.err, kErr + "error: 'v' (vee) conflicts with system options\n");
    EXPECT_EQ(p.out, einval);

    // The copy of an argument; the long option array is released, earlier
    // copies stay.
    struct {
        unsigned succeed;
        long blocks;
    } copies[] = {{1, 0}, {2, 1}};
    for (auto c : copies) {
        p = parse_in_child(command({"-a", "one", "-b", "-D", "2"}), kTable,
                           [n = c.succeed] { tracked_alloc_fail_after(n); });
        EXPECT_TRUE(p.exited_1()) << c.succeed;
        EXPECT_EQ(p.err, kErr + "error: cannot malloc\n") << c.succeed;
        EXPECT_EQ(p.out, enomem) << c.succeed;
        EXPECT_EQ(p.blocks_left, c.blocks) << c.succeed;
    }
}

// The version text of this test's own executable, as the build-information
// service makes it for the program name "prog", and an empty line.
std::string version_output()
{
    char *text = buildinfo_version_string("/usr/bin/prog");
    EXPECT_NE(text, nullptr);
    // The text is copied before it is released. A null result becomes an empty string, so the
    // helper reports a failure instead of crashing.
    std::string t = text ? text : "";
    buildinfo_version_free(text);
    // The stamp of this executable, not a stand-in.
    EXPECT_TRUE(std::regex_match(t, std::regex("prog \\(ZPROC_TEST\\)\nzorvo\npkg_uid: [0-9a-f]{40}\n"
                                               "(?:[^\n]*\n){4}comment: option parser test")))
        << t;
    // The text has no line end of its own: the first one closes the comment line and the second
    // makes the empty line.
    return t + "\n\n";
}

// The version is printed once the whole line is parsed, and only when nothing
// ended the process before.
TEST(ProcessOptions, VersionRequest)
{
    const std::string version = version_output();
    const std::string once = kErr + "Option a may not appear more than once";
    struct {
        const char *what;
        const zoption_entry *table;
        std::vector<std::string> args;
        std::string err;
        long blocks;
    } cases[] = {
        {"-v", kTable, {"-v"}, "", 0},
        {"--version among valid options", kTable, {"-a", "x", "--version", "-b", "in"}, "", 1},
        {"clustered, twice", kTable, {"-bvv"}, "", 0},
        {"parsing goes on after it", kTable, {"-v", "-a", "one", "-a", "two"}, once, 1},
        {"before the marker", kTable, {"-v", "---", "-q"}, "", 0},
        {"table with only the end", kEmptyTable, {"--version"}, "", 0},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        // A full path is used in place of command, to show that just its last part appears in the
        // output.
        args.insert(args.begin(), "/usr/bin/prog");
        Parsed p = parse_in_child(args, c.table);
        EXPECT_TRUE(p.exited_1()) << c.what << ": status " << p.status;
        EXPECT_EQ(p.out, version) << c.what;
        EXPECT_EQ(p.err, c.err) << c.what;
        EXPECT_EQ(p.blocks_left, c.blocks) << c.what;
    }
    // No version text can be made: the long option array is the one
    // allocation that succeeds.
    Parsed p = parse_in_child(command({"-v"}), kTable, [] { tracked_alloc_fail_after(1); });
    EXPECT_TRUE(p.exited_1()) << "status " << p.status;
    EXPECT_EQ(p.out, "Out of memory\n\n");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.blocks_left, 0);

    // After the marker it is an operand, not an option.
    p = parse_in_child(command({"---", "-v"}), kTable);
    ASSERT_TRUE(p.returned_0()) << p.out << p.err;
    EXPECT_EQ(p.count[ZOPTION_SLOT_VERSION], 0);
}

// A letter whose first entry takes no argument gets none from getopt_long,
// even when a later entry of the same letter takes one: it only counts.
TEST(ProcessOptions, LetterGivenTwiceInTheTable)
{
    const zoption_entry table[] = {
        {'a', "all", "All", ZOPTION_NO_ARG, nullptr},
        {'a', "alpha", "Alpha value", ZOPTION_REQUIRED, "value"},
        kEnd,
    };
    Parsed p = parse_in_child(command({"-a", "rest"}), table);
    ASSERT_TRUE(p.returned_0()) << p.out << p.err;
    EXPECT_EQ(p.err, "");
    expect_state("flag first", p, {{'a', 1}}, {});
    EXPECT_EQ(p.blocks_left, 0);

    // The long name of the later entry still takes its argument.
    p = parse_in_child(command({"--alpha", "x"}), table);
    ASSERT_TRUE(p.returned_0()) << p.out << p.err;
    expect_state("later long name", p, {{'a', 1}}, {{'a', "x"}});
}

// A table may hold a character that is not a letter, and it is listed in the usage text, but using
// it ends the process in either form. No message goes with it, because getopt_long itself sees a
// valid option.
TEST(ProcessOptions, NonLetterOptionEndsInUsage)
{
    const zoption_entry table[] = {{'1', "one", "One", ZOPTION_NO_ARG, nullptr}, kEnd};
    for (const char *arg : {"-1", "--one"}) {
        Parsed p = parse_in_child(command({arg}), table);
        EXPECT_TRUE(p.exited_1()) << arg;
        EXPECT_EQ(p.err, "") << arg;
        EXPECT_EQ(p.out, kSystemUsage + "-1 | --one                      : One\n\n") << arg;
    }
}

// The accessors must answer for an index past the slots with 0 or null instead of reading beyond
// the state. 53 is the nearest such index and UINT32_MAX the farthest.
TEST(OptionAccessors, SlotsOutOfRange)
{
    // Before any parsing, and after.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(zoption_is_set(53), 0);
        EXPECT_EQ(zoption_is_set(UINT32_MAX), 0);
        EXPECT_EQ(zoption_get_val(53), nullptr);
        EXPECT_EQ(zoption_get_val(UINT32_MAX), nullptr);
        // Slot 0 belongs to a. It is unset in round 0 and set in round 1 by the "-ax" parsed at
        // the end of round 0. This relies on the other tests parsing in children, which leaves the
        // state of this process untouched.
        EXPECT_EQ(zoption_is_set(0), round);
        char prog[] = "prog", opt[] = "-ax";
        char *argv[] = {prog, opt, nullptr};
        // Zero makes glibc's getopt_long start afresh, including its internal scanning state.
        // Without it the second round would continue behind the arguments of the first.
        optind = 0;
        ASSERT_EQ(zorvo_process_options(2, argv, kTable), 0);
    }
    // The argument arrays went out of scope with the loop, so this reads the parser's own copy of
    // the text.
    EXPECT_STREQ(zoption_get_val(0), "x");
    EXPECT_EQ(zoption_get_val(1), nullptr);  // not given
    EXPECT_EQ(zoption_is_set(52), 0);
}

// A second call clears the state; values handed out earlier stay readable.
TEST(OptionAccessors, SecondCall)
{
    // Writable arrays are used because argv takes pointers to non-const char, which string
    // literals do not convert to.
    char prog[] = "prog", a[] = "-a", one[] = "one", b[] = "-b", z[] = "-Ztwo";
    char *first[] = {prog, a, one, b, nullptr};
    ASSERT_EQ(zorvo_process_options(4, first, kTable), 0);
    // Keeps the raw pointer across the next call. Clearing the state must drop the slot's
    // reference without freeing the text, since callers may still hold it.
    const char *kept = zoption_get_val(0);
    ASSERT_STREQ(kept, "one");
    EXPECT_EQ(zoption_is_set(1), 1);
    EXPECT_EQ(zoption_get_val(1), nullptr); // a flag

    optind = 0; // the caller restarts getopt_long
    char *second[] = {prog, z, nullptr};
    ASSERT_EQ(zorvo_process_options(2, second, kTable), 0);
    EXPECT_EQ(zoption_is_set(0), 0);
    EXPECT_EQ(zoption_get_val(0), nullptr);
    EXPECT_EQ(zoption_is_set(1), 0);
    EXPECT_STREQ(zoption_get_val(ZOPTION_SLOT('Z')), "two");
    EXPECT_STREQ(kept, "one");
}

} // namespace
