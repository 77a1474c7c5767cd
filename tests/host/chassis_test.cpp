/*
 * Drives the simulated chassis board through its services: hardware properties, board subtype and
 * vtype, location and attributes, and the texts made from locations, slots and bays. Fixture tests
 * write small files into a board directory, call a service, then compare its code and a
 * destination prefilled with a sentinel, so that a stray write shows. ZORVO_CHASSIS_DIR picks what
 * a read sees: the built-in default board when unset, a directory when named, nothing when empty.
 * A file named after an item with .errno added makes that item fail. Environment, handle table and
 * descriptor limit belong to the process, so handles are closed and the limit is restored.
 */
#include <zorvo/chassis_attrs.h>
#include <zorvo/hwprop.h>
#include <zorvo/location.h>

#include <gtest/gtest.h>

#include "chassis_dir.h"
#include "process.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// No text that the tests expect contains this character, so finding it in a destination means the
// byte was not written.
constexpr char kSentinel = '#';

// A board directory of the test's own, named by ZORVO_CHASSIS_DIR, with room
// beside it for files just outside the board.
class Chassis : public testing::Test {
protected:
    // `rel` is also the service's view of the item: hwprop/NODE/PROPERTY, board/NAME, location or
    // attrs/KEY.
    void put(const std::string &rel, const std::string &content) { chassis_.write(rel, content); }
    // Lands beside the board: bait for names that try to climb out of it, a plain file to name as
    // a board, and a second board to switch to.
    void put_outside(const std::string &rel, const std::string &content) { chassis_.write_outside(rel, content); }
    void mkdir(const std::string &rel) { chassis_.mkdir(rel); }
    void remove(const std::string &rel) { chassis_.remove(rel); }

    // Must stay ahead of the two references below: members are initialised in order of
    // declaration, and both bind to what this one returns.
    ztest::ChassisDir chassis_;
    const fs::path &root_ = chassis_.root();
    const fs::path &board_ = chassis_.path();
};

// On success `text` is the C string in the destination; on failure it is the whole buffer, so that
// comparing it with untouched(size) checks each byte and not just the first.
struct Read {
    int rc;
    std::string text;
};

// hwprop_get_string through one handle, the way callers do.
Read hwprop(const char *node, const char *property, size_t size = 64)
{
    // Tests that need a bad handle, or a handle kept open across reads, call the service directly
    // instead of through this helper.
    hwprop_handle_t h = 0;
    int rc = hwprop_initialize(0, &h);
    // A failed initialize is passed on as the code of the read, so a test sees one code whichever
    // of the two steps failed.
    if (rc != 0)
        return {rc, "(no handle)"};
    std::string buf(size, kSentinel);
    rc = hwprop_get_string(h, node, property, buf.data(), size);
    // Closed on failure of the read too; several tests expect hwprop_open_handles() to be back at
    // 0 afterwards.
    hwprop_terminate(h);
    return {rc, rc == 0 ? std::string(buf.c_str()) : buf};
}

// The default of 16 leaves room for 15 characters and the NUL. As in hwprop above, a failed read
// hands back the full buffer.
Read subtype(size_t size = 16)
{
    std::string buf(size, kSentinel);
    int rc = zorvo_board_subtype_str(buf.data(), size);
    return {rc, rc == 0 ? std::string(buf.c_str()) : buf};
}

// Same contract as subtype(), for the item board/vtype, which the default board does not have.
Read vtype(size_t size = 16)
{
    std::string buf(size, kSentinel);
    int rc = zorvo_board_vtype_str(buf.data(), size);
    return {rc, rc == 0 ? std::string(buf.c_str()) : buf};
}

// The text attribute, or "(failed)"; the destination must be untouched on failure.
std::string attr(const char *key, uint32_t size = 256)
{
    std::string buf(size, kSentinel);
    // Goes in as the capacity of the destination and comes back as the length of the text without
    // its NUL.
    uint32_t n = size;
    // Has to start at 0: the service sets this flag on failure but does not clear it on success.
    uint8_t failed = 0;
    char *s = vesk_get_string_local_chassis(key, buf.data(), &n, &failed);
    if (failed) {
        // Failure must show in the return value and the flag alike, with no byte of the
        // destination changed.
        EXPECT_EQ(s, nullptr) << key;
        EXPECT_EQ(buf, std::string(size, kSentinel)) << key;
        return "(failed)";
    }
    EXPECT_EQ(s, buf.data()) << key;
    // With "abcdef" cut into a size of 4, the text is "abc" and n becomes 3, the length after the
    // cut and not that of the file.
    EXPECT_EQ(n, strlen(buf.c_str())) << key;
    return buf.c_str();
}

// A mismatch seen through EXPECT_TRUE prints no field values, so a caller that needs them has to
// stream them itself.
bool same(const zorvo_location &a, const zorvo_location &b)
{
    return a.fru == b.fru && a.slot == b.slot && a.bay == b.bay;
}

// -77 lies outside the range of -1 to 32767 that ParsesTheLocationStrictly holds slot and bay to,
// so a parsed location cannot be mistaken for this one.
constexpr zorvo_location kUntouched = {-77, -77, -77};

// The size must be the one given to the read: 16 for the defaults of subtype() and vtype(), 64 for
// that of hwprop().
std::string untouched(size_t size)
{
    return std::string(size, kSentinel);
}

// Uses TEST and not the fixture, because the default board is served only while no directory is
// named.
TEST(ChassisDefault, IsATavelControlCard)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    EXPECT_EQ(subtype().text, "TVL-7100");
    Read v = vtype();
    // The default board lacks this item, and its absence is reported just as a missing file would
    // be in a board directory.
    EXPECT_EQ(v.rc, ENOENT);
    EXPECT_EQ(v.text, untouched(16));

    EXPECT_EQ(hwprop("etc/image", "type").text, "kestrane");
    EXPECT_EQ(hwprop("etc/image", "variant").text, "standard");
    EXPECT_EQ(hwprop("etc/image", "subtype").text, "full");
    EXPECT_EQ(hwprop("etc/image", "other").rc, ENOENT);
    // The last part of the path must name a property; "etc/image" is a node, so asking for it as a
    // property finds nothing.
    EXPECT_EQ(hwprop("etc", "image").rc, ENOENT);
    // The default board's values are cut like any other.
    EXPECT_EQ(hwprop("etc/image", "type", 4).text, "kes");

    zorvo_location loc = kUntouched;
    ASSERT_EQ(zorvo_resolve_local(0, &loc), 0);
    // The default location has the code for CC with slot 1 and bay 0, which the text form below
    // turns into "cc1.0".
    EXPECT_TRUE(same(loc, {ZORVO_FRU_CC, 1, 0}));
    char text[16];
    EXPECT_EQ(zorvo_location_to_str(&loc, text, sizeof text), 0);
    EXPECT_STREQ(text, "cc1.0");

    // A boolean that is not set reads as 0, which a caller cannot tell from one set to a false
    // text; the string read reports the missing attribute as a failure.
    EXPECT_EQ(vesk_get_boolean_local_chassis("VESKKEY_CHASSIS_ATTRS_SNAPSHOT_CAPABLE", 0), 0);
    EXPECT_EQ(vesk_get_boolean_local_chassis("VESKKEY_CHASSIS_ATTRS_CC_DATABASE_PER_SLOT", 0), 0);
    EXPECT_EQ(attr("VESKKEY_CHASSIS_ATTRS_RCOW_DB_NAME_REGEX"), "(failed)");
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

