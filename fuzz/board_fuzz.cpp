// libFuzzer target: the board directory's files as the chassis services read
// them (location, attrs/<KEY>, hwprop/<node>/<property> and their .errno fault
// files), with any content. The first byte chooses the reader (bits 0-1), puts
// the rest into the item's fault file in place of the item (bit 2), and sizes
// the destination (bits 3-7: 1 to 32 bytes); the rest is the file's content.
#include <zorvo/chassis_attrs.h>
#include <zorvo/hwprop.h>
#include <zorvo/location.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_text.h"

namespace {

// The board directory of this run, a plain array so that it outlives the
// statics when the run ends.
char g_board[32] = "/tmp/board-fuzz.XXXXXX";

void remove_board()
{
    const std::string b = g_board;
    for (const char *f : {"location", "attrs/FUZZ_KEY", "hwprop/fan/speed"}) {
        unlink((b + "/" + f).c_str());
        unlink((b + "/" + f + ".errno").c_str());
    }
    for (const char *sub : {"/hwprop/fan", "/hwprop", "/attrs", ""})
        rmdir((b + sub).c_str());
}

const std::string &board()
{
    static const std::string dir = [] {
        if (!mkdtemp(g_board))
            abort();
        std::string d = g_board;
        // The board goes with the run, unless the run ends in a finding.
        atexit(remove_board);
        if (mkdir((d + "/attrs").c_str(), 0700) != 0 || mkdir((d + "/hwprop").c_str(), 0700) != 0 ||
            mkdir((d + "/hwprop/fan").c_str(), 0700) != 0 || setenv("ZORVO_CHASSIS_DIR", d.c_str(), 1) != 0)
            abort();
        return d;
    }();
    return dir;
}

void put(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0)
        abort();
}

// The text a reader must give for `content` in a destination of `size`: the
// first size + 1 bytes less one line end, cut to size - 1.
std::string expected(const uint8_t *content, size_t len, size_t size)
{
    std::string s(reinterpret_cast<const char *>(content), len < size + 1 ? len : size + 1);
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
    }
    if (s.size() > size - 1)
        s.resize(size - 1);
    return s;
}

// The code a fault file with `content` gives: a positive decimal code, EIO
// for anything else, also for a text too long to be read whole.
int fault_code(const uint8_t *content, size_t len)
{
    std::string s = expected(content, len, 16);
    if (s.empty() || s.size() >= 15 || s.find_first_not_of("0123456789") != std::string::npos)
        return EIO;
    long long v = std::stoll(s);
    return v > 0 && v <= INT_MAX ? static_cast<int>(v) : EIO;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string &dir = board();
    static hwprop_handle_t handle = [] {
        hwprop_handle_t h = 0;
        if (hwprop_initialize(0, &h) != 0)
            abort();
        return h;
    }();
    const unsigned reader = data[0] & 3;
    const bool fault = data[0] & 4;
    const size_t dst_size = (data[0] >> 3) + 1u;
    const uint8_t *content = data + 1;
    const size_t len = size - 1;

    static const char *const kItems[] = {"location", "attrs/FUZZ_KEY", "attrs/FUZZ_KEY", "hwprop/fan/speed"};
    std::string item = dir + "/" + kItems[reader];
    put(item, fault ? reinterpret_cast<const uint8_t *>("x") : content, fault ? 1 : len);
    if (fault)
        put(item + ".errno", content, len);
    else
        unlink((item + ".errno").c_str());
    const int code = fault ? fault_code(content, len) : 0;

    // Room past the destination is poisoned: writing it is caught.
    auto dst = std::make_unique<char[]>(dst_size);
    memset(dst.get(), 0x55, dst_size);
    const std::string want = expected(content, len, dst_size);

    switch (reader) {
    case 0: {
        zorvo_location loc{7, 7, 7};
        int rc = zorvo_resolve_local(0, &loc);
        if (fault) {
            FUZZ_CHECK(rc == code);
        } else if (rc == 0) {
            FUZZ_CHECK(loc.slot >= -1 && loc.bay >= -1);
        } else {
            FUZZ_CHECK(rc == EINVAL && loc.fru == 7 && loc.slot == 7 && loc.bay == 7);
        }
        break;
    }
    case 1: {
        int v = vesk_get_boolean_local_chassis("FUZZ_KEY", 0);
        std::string all = expected(content, len, 8);
        bool yes = !fault && (all == "1" || all == "true" || all == "yes");
        FUZZ_CHECK(v == (yes ? 1 : 0));
        break;
    }
    case 2: {
        uint32_t n = static_cast<uint32_t>(dst_size);
        uint8_t failed = 0;
        char *got = vesk_get_string_local_chassis("FUZZ_KEY", dst.get(), &n, &failed);
        if (fault) {
            FUZZ_CHECK(!got && failed == 1 && n == dst_size);
        } else {
            FUZZ_CHECK(got == dst.get() && failed == 0);
            FUZZ_CHECK(memcmp(got, want.data(), want.size()) == 0 && got[want.size()] == '\0');
            FUZZ_CHECK(n == strlen(want.c_str()));
        }
        break;
    }
    default: {
        int rc = hwprop_get_string(handle, "fan", "speed", dst.get(), dst_size);
        FUZZ_CHECK(rc == code);
        if (rc == 0)
            FUZZ_CHECK(memcmp(dst.get(), want.data(), want.size()) == 0 && dst[want.size()] == '\0');
        break;
    }
    }
    return 0;
}