// Set but empty differs from unset: the default board is not used, and the reads fail as they
// would for a missing item.
TEST(ChassisDefault, AnEmptyDirectoryNameHasNothing)
{
    setenv("ZORVO_CHASSIS_DIR", "", 1);
    // ENOENT here, where a named directory that does not exist gives ENODEV.
    EXPECT_EQ(subtype().rc, ENOENT);
    EXPECT_EQ(subtype().text, untouched(16));
    EXPECT_EQ(hwprop("etc/image", "type").rc, ENOENT); // initialize succeeds, the read finds nothing
    zorvo_location loc = kUntouched;
    EXPECT_EQ(zorvo_resolve_local(0, &loc), ENOENT);
    EXPECT_TRUE(same(loc, kUntouched));
    EXPECT_EQ(attr("KEY"), "(failed)");
}

// Covers the mapping from service to file. The attribute key is the file name as it stands, so
// short keys work as well as those with the long prefix.
TEST_F(Chassis, ReadsEachItem)
{
    put("hwprop/etc/image/type", "kestrane\n");
    put("hwprop/etc/image/variant", "lab");
    put("hwprop/sys/board/serial", "SN0042\n");
    put("board/subtype", "TVL-7550\n");
    put("board/vtype", "B2\n");
    // The three numbers are FRU code, slot and bay; -1 stands for none, so this reads as an LC in
    // slot 4 with no bay.
    put("location", "1 4 -1\n");
    put("attrs/SNAPSHOT_CAPABLE", "yes\n");
    put("attrs/DB_NAME_REGEX", "^db_[0-9]+$\n");

    EXPECT_EQ(hwprop("etc/image", "type").text, "kestrane");
    EXPECT_EQ(hwprop("etc/image", "variant").text, "lab");
    EXPECT_EQ(hwprop("sys/board", "serial").text, "SN0042");
    EXPECT_EQ(hwprop("etc/image", "subtype").rc, ENOENT); // nothing of the default board leaks in
    EXPECT_EQ(subtype().text, "TVL-7550");
    EXPECT_EQ(vtype().text, "B2");
    zorvo_location loc = kUntouched;
    ASSERT_EQ(zorvo_resolve_local(0, &loc), 0);
    EXPECT_TRUE(same(loc, {ZORVO_FRU_LC, 4, ZORVO_LOCATION_NONE}));
    EXPECT_EQ(vesk_get_boolean_local_chassis("SNAPSHOT_CAPABLE", 0), 1);
    EXPECT_EQ(attr("DB_NAME_REGEX"), "^db_[0-9]+$");
}

// A line end is "\n" or "\r\n", taken once from the very end. "abc\r\n\n" loses just the final
// "\n" and keeps "abc\r\n"; the rest of the text, spaces included, is data.
TEST_F(Chassis, RemovesOneLineEndOnly)
{
    struct {
        const char *content, *expected;
    } cases[] = {
        {"abc", "abc"},
        {"abc\n", "abc"},
        {"abc\r\n", "abc"},
        {"abc\n\n", "abc\n"},
        {"abc\r\n\n", "abc\r\n"},
        {"abc\r\r\n", "abc\r"},
        {"abc\r", "abc\r"}, // a lone carriage return is text
        {"a\nb", "a\nb"},
        {"\n", ""},
        {"\r\n", ""},
        {"", ""},
        {" abc \n", " abc "},
    };
    for (auto c : cases) {
        put("board/subtype", c.content);
        // 64 bytes hold each of these texts whole, so the cut plays no part in the result.
        Read r = subtype(64);
        EXPECT_EQ(r.rc, 0) << c.content;
        EXPECT_EQ(r.text, c.expected) << c.content;
    }
}

// At most size - 1 characters are kept and a NUL is added, and the cut is still a success. The
// line end is dropped as if before the cut: "abc\r\n" into 4 gives "abc", while "abc\n\n" into 5
// drops one "\n" and has room for the other.
TEST_F(Chassis, CutsToTheDestinationAndNeverWritesPastIt)
{
    struct {
        const char *content;
        size_t size;
        const char *expected;
    } cases[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"abc\n", 4, "abc"},    // the line end is in the bytes past the destination
        {"abc\r\n", 4, "abc"},
        {"abcd\n", 4, "abc"},
        {"abcd\r\n", 4, "abc"},
        {"ab\r\n", 3, "ab"},
        {"ab\r\n", 2, "a"},
        {"abc\n\n", 5, "abc\n"}, // only one line end goes, even when the cut meets the other
        {"abc", 1, ""},
        {"\r\n", 1, ""},
    };
    for (auto c : cases) {
        put("hwprop/etc/image/type", c.content);
        hwprop_handle_t h = 0;
        ASSERT_EQ(hwprop_initialize(0, &h), 0);
        // The destination is followed by bytes that must stay as they are.
        char buf[32];
        // The sizes in the table go up to 5, so the bytes from c.size to 31 serve as a guard area.
        memset(buf, kSentinel, sizeof buf);
        EXPECT_EQ(hwprop_get_string(h, "etc/image", "type", buf, c.size), 0) << c.content;
        hwprop_terminate(h);
        EXPECT_STREQ(buf, c.expected) << c.content << " into " << c.size;
        // Begins at c.size and not after the NUL: what the service does with bytes inside the size
        // it was given is not checked.
        for (size_t i = c.size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], kSentinel) << c.content << " into " << c.size << ": byte " << i;
    }

    // The location services and the attributes cut the same way.
    put("board/subtype", "a-subtype-longer-than-fifteen\n");
    // Fifteen characters and the NUL fill the 16 bytes exactly.
    EXPECT_EQ(subtype(16).text, "a-subtype-longe");
    put("attrs/REGEX", "abcdef\n");
    // attr() also checks here that the reported length is 3.
    EXPECT_EQ(attr("REGEX", 4), "abc");
}

// A file of more than 2 GiB (sparse here) is cut like any long text, on
// 32-bit builds too: the size is what a file system with 64-bit inode
// numbers also trips over there.
TEST_F(Chassis, CutsAFileOfMoreThanTwoGiB)
{
    // One item from each of two services, a property and a board text, since both must get past
    // the size of the file.
    for (const char *item : {"hwprop/etc/image/type", "board/subtype"}) {
        put(item, "abcdef");
        // Extends the six bytes with a hole up to 3 GiB, 3221225472 bytes, past the 2147483647
        // that a signed 32-bit size can hold. The shift is done in off64_t because it would
        // overflow an int.
        ASSERT_EQ(truncate64((board_ / item).c_str(), off64_t{3} << 30), 0) << item;
    }
    Read r = hwprop("etc/image", "type", 4);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "abc");
    r = subtype(4);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "abc");
}

// A missing item is ENOENT whichever part of its path is lacking: a parent that is a plain file, a
// parent that is not there, or the last name alone.
TEST_F(Chassis, MissingItemsLeaveTheDestinationAlone)
{
    // hwprop/etc is a file: the path below it does not exist (ENOTDIR is missing too).
    put("hwprop/etc", "a file\n");
    // Makes the directory but no file in it, so the attribute reads below miss just the last step.
    mkdir("attrs");

    EXPECT_EQ(hwprop("etc/image", "type").rc, ENOENT);
    EXPECT_EQ(hwprop("etc/image", "type").text, untouched(64));
    EXPECT_EQ(hwprop("sys", "none").rc, ENOENT);
    for (Read r : {subtype(), vtype()}) {
        EXPECT_EQ(r.rc, ENOENT);
        EXPECT_EQ(r.text, untouched(16));
    }
    zorvo_location loc = kUntouched;
    EXPECT_EQ(zorvo_resolve_local(0, &loc), ENOENT);
    EXPECT_TRUE(same(loc, kUntouched));
    // This service has no way to report an error; missing and false both give 0.
    EXPECT_EQ(vesk_get_boolean_local_chassis("SNAPSHOT_CAPABLE", 0), 0);
    EXPECT_EQ(attr("SNAPSHOT_CAPABLE"), "(failed)");
}

// A board directory that does not exist, or is not a directory, is a mistake
// in the chassis's configuration and not a board without items: every read
// fails with a code other than ENOENT, and the error log names the directory
// once for the process.
TEST_F(Chassis, AMissingBoardDirectoryFailsEveryRead)
{
    // Named as a board directory in the third case, where the path exists but is a file, hence
    // ENOTDIR and not ENODEV.
    put_outside("a-file", "not a directory\n");
    const struct {
        const char *dir;
        int code;
    } cases[] = {{"no-such-board", ENODEV}, {"no/such/board", ENODEV}, {"a-file", ENOTDIR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        std::string dir = (root_ / c.dir).string();
        // Runs in a process of its own, because the message comes once per process: each case
        // needs a fresh one, and the changed environment must not reach the checks after the loop.
        ztest::ToolResult r = ztest::run_captured([&] {
            setenv("ZORVO_CHASSIS_DIR", dir.c_str(), 1);
            // Results are folded into one flag, since the exit status and the error text are what
            // comes back from the child.
            bool ok = subtype().rc == c.code && subtype().text == untouched(16) && vtype().rc == c.code;
            hwprop_handle_t h = 0;
            // Here initialize itself fails and takes no handle, unlike with an empty directory
            // name, where it succeeds and the read finds nothing.
            ok = ok && hwprop_initialize(0, &h) == c.code && hwprop_open_handles() == 0;
            zorvo_location loc = kUntouched;
            ok = ok && zorvo_resolve_local(0, &loc) == c.code && same(loc, kUntouched);
            ok = ok && vesk_get_boolean_local_chassis("SNAPSHOT_CAPABLE", 0) == 0 && attr("SNAPSHOT_CAPABLE") == "(failed)";
            _exit(ok ? 0 : 1);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        std::vector<std::string> lines = ztest::lines_of(r.err);
        // Seven calls in the child meet the bad directory, yet the log holds a single line.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // The code and the message differ on purpose of the check: the services return ENODEV for
        // an absent directory, keeping ENOENT for an absent item, while the text names the
        // system's own error, ENOENT.
        EXPECT_EQ(lines[0], "%ZCHASSIS-NO_BOARD_DIR: Cannot read the simulated chassis ZORVO_CHASSIS_DIR=" + dir + ": " +
                                strerror(c.code == ENODEV ? ENOENT : c.code) + "; every read of the board fails");
    }
    // The directory's own items are read again once it is there.
    EXPECT_EQ(subtype().rc, ENOENT);
    // The fixture's own directory is still named in this process, and an item added after a failed
    // read is found by the next.
    put("board/subtype", "TVL-7550\n");
    EXPECT_EQ(subtype().text, "TVL-7550");
}

TEST_F(Chassis, FaultFilesFailTheirItemWhetherOrNotItExists)
{
    // With the item present the fault must win over good content; with it absent the fault must
    // win over ENOENT.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "item present" : "item absent");
        // Clears the items of the first round so that the second has none. The fault files are
        // written anew below in both rounds.
        remove("hwprop");
        remove("board");
        remove("location");
        remove("attrs");
        if (present) {
            put("hwprop/etc/image/type", "kestrane\n");
            put("board/subtype", "TVL-7100\n");
            put("board/vtype", "B2\n");
            put("location", "2 1 0\n");
            put("attrs/FLAG", "1\n");
            put("attrs/TEXT", "text\n");
        }
        // The contents are Linux error numbers: 5 is EIO, 13 EACCES, 110 ETIMEDOUT and 16 EBUSY.
        // They are written with "\n", without a line end and with "\r\n", and each form must be
        // accepted.
        put("hwprop/etc/image/type.errno", "5\n");
        put("board/subtype.errno", "13");
        put("board/vtype.errno", "110\n");
        put("location.errno", "16\r\n");
        put("attrs/FLAG.errno", "5\n");
        put("attrs/TEXT.errno", "5\n");

        Read r = hwprop("etc/image", "type");
        EXPECT_EQ(r.rc, EIO);
        EXPECT_EQ(r.text, untouched(64));
        r = subtype();
        EXPECT_EQ(r.rc, EACCES);
        EXPECT_EQ(r.text, untouched(16));
        EXPECT_EQ(vtype().rc, ETIMEDOUT);
        zorvo_location loc = kUntouched;
        EXPECT_EQ(zorvo_resolve_local(0, &loc), EBUSY);
        EXPECT_TRUE(same(loc, kUntouched));
        // Tells most when the item is present: FLAG holds "1" then, so a 0 can come only from the
        // fault file.
        EXPECT_EQ(vesk_get_boolean_local_chassis("FLAG", 0), 0);
        EXPECT_EQ(attr("TEXT"), "(failed)");
        // A fault file belongs to its item alone.
        EXPECT_EQ(hwprop("etc/image", "variant").rc, ENOENT);
    }
}

// A fault file must hold decimal digits and at most one line end, with a value above zero that
// fits an int. Whatever else is in it still makes the item fail, with EIO, so a mistyped fault
// never turns into a good read.
TEST_F(Chassis, AFaultFileWithoutAPositiveNumberIsEIO)
{
    put("board/subtype", "TVL-7100\n");
    for (const char *content : {"", "\n", "abc", "0", "-3", "5x", " 5", "5 ", "+5", "5\n\n", "99999999999",
                                // longer than the reader takes in: what it leaves out counts too
                                "000000000000007x", "0000000000000071"}) {
        put("board/subtype.errno", content);
        // Both of the long contents would read as 7 if their last character were dropped
        // unnoticed.
        EXPECT_EQ(subtype().rc, EIO) << '"' << content << '"';
    }
    put("board/subtype.errno", "007\n");
    EXPECT_EQ(subtype().rc, 7);
    // Leading zeros do not make the number octal: this is 51, where octal would give 41.
    put("board/subtype.errno", "00000000000051\n");
    EXPECT_EQ(subtype().rc, 51);
    // The file has to go first, since a directory of the same name is made next. An unreadable
    // fault file counts as a fault, so the good subtype is not returned.
    remove("board/subtype.errno");
    mkdir("board/subtype.errno");
    EXPECT_EQ(subtype().rc, EIO);
}

// This fault file stands beside the hwprop directory and fails the opening of the store, before a
// property is named.
TEST_F(Chassis, HwpropErrnoFailsInitialize)
{
    put("hwprop/etc/image/type", "kestrane\n");
    put("hwprop.errno", "13\n");
    // An arbitrary mark: the failed call must leave the caller's handle as it was.
    hwprop_handle_t h = 12345;
    EXPECT_EQ(hwprop_initialize(0, &h), EACCES);
    EXPECT_EQ(h, 12345u);
    EXPECT_EQ(hwprop_open_handles(), 0u);
    // Follows the same rule as the items' fault files: text that is no number gives EIO.
    put("hwprop.errno", "nonsense");
    EXPECT_EQ(hwprop_initialize(0, &h), EIO);

    remove("hwprop.errno");
    EXPECT_EQ(hwprop("etc/image", "type").text, "kestrane");
}

// An item that is there but yields no bytes is EIO, kept apart from ENOENT. Directories stand in
// for the files, then a FIFO and files without permissions.
TEST_F(Chassis, AnItemThatCannotBeReadIsEIO)
{
    mkdir("hwprop/etc/image/type");
    // Must come before the mkfifo below, which needs the board directory to exist and does not
    // create it.
    mkdir("board/subtype");
    mkdir("location");
    mkdir("attrs/FLAG");
    ASSERT_EQ(mkfifo((board_ / "board/vtype").c_str(), 0600), 0); // must not hang either

    Read r = hwprop("etc/image", "type");
    EXPECT_EQ(r.rc, EIO);
    EXPECT_EQ(r.text, untouched(64));
    EXPECT_EQ(subtype().rc, EIO);
    EXPECT_EQ(vtype().rc, EIO);
    zorvo_location loc = kUntouched;
    EXPECT_EQ(zorvo_resolve_local(0, &loc), EIO);
    EXPECT_TRUE(same(loc, kUntouched));
    EXPECT_EQ(attr("FLAG"), "(failed)");

    if (geteuid() != 0) { // root reads whatever the permissions say
        put("attrs/FLAG2", "1\n");
        // The system would refuse the open with EACCES, but the services report EIO; the property
        // read below checks the code itself.
        fs::permissions(board_ / "attrs/FLAG2", fs::perms::none);
        EXPECT_EQ(attr("FLAG2"), "(failed)");
        put("hwprop/etc/image/variant", "lab\n");
        fs::permissions(board_ / "hwprop/etc/image/variant", fs::perms::none);
        EXPECT_EQ(hwprop("etc/image", "variant").rc, EIO);
    }
}

// Names are refused by their form, before a file is looked for: the answer is EINVAL even where a
// file exists. "etc/image/../image" would end up inside the store and is refused all the same.
TEST_F(Chassis, RejectsHwpropNamesThatCouldLeaveTheStore)
{
    // Each bad name would reach a real file if it were used as given.
    put("hwprop/etc/image/type", "kestrane\n");
    put_outside("type", "outside\n");
    put_outside("etc/image/type", "outside\n");
    // Held in a variable because the table keeps only the pointer from c_str().
    const std::string absolute = (root_ / "etc/image").string();
    struct {
        const char *node, *property;
    } cases[] = {
        {"", "type"},
        {"etc/image", ""},
        {absolute.c_str(), "type"},
        {"etc//image", "type"},
        {"etc/image/", "type"},
        {"./etc/image", "type"},
        {"etc/./image", "type"},
        {".", "etc/image/type"},
        {"..", "type"},
        {"../../etc/image", "type"},
        {"etc/image/../image", "type"},
        {"etc", "image/../image/type"},
        {"etc/image", "/type"},
        {"etc/image", "."},
        {"etc/image", "../../../type"},
        {"etc/image", "type/"},
    };
    // A valid handle is used throughout, so that EINVAL can come only from the names.
    hwprop_handle_t h = 0;
    ASSERT_EQ(hwprop_initialize(0, &h), 0);
    for (auto c : cases) {
        char buf[64];
        memset(buf, kSentinel, sizeof buf);
        EXPECT_EQ(hwprop_get_string(h, c.node, c.property, buf, sizeof buf), EINVAL)
            << '"' << c.node << "\" \"" << c.property << '"';
        // The first byte is enough here: a copied text or a lone NUL would both replace it.
        EXPECT_EQ(buf[0], kSentinel);
    }
    // Property names may have parts of their own; dots inside a part are plain.
    put("hwprop/etc/image/sub/type", "nested\n");
    // "v.1" shows that the ban is on parts that are "." or "..", not on dots as such.
    put("hwprop/etc/image/v.1", "dotted\n");
    char buf[64];
    // Node and property are joined into one path, so "etc" with "image/sub/type" reaches the same
    // file as "etc/image/sub" with "type" would.
    EXPECT_EQ(hwprop_get_string(h, "etc", "image/sub/type", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "nested");
    EXPECT_EQ(hwprop_get_string(h, "etc/image", "v.1", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "dotted");
    // A name too long for a path.
    std::string long_node(PATH_MAX, 'n');
    // The name is well formed, so its length alone is at fault and the code differs from EINVAL.
    EXPECT_EQ(hwprop_get_string(h, long_node.c_str(), "type", buf, sizeof buf), ENAMETOOLONG);
    hwprop_terminate(h);
}

TEST_F(Chassis, AttributeKeysOtherThanUpperCaseDigitsAndUnderscoreAreNotSet)
{
    // Files that the bad keys would reach if they were used as given.
    put("attrs/lower", "1\n");
    put("attrs/KEY.X", "1\n");
    put("attrs/A-B", "1\n");
    put("attrs/KEY ", "1\n");
    put("attrs/SUB/KEY", "1\n");
    // Sits in the board directory itself, where "../FLAG" would lead from attrs.
    put("FLAG", "1\n");
    put("attrs/KEY", "1\n");
    const std::string absolute = (board_ / "attrs/KEY").string();
    // Built from an allowed letter, so that nothing but its length can make it fail.
    const std::string long_key(PATH_MAX, 'K');
    for (const char *key :
         {"", "lower", "KEY.X", "A-B", "KEY ", "SUB/KEY", "../FLAG", "/FLAG", absolute.c_str(), long_key.c_str()}) {
        // A refused key looks just like an attribute that is not set; neither service tells the
        // two apart.
        EXPECT_EQ(vesk_get_boolean_local_chassis(key, 0), 0) << key;
        EXPECT_EQ(attr(key), "(failed)") << key;
    }
    // Digits and underscores are accepted, so the refusals above are not a ban on all but letters.
    put("attrs/KEY_2", "ok\n");
    EXPECT_EQ(attr("KEY_2"), "ok");
    // The file that the absolute path points to holds a true text and reads well by its plain key;
    // the path was refused for its form.
    EXPECT_EQ(vesk_get_boolean_local_chassis("KEY", 0), 1);
}

// Arguments are checked one at a time with the others valid.
TEST_F(Chassis, NullPointersAndFlagsAreEINVAL)
{
    // The items exist, so a failure below cannot be put down to a missing file.
    put("hwprop/etc/image/type", "kestrane\n");
    put("board/subtype", "TVL-7100\n");
    put("location", "2 1 0\n");
    put("attrs/FLAG", "1\n");
    put("attrs/TEXT", "text\n");
    char buf[64];

    hwprop_handle_t h = 0;
    EXPECT_EQ(hwprop_initialize(0, nullptr), EINVAL);
    // 0 is the accepted flags value for initialize, resolve and the boolean read; 1 is refused by
    // each of them.
    EXPECT_EQ(hwprop_initialize(1, &h), EINVAL);
    // Neither refused call may leave a slot taken in the handle table.
    EXPECT_EQ(hwprop_open_handles(), 0u);
    ASSERT_EQ(hwprop_initialize(0, &h), 0);
    EXPECT_EQ(hwprop_get_string(h, nullptr, "type", buf, sizeof buf), EINVAL);
    EXPECT_EQ(hwprop_get_string(h, "etc/image", nullptr, buf, sizeof buf), EINVAL);
    EXPECT_EQ(hwprop_get_string(h, "etc/image", "type", nullptr, sizeof buf), EINVAL);
    EXPECT_EQ(hwprop_get_string(h, "etc/image", "type", buf, 0), EINVAL);
    hwprop_terminate(h);

    EXPECT_EQ(zorvo_board_subtype_str(nullptr, 16), EINVAL);
    EXPECT_EQ(zorvo_board_subtype_str(buf, 0), EINVAL);
    EXPECT_EQ(zorvo_board_vtype_str(nullptr, 16), EINVAL);
    zorvo_location loc = kUntouched;
    EXPECT_EQ(zorvo_resolve_local(0, nullptr), EINVAL);
    EXPECT_EQ(zorvo_resolve_local(1, &loc), EINVAL);
    EXPECT_TRUE(same(loc, kUntouched));

    EXPECT_EQ(vesk_get_boolean_local_chassis(nullptr, 0), 0);
    // FLAG holds "1", so the 0 comes from the flags argument and not from the attribute.
    EXPECT_EQ(vesk_get_boolean_local_chassis("FLAG", 1), 0);
    uint32_t size = sizeof buf;
    uint8_t failed = 0;
    EXPECT_EQ(vesk_get_string_local_chassis(nullptr, buf, &size, &failed), nullptr);
    EXPECT_EQ(failed, 1);
    // Reset before each call, because a flag left at 1 would make the next check pass by itself.
    failed = 0;
    EXPECT_EQ(vesk_get_string_local_chassis("TEXT", nullptr, &size, &failed), nullptr);
    EXPECT_EQ(failed, 1);
    failed = 0;
    EXPECT_EQ(vesk_get_string_local_chassis("TEXT", buf, nullptr, &failed), nullptr);
    EXPECT_EQ(failed, 1);
    failed = 0;
    // A capacity of 0 has no room even for the NUL, so it is a failure and not a cut to the empty
    // text.
    size = 0;
    EXPECT_EQ(vesk_get_string_local_chassis("TEXT", buf, &size, &failed), nullptr);
    EXPECT_EQ(failed, 1);
    size = sizeof buf;
    // The failure flag is optional; without it the null return is the sign of failure.
    EXPECT_EQ(vesk_get_string_local_chassis("MISSING", buf, &size, nullptr), nullptr);
}

// A handle is good from initialize to terminate and no longer. 0 and numbers that were not handed
// out give EBADF, and terminating them does nothing.
TEST_F(Chassis, HandlesAreOpenOrNot)
{
    put("hwprop/etc/image/type", "kestrane\n");
    char buf[64];
    EXPECT_EQ(hwprop_get_string(0, "etc/image", "type", buf, sizeof buf), EBADF);
    EXPECT_EQ(hwprop_get_string(0x12345, "etc/image", "type", buf, sizeof buf), EBADF);

    hwprop_handle_t a = 0, b = 0;
    ASSERT_EQ(hwprop_initialize(0, &a), 0);
    ASSERT_EQ(hwprop_initialize(0, &b), 0);
    // 0 must stay unused as a handle, so that a variable set to 0 cannot name an open one.
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(hwprop_open_handles(), 2u);
    EXPECT_EQ(hwprop_get_string(a, "etc/image", "type", buf, sizeof buf), 0);

    hwprop_terminate(a);
    EXPECT_EQ(hwprop_open_handles(), 1u);
    EXPECT_EQ(hwprop_get_string(a, "etc/image", "type", buf, sizeof buf), EBADF);
    // The freed slot is taken again, but the old handle stays closed, and
    // closing it once more leaves the new one open.
    hwprop_handle_t c = 0;
    ASSERT_EQ(hwprop_initialize(0, &c), 0);
    // The slot may be reused but the number must differ, or the holder of the old handle would
    // read through, and could close, the new one.
    EXPECT_NE(c, a);
    EXPECT_EQ(hwprop_get_string(a, "etc/image", "type", buf, sizeof buf), EBADF);
    hwprop_terminate(a);
    hwprop_terminate(0);
    hwprop_terminate(0xdeadbeef);
    // b and c are still open: the three calls above, with a stale handle, 0 and an invented
    // number, closed nothing.
    EXPECT_EQ(hwprop_open_handles(), 2u);
    EXPECT_EQ(hwprop_get_string(c, "etc/image", "type", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "kestrane");
    hwprop_terminate(b);
    hwprop_terminate(c);
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

TEST_F(Chassis, AFullHandleTableIsEMFILE)
{
    std::vector<hwprop_handle_t> open;
    hwprop_handle_t h = 0;
    int rc = 0;
    // The bound of 100000 ends the loop if the table has no limit; rc is then still 0 and the
    // assertion after it fails.
    while (open.size() < 100000 && (rc = hwprop_initialize(0, &h)) == 0)
        open.push_back(h);
    ASSERT_EQ(rc, EMFILE);
    EXPECT_GE(open.size(), 16u);
    EXPECT_EQ(hwprop_open_handles(), open.size());
    // Shows that a refused initialize leaves the caller's variable alone, like 12345 in
    // HwpropErrnoFailsInitialize.
    hwprop_handle_t kept = 777;
    EXPECT_EQ(hwprop_initialize(0, &kept), EMFILE);
    EXPECT_EQ(kept, 777u);

    // One closed handle makes room for exactly one more, after which the table is full again.
    hwprop_terminate(open[3]);
    ASSERT_EQ(hwprop_initialize(0, &h), 0);
    // Replaces the handle just closed, so that the loop below closes the live one and the count
    // can reach 0.
    open[3] = h;
    EXPECT_EQ(hwprop_initialize(0, &kept), EMFILE);
    for (hwprop_handle_t x : open)
        hwprop_terminate(x);
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

// Every descriptor of the process taken, up to a lowered limit, for the
// life of the object.
class NoDescriptorFree {
public:
    // Taking descriptors starts after the limit is lowered; with the old limit the loop could have
    // to open a great many.
    NoDescriptorFree()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        // Only the soft limit changes. The hard one stays as it was, which lets the destructor
        // raise the soft limit again without privileges.
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        // Duplicates standard input until dup fails, which is when no number below the limit is
        // left.
        for (int fd; (fd = dup(0)) >= 0;)
            taken_.push_back(fd);
    }
    ~NoDescriptorFree()
    {
        for (int fd : taken_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptors a second time, by then perhaps in use for something
    // else.
    NoDescriptorFree(const NoDescriptorFree &) = delete;
    NoDescriptorFree &operator=(const NoDescriptorFree &) = delete;

private:
    struct rlimit saved_ = {};
    std::vector<int> taken_;
};

// A process out of descriptors hears so from every service, not that the
// board cannot be read: EMFILE, whether the item, its fault file or neither
// is there.
TEST_F(Chassis, NoDescriptorFreeIsEMFILE)
{
    put("board/subtype", "x1\n");
    put("location", "2 1 0\n");
    put("hwprop/etc/image/type", "kestrane\n");
    // A fault file without its item: once it can be read vtype gives EIO, so EMFILE must come from
    // the lack of descriptors.
    put("board/vtype.errno", "5\n");
    put("hwprop.errno", "7\n");
    // Filled inside the block and checked after it, so that the services run without a free
    // descriptor but the checks do not.
    Read sub, vt, prop;
    int resolved, initialized;
    zorvo_location loc = kUntouched;
    hwprop_handle_t h = 777;
    {
        NoDescriptorFree full;
        sub = subtype();
        vt = vtype();
        // hwprop() passes on the code of initialize, so this EMFILE comes from opening the store,
        // and its text is not compared.
        prop = hwprop("etc/image", "type");
        resolved = zorvo_resolve_local(0, &loc);
        initialized = hwprop_initialize(0, &h);
    }
    EXPECT_EQ(sub.rc, EMFILE);
    EXPECT_EQ(sub.text, untouched(16));
    EXPECT_EQ(vt.rc, EMFILE);
    EXPECT_EQ(prop.rc, EMFILE);
    EXPECT_EQ(resolved, EMFILE);
    EXPECT_TRUE(same(loc, kUntouched));
    EXPECT_EQ(initialized, EMFILE);
    EXPECT_EQ(h, 777u);
    // And the board is read as before once descriptors are free again.
    EXPECT_EQ(subtype().text, "x1");
    // The 5 in the fault file is read again and takes the place of EMFILE, so the earlier refusal
    // was not remembered.
    EXPECT_EQ(vtype().rc, EIO);
}

// The FRU code may be any 32-bit integer, known or not, while slot and bay must lie between -1 and
// 32767. The numbers are decimal, separated by spaces or tabs, with nothing before the first and
// at most one line end after the last.
TEST_F(Chassis, ParsesTheLocationStrictly)
{
    struct {
        const char *content;
        zorvo_location expected;
    } good[] = {
        {"2 1 0", {2, 1, 0}},
        {"2 1 0\n", {2, 1, 0}},
        {"2\t-1  -1\r\n", {2, -1, -1}},
        {"0 -1 3", {0, -1, 3}},
        {"4 32767 32767", {4, 32767, 32767}},
        {"-5 0 0", {-5, 0, 0}},
        {"2147483647 1 1", {INT32_MAX, 1, 1}},
        {"-2147483648 1 1", {INT32_MIN, 1, 1}},
        {"02 007 0", {2, 7, 0}},
    };
    for (auto c : good) {
        // Each write replaces the former content, and the next resolve must read the new one.
        put("location", c.content);
        zorvo_location loc = kUntouched;
        EXPECT_EQ(zorvo_resolve_local(0, &loc), 0) << c.content;
        EXPECT_TRUE(same(loc, c.expected)) << c.content << ": " << loc.fru << ' ' << loc.slot << ' ' << loc.bay;
    }

    // Bay 100000, but cut after its fourth digit it would read as bay 1000.
    const std::string cut_off = "2 1" + std::string(56, ' ') + "100000";
    // The length of 8 is given because the text has a NUL inside. It stays out of the table below,
    // whose plain pointers would end at that NUL and leave the valid "2 1 0".
    const std::string with_nul("2 1 0\0 9", 8);
    // The large values sit just past a limit: 32768 for slot and bay, 2147483648 and -2147483649
    // for the FRU. 4294967297 is 2^32 + 1 and would become slot 1 if it were cut to 32 bits.
    const char *bad[] = {
        "", "\n", "2", "2 1", "2 1 0 4", " 2 1 0", "2 1 0 ", "2 1 0\n\n", "2 1 0\r", "2,1,0", "2 1 x",
        "2 1 0x", "+2 1 0", "2 +1 0", "- 1 0", "2 1 -", "2 1 --1", "2\n1 0", "2 32768 0", "2 0 32768",
        "2 -2 0", "2 0 -2", "2 -32768 0", "2147483648 0 0", "-2147483649 0 0", "2 4294967297 0",
        cut_off.c_str(),
    };
    for (const char *content : bad) {
        put("location", content);
        zorvo_location loc = kUntouched;
        EXPECT_EQ(zorvo_resolve_local(0, &loc), EINVAL) << '"' << content << '"';
        // Fields that parsed before the bad one must not reach the caller: in "2 1 x" the 2 and
        // the 1 are fine, yet all three stay at -77.
        EXPECT_TRUE(same(loc, kUntouched)) << content;
    }
    put("location", with_nul);
    zorvo_location loc = kUntouched;
    EXPECT_EQ(zorvo_resolve_local(0, &loc), EINVAL);
}

// The text is the short FRU name, the slot unless it is -1, then a dot and the bay unless that is
// -1. So CHASSIS, -1, 3 gives "sys.3" and FAN, 2, -1 gives "fan2".
TEST(ChassisTexts, LocationText)
{
    struct {
        zorvo_location loc;
        int rc;
        const char *expected;
    } cases[] = {
        {{ZORVO_FRU_CC, 1, 0}, 0, "cc1.0"},
        {{ZORVO_FRU_FAN, 2, -1}, 0, "fan2"},
        {{ZORVO_FRU_CHASSIS, -1, 3}, 0, "sys.3"},
        {{ZORVO_FRU_PSU, -1, -1}, 0, "psu"},
        {{ZORVO_FRU_LC, 0, 0}, 0, "lc0.0"},
        {{ZORVO_FRU_FC, 12, -1}, 0, "fc12"},
        {{ZORVO_FRU_FAN, 32767, 32767}, 0, "fan32767.32767"}, // the longest: 14 characters
        {{6, 1, 0}, EINVAL, ""},
        {{-1, 1, 0}, EINVAL, ""},
        {{INT32_MAX, -1, -1}, EINVAL, ""},
        {{ZORVO_FRU_CC, -2, 0}, EINVAL, ""},
        {{ZORVO_FRU_CC, 1, -2}, EINVAL, ""},
        {{ZORVO_FRU_CC, INT16_MIN, -1}, EINVAL, ""},
    };
    for (auto c : cases) {
        char buf[16];
        memset(buf, kSentinel, sizeof buf);
        EXPECT_EQ(zorvo_location_to_str(&c.loc, buf, sizeof buf), c.rc) << c.expected;
        // For refused locations the expected text is empty, not untouched: this function
        // terminates the destination even when it returns EINVAL.
        EXPECT_STREQ(buf, c.expected) << c.loc.fru << ' ' << c.loc.slot << ' ' << c.loc.bay;
    }

    // Too small: the text cut and terminated, nothing past the destination.
    zorvo_location cc{ZORVO_FRU_CC, 1, 0};
    char buf[16];
    memset(buf, kSentinel, sizeof buf);
    // "cc1.0" needs 6 bytes with its NUL. In 5 it becomes "cc1." and the code is ERANGE, unlike
    // the board reads, where a cut text is a success.
    EXPECT_EQ(zorvo_location_to_str(&cc, buf, 5), ERANGE);
    EXPECT_STREQ(buf, "cc1.");
    EXPECT_EQ(buf[5], kSentinel);
    EXPECT_EQ(zorvo_location_to_str(&cc, buf, 6), 0);
    EXPECT_STREQ(buf, "cc1.0");
    memset(buf, kSentinel, sizeof buf);
    // With a size of 0 there is no room for a NUL either, so not one byte may be written.
    EXPECT_EQ(zorvo_location_to_str(&cc, buf, 0), ERANGE);
    EXPECT_EQ(buf[0], kSentinel);
    EXPECT_EQ(zorvo_location_to_str(nullptr, buf, sizeof buf), EINVAL);
    // The buffer was refilled with the sentinel above, so the empty text shows that a null
    // location also terminates the destination.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(zorvo_location_to_str(&cc, nullptr, 16), EINVAL);
}

// These return the destination on success and null on failure, with no cut text as a third
// outcome: "slot7" fits 6 bytes and is ERANGE in 5.
TEST(ChassisTexts, SlotAndBayTexts)
{
    using Fn = char *(*)(char *, size_t, int32_t, int *);
    // The slot INT32_MAX is accepted here, beyond the 32767 allowed in a location file, but -1 is
    // refused because there is no text for none.
    struct {
        Fn fn;
        int32_t n;
        size_t size;
        int err;
        const char *expected;
    } cases[] = {
        {zorvo_slot_to_string, 0, 32, 0, "slot0"},
        {zorvo_slot_to_string, 7, 32, 0, "slot7"},
        {zorvo_slot_to_string, 32767, 32, 0, "slot32767"},
        {zorvo_slot_to_string, INT32_MAX, 32, 0, "slot2147483647"},
        {zorvo_slot_to_string, 7, 6, 0, "slot7"},
        {zorvo_bay_to_string, 0, 32, 0, "bay0"},
        {zorvo_bay_to_string, 15, 32, 0, "bay15"},
        {zorvo_bay_to_string, 15, 6, 0, "bay15"},
        {zorvo_slot_to_string, -1, 32, EINVAL, nullptr},
        {zorvo_slot_to_string, -2, 32, EINVAL, nullptr},
        {zorvo_slot_to_string, INT32_MIN, 32, EINVAL, nullptr},
        {zorvo_bay_to_string, -1, 32, EINVAL, nullptr},
        {zorvo_bay_to_string, -32768, 32, EINVAL, nullptr},
        {zorvo_slot_to_string, 7, 5, ERANGE, nullptr},
        {zorvo_slot_to_string, 7, 0, ERANGE, nullptr},
        {zorvo_bay_to_string, 15, 5, ERANGE, nullptr},
    };
    for (auto c : cases) {
        char buf[32];
        memset(buf, kSentinel, sizeof buf);
        // A failing case starts from 0, so its code must really be written; a successful one
        // starts from 4242, which must survive.
        int err = c.err ? 0 : 4242; // left alone on success
        char *s = c.fn(buf, c.size, c.n, &err);
        if (c.expected) {
            EXPECT_EQ(s, buf) << c.expected;
            EXPECT_STREQ(buf, c.expected);
            EXPECT_EQ(err, 4242) << c.expected;
        } else {
            EXPECT_EQ(s, nullptr) << c.n << " into " << c.size;
            EXPECT_EQ(err, c.err) << c.n << " into " << c.size;
        }
    }
    int err = 0;
    EXPECT_EQ(zorvo_slot_to_string(nullptr, 32, 1, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    char buf[32];
    // The error pointer is optional, as it is for the FRU texts below.
    EXPECT_EQ(zorvo_bay_to_string(buf, sizeof buf, -1, nullptr), nullptr);
}

TEST(ChassisTexts, FruShortTexts)
{
    // Indexed by FRU code, so the order is part of the check: 0 is "sys", 1 "lc" and 2 "cc".
    const char *expected[] = {"sys", "lc", "cc", "fan", "psu", "fc"};
    for (int32_t fru = 0; fru < 6; ++fru) {
        int err = 4242;
        const char *s = zorvo_fru_to_shortstring(fru, &err);
        ASSERT_NE(s, nullptr) << fru;
        EXPECT_STREQ(s, expected[fru]);
        EXPECT_EQ(err, 4242);
        EXPECT_EQ(zorvo_fru_to_shortstring(fru, &err), s); // a constant, not a copy
    }
    // Location files hold this code as a bare number; the files that say "2 1 0" depend on it
    // being 2.
    EXPECT_EQ(ZORVO_FRU_CC, 2);
    // 6 is the first code past the table, and -1 the last before it.
    for (int32_t fru : {-1, 6, 7, INT32_MAX, INT32_MIN}) {
        int err = 0;
        EXPECT_EQ(zorvo_fru_to_shortstring(fru, &err), nullptr) << fru;
        EXPECT_EQ(err, EINVAL) << fru;
    }
    EXPECT_EQ(zorvo_fru_to_shortstring(9, nullptr), nullptr);
}

// True is exactly "1", "true" or "yes" in lower case, after one line end is removed. Other texts
// read as 0, among them "1 " with its space, "true\n\n" with a second line end and "yes\r" with a
// lone carriage return.
TEST_F(Chassis, BooleanAttributes)
{
    const char *key = "VESKKEY_CHASSIS_ATTRS_SNAPSHOT_CAPABLE";
    for (const char *content : {"1", "true", "yes", "1\n", "true\n", "yes\r\n"}) {
        put(std::string("attrs/") + key, content);
        EXPECT_EQ(vesk_get_boolean_local_chassis(key, 0), 1) << '"' << content << '"';
    }
    // Longer texts that begin with a true one must not read as true once cut.
    for (const char *content : {"0", "false", "no", "TRUE", "Yes", "1 ", " 1", "11", "true\n\n", "", "\n", "truex",
                                "yes\r", "yesyesyes", "truetrue\n"}) {
        put(std::string("attrs/") + key, content);
        EXPECT_EQ(vesk_get_boolean_local_chassis(key, 0), 0) << '"' << content << '"';
    }
    // The length of 2 puts the NUL into the file. Compared as a C string the content would be "1"
    // and so true, which is why the full length has to count.
    put("attrs/WITH_NUL", std::string("1\0", 2));
    EXPECT_EQ(vesk_get_boolean_local_chassis("WITH_NUL", 0), 0);
}

TEST_F(Chassis, StringAttributes)
{
    put("attrs/VESKKEY_CHASSIS_ATTRS_RCOW_DB_NAME_REGEX", "^rcow_[a-z]+\\.db$\n");
    put("attrs/EMPTY", "\n");

    char buf[256];
    memset(buf, kSentinel, sizeof buf);
    uint32_t size = sizeof buf;
    uint8_t failed = 0;
    char *s = vesk_get_string_local_chassis("VESKKEY_CHASSIS_ATTRS_RCOW_DB_NAME_REGEX", buf, &size, &failed);
    EXPECT_EQ(s, buf);
    EXPECT_STREQ(buf, "^rcow_[a-z]+\\.db$");
    // 17 characters, without the line end and the NUL.
    EXPECT_EQ(size, strlen("^rcow_[a-z]+\\.db$"));
    EXPECT_EQ(failed, 0);

    // An attribute set to nothing is a success with an empty text, distinct from one that is not
    // set.
    EXPECT_EQ(attr("EMPTY"), "");
    EXPECT_EQ(attr("NOT_SET"), "(failed)");

    // A failure flag already set stays set; it is never cleared.
    size = sizeof buf;
    // The text is still returned, but the flag keeps its 1; a caller can test it once after
    // several reads, provided it was 0 before the first.
    failed = 1;
    EXPECT_EQ(vesk_get_string_local_chassis("EMPTY", buf, &size, &failed), buf);
    EXPECT_EQ(failed, 1);
}

// Nothing may be kept between calls: the items, their fault files and the environment variable are
// looked at anew each time.
TEST_F(Chassis, SeesTheBoardChangeBetweenCalls)
{
    put("board/subtype", "TVL-7100\n");
    put("hwprop/etc/image/type", "kestrane\n");
    put("location", "2 1 0\n");
    put("attrs/FLAG", "0\n");
    EXPECT_EQ(subtype().text, "TVL-7100");
    EXPECT_EQ(hwprop("etc/image", "type").text, "kestrane");
    EXPECT_EQ(vesk_get_boolean_local_chassis("FLAG", 0), 0);

    put("board/subtype", "TVL-8200\n");
    put("hwprop/etc/image/type", "osprey\n");
    put("location", "1 3 -1\n");
    put("attrs/FLAG", "true\n");
    EXPECT_EQ(subtype().text, "TVL-8200");
    EXPECT_EQ(hwprop("etc/image", "type").text, "osprey");
    zorvo_location loc = kUntouched;
    ASSERT_EQ(zorvo_resolve_local(0, &loc), 0);
    EXPECT_TRUE(same(loc, {1, 3, -1}));
    EXPECT_EQ(vesk_get_boolean_local_chassis("FLAG", 0), 1);

    // Added beside a good item, the fault takes effect on the next read.
    put("board/subtype.errno", "5\n");
    EXPECT_EQ(subtype().rc, EIO);
    // Takes away the item and its fault file together, so the answer is ENOENT and not EIO.
    remove("board");
    EXPECT_EQ(subtype().rc, ENOENT);

    // Another directory, and back to the default board.
    put_outside("other/board/subtype", "TVL-7150\n");
    setenv("ZORVO_CHASSIS_DIR", (root_ / "other").c_str(), 1);
    EXPECT_EQ(subtype().text, "TVL-7150");
    // Without the variable the default board answers; the TVL-7100 written to the fixture's board
    // earlier was removed above.
    unsetenv("ZORVO_CHASSIS_DIR");
    EXPECT_EQ(subtype().text, "TVL-7100");
}

// 8 threads each go 300 times through the services, on a board that stays unchanged, so each
// answer is known in advance.
TEST_F(Chassis, ManyThreadsReadAtOnce)
{
    put("hwprop/etc/image/type", "kestrane\n");
    put("board/subtype", "TVL-7100\n");
    put("location", "2 1 0\n");
    put("attrs/FLAG", "yes\n");
    put("attrs/TEXT", "text\n");

    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // Threads count their wrong answers here, and the one check is made after they have joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // A few handles at once per thread, so that threads race for slots.
                hwprop_handle_t h[4];
                // With 8 threads holding 4 handles each, up to 32 are open at once, and the table
                // must have room for them.
                for (auto &x : h)
                    if (hwprop_initialize(0, &x) != 0)
                        ++wrong;
                // The four are read while all are still held; a slot given to two threads would
                // show as a failed read once one of them closed it.
                for (auto x : h) {
                    char buf[64];
                    if (hwprop_get_string(x, "etc/image", "type", buf, sizeof buf) != 0 || strcmp(buf, "kestrane"))
                        ++wrong;
                }
                for (auto x : h)
                    hwprop_terminate(x);

                char buf[16];
                if (zorvo_board_subtype_str(buf, sizeof buf) != 0 || strcmp(buf, "TVL-7100"))
                    ++wrong;
                zorvo_location loc{};
                char text[16];
                if (zorvo_resolve_local(0, &loc) != 0 || zorvo_location_to_str(&loc, text, sizeof text) != 0 ||
                    strcmp(text, "cc1.0"))
                    ++wrong;
                if (vesk_get_boolean_local_chassis("FLAG", 0) != 1)
                    ++wrong;
                char value[256];
                uint32_t size = sizeof value;
                uint8_t failed = 0;
                if (!vesk_get_string_local_chassis("TEXT", value, &size, &failed) || failed || strcmp(value, "text"))
                    ++wrong;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Checked after the joins, when a count other than 0 means that a close was lost among the
    // racing threads.
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

} // namespace
