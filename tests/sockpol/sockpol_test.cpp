// Socket policy options: what each call hands the socket layer (level,
// option, declared length and bytes), what it makes of the answer, and the
// kernel's refusal on a real socket.
//
// The test binary defines setsockopt and getsockopt, which the library's calls
// reach before the C library's. In capture mode they record the call and answer
// as the test says; otherwise they pass it on to the C library's own. A 32-bit
// C library also has __setsockopt64 and __getsockopt64, which code built with
// 64-bit time_t calls in their place: the binary defines those too, so that the
// library's calls are caught whichever time_t it was built with.
#include <zorvo/sockpol.h>

#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Call {
    int sock = -1, level = -1, option = -1;
    socklen_t len = 0; // the declared length (getsockopt: on entry)
    Bytes value;       // setsockopt: the value; getsockopt: the buffer on entry
    const void *buffer = nullptr;
};

struct Seam {
    bool capture = false;
    bool end_on_call = false; // any call ends the process with status 3
    std::vector<Call> calls;
    int result = 0;
    int error = 0;
    Bytes reply; // what getsockopt writes into the buffer
};

Seam g_seam;

template <typename Fn>
Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using SetFn = int (*)(int, int, int, const void *, socklen_t);
using GetFn = int (*)(int, int, int, void *, socklen_t *);

// The C library's own, for the calls the tests make on a real socket.
int real_setsockopt(int s, int level, int option, const void *value, socklen_t len)
{
    static SetFn real = next_definition<SetFn>("setsockopt");
    return real(s, level, option, value, len);
}

int real_getsockopt(int s, int level, int option, void *value, socklen_t *len)
{
    static GetFn real = next_definition<GetFn>("getsockopt");
    return real(s, level, option, value, len);
}

int answer()
{
    if (g_seam.result < 0)
        errno = g_seam.error;
    return g_seam.result;
}

int seam_setsockopt(SetFn real, int s, int level, int option, const void *value, socklen_t len)
{
    if (g_seam.end_on_call)
        _exit(3);
    if (!g_seam.capture)
        return real(s, level, option, value, len);
    const auto *v = static_cast<const unsigned char *>(value);
    g_seam.calls.push_back({s, level, option, len, Bytes(v, v + len), value});
    return answer();
}

int seam_getsockopt(GetFn real, int s, int level, int option, void *value, socklen_t *len)
{
    if (g_seam.end_on_call)
        _exit(3);
    if (!g_seam.capture)
        return real(s, level, option, value, len);
    auto *v = static_cast<unsigned char *>(value);
    g_seam.calls.push_back({s, level, option, *len, Bytes(v, v + *len), value});
    if (g_seam.result == 0) {
        size_t n = std::min<size_t>(*len, g_seam.reply.size());
        memcpy(v, g_seam.reply.data(), n);
        *len = static_cast<socklen_t>(n);
    }
    return answer();
}

} // namespace

// Exported (the test builds hidden) so that the library's calls bind here;
// named by their symbols, as the headers may rename setsockopt and getsockopt.
// Each passes on to the C library's definition of its own name.
#define SEAM_ENTRY_POINTS(set_fn, get_fn, set_name, get_name)                                           \
    extern "C" __attribute__((visibility("default"))) int set_fn(int, int, int, const void *, socklen_t) \
        noexcept __asm__(set_name);                                                                   \
    extern "C" int set_fn(int s, int level, int option, const void *value, socklen_t len) noexcept    \
    {                                                                                                 \
        static SetFn real = next_definition<SetFn>(set_name);                                         \
        return seam_setsockopt(real, s, level, option, value, len);                                   \
    }                                                                                                 \
    extern "C" __attribute__((visibility("default"))) int get_fn(int, int, int, void *, socklen_t *)   \
        noexcept __asm__(get_name);                                                                   \
    extern "C" int get_fn(int s, int level, int option, void *value, socklen_t *len) noexcept         \
    {                                                                                                 \
        static GetFn real = next_definition<GetFn>(get_name);                                         \
        return seam_getsockopt(real, s, level, option, value, len);                                   \
    }

SEAM_ENTRY_POINTS(seam_setsockopt_entry, seam_getsockopt_entry, "setsockopt", "getsockopt")
#if __TIMESIZE == 32
SEAM_ENTRY_POINTS(seam_setsockopt64_entry, seam_getsockopt64_entry, "__setsockopt64", "__getsockopt64")
#endif

namespace {

template <typename T>
Bytes bytes_of(const T &value)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&value);
    return Bytes(p, p + sizeof value);
}

Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes out;
    for (uint32_t w : ws) {
        Bytes b = bytes_of(w);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class Sockpol : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seam = Seam{};
        g_seam.capture = true;
    }
    void TearDown() override { g_seam = Seam{}; }

    // The one call the last operation made.
    Call only_call()
    {
        EXPECT_EQ(g_seam.calls.size(), 1u);
        Call c = g_seam.calls.empty() ? Call{} : g_seam.calls.back();
        g_seam.calls.clear();
        return c;
    }
};

constexpr int kSock = 37;

struct Setter {
    const char *what;
    std::function<int()> call;
    int level, option;
    Bytes value;
};

std::vector<Setter> setters()
{
    return {
        {"vrf id", [] { return zorvo_pi_set_vrf_id(kSock, 0x01020304); }, 1, 100, words({0x01020304})},
        {"mtu", [] { return zorvo_pi_set_mtu(kSock, 9000); }, 0, 101, words({9000})},
        {"table id, IPv4", [] { return zorvo_pi_set_tableid(kSock, 0xdeadbeef, 2); }, 0, 104,
         words({0, 0, 0xdeadbeef, 0, 0, 0})},
        {"table id, IPv6", [] { return zorvo_pi_set_tableid(kSock, 5, 10); }, 41, 100, words({0, 0, 5, 0, 0, 0})},
        {"app tag", [] { return zorvo_pi_set_app_tag(kSock, 3); }, 0, 100, bytes_of(uint64_t{4})},
    };
}

TEST_F(Sockpol, SettersWriteTheirOption)
{
    for (auto &s : setters()) {
        EXPECT_EQ(s.call(), 0) << s.what;
        Call c = only_call();
        EXPECT_EQ(c.sock, kSock) << s.what;
        EXPECT_EQ(c.level, s.level) << s.what;
        EXPECT_EQ(c.option, s.option) << s.what;
        EXPECT_EQ(c.len, s.value.size()) << s.what;
        EXPECT_EQ(c.value, s.value) << s.what;
    }
}

TEST_F(Sockpol, SettersReturnTheSocketCallsResult)
{
    g_seam.result = -1;
    g_seam.error = EPERM;
    for (auto &s : setters()) {
        errno = 0;
        EXPECT_EQ(s.call(), -1) << s.what;
        EXPECT_EQ(errno, EPERM) << s.what;
    }
    // Whatever the call gives back comes back.
    g_seam.result = 5;
    for (auto &s : setters())
        EXPECT_EQ(s.call(), 5) << s.what;
}

TEST_F(Sockpol, AppTagMask)
{
    struct {
        uint8_t tag;
        uint64_t mask;
    } cases[] = {
        {1, 1},
        {2, 2},
        {32, uint64_t{1} << 31},
        {33, uint64_t{1} << 32},
        {64, uint64_t{1} << 63},
        {0, 0},
        {65, 0},
        {255, 0},
    };
    for (auto c : cases) {
        EXPECT_EQ(zorvo_pi_set_app_tag(kSock, c.tag), 0);
        Call call = only_call();
        EXPECT_EQ(call.level, 0);
        EXPECT_EQ(call.option, 100);
        EXPECT_EQ(call.value, bytes_of(c.mask)) << "tag " << int(c.tag); // the mask 0 is still written
    }
}

TEST_F(Sockpol, VrfIdReadDeclaresTwoBytes)
{
    g_seam.reply = {0x34, 0x12};
    uint32_t vrf = 0;
    EXPECT_EQ(zorvo_pi_get_vrf_id(kSock, &vrf), 0);
    Call c = only_call();
    EXPECT_EQ(c.sock, kSock);
    EXPECT_EQ(c.level, 1);
    EXPECT_EQ(c.option, 100);
    EXPECT_EQ(c.len, 2u);
    EXPECT_EQ(c.buffer, &vrf); // straight into the caller's buffer
    EXPECT_EQ(vrf, 0x1234u);

    g_seam.result = -1;
    g_seam.error = ENOPROTOOPT;
    errno = 0;
    EXPECT_EQ(zorvo_pi_get_vrf_id(kSock, &vrf), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
}

TEST_F(Sockpol, ClientIdFromThePolicyRecord)
{
    for (uint8_t i = 0; i < 88; ++i)
        g_seam.reply.push_back(static_cast<unsigned char>(0x10 + i));
    uint32_t id[2] = {0, 0};
    EXPECT_EQ(zorvo_pi_get_client_id(kSock, id), 0);
    Call c = only_call();
    EXPECT_EQ(c.sock, kSock);
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(c.option, 104);
    EXPECT_EQ(c.len, 88u);
    EXPECT_EQ(c.value, Bytes(88, 0)) << "the buffer is cleared before the call";
    Bytes first8(g_seam.reply.begin(), g_seam.reply.begin() + 8);
    EXPECT_EQ(bytes_of(id), first8);

    // A kernel that hands back less: the rest of the record reads as zero.
    g_seam.reply = words({7});
    EXPECT_EQ(zorvo_pi_get_client_id(kSock, id), 0);
    EXPECT_EQ(id[0], 7u);
    EXPECT_EQ(id[1], 0u);
    g_seam.calls.clear();

    g_seam.result = -1;
    g_seam.error = EPERM;
    uint32_t kept[2] = {0xaaaaaaaa, 0xbbbbbbbb};
    errno = 0;
    EXPECT_EQ(zorvo_pi_get_client_id(kSock, kept), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kept[0], 0xaaaaaaaau);
    EXPECT_EQ(kept[1], 0xbbbbbbbbu);
}

// Any family but AF_INET and AF_INET6 ends the process before any socket call.
TEST_F(Sockpol, TableIdOfAnotherFamilyAborts)
{
    for (int family : {0, 1, 3, 17, -1}) {
        int status = ztest::run_in_child([family] {
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            g_seam.end_on_call = true;
            zorvo_pi_set_tableid(kSock, 1, family);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "family " << family << ": " << status;
    }
}

struct CmsgBlock {
    std::unique_ptr<unsigned char[]> bytes;
    cmsghdr *cmsg;
};

// A control message of `type` and `level` with `data`, in a block of exactly
// its length.
CmsgBlock control_message(int level, int type, const Bytes &data)
{
    size_t len = CMSG_LEN(data.size());
    CmsgBlock b{std::make_unique<unsigned char[]>(len), nullptr};
    b.cmsg = reinterpret_cast<cmsghdr *>(b.bytes.get());
    b.cmsg->cmsg_len = len;
    b.cmsg->cmsg_level = level;
    b.cmsg->cmsg_type = type;
    if (!data.empty())
        memcpy(CMSG_DATA(b.cmsg), data.data(), data.size());
    return b;
}

TEST(SockpolTableId, FromControlMessage)
{
    const Bytes record = words({1, 2, 0xcafe, 4, 5, 6});
    struct {
        const char *what;
        int level, type;
        Bytes data;
        int rc;
        uint32_t tableid;
    } cases[] = {
        {"IPv4", 0, 104, record, 0, 0xcafe},
        {"IPv6", 41, 100, record, 0, 0xcafe},
        {"level not examined", 1, 104, record, 0, 0xcafe},
        {"level not examined, IPv6", 99, 100, record, 0, 0xcafe},
        {"just the table id", 0, 104, words({0, 0, 77}), 0, 77},
        {"MTU message", 0, 101, record, -1, 0x5a5a5a5a},
        {"other type", 0, 0, record, -1, 0x5a5a5a5a},
        {"too short for the table id", 0, 104, words({1, 2}), -1, 0x5a5a5a5a},
        {"one byte short", 41, 100, Bytes(11, 0xff), -1, 0x5a5a5a5a},
        {"no data", 0, 104, {}, -1, 0x5a5a5a5a},
    };
    for (auto &c : cases) {
        CmsgBlock m = control_message(c.level, c.type, c.data);
        uint32_t tableid = 0x5a5a5a5a;
        EXPECT_EQ(zorvo_pi_get_tableid(m.cmsg, &tableid), c.rc) << c.what;
        EXPECT_EQ(tableid, c.tableid) << c.what;
    }
}

// On a real socket of a stock kernel every option is refused: -1 with the
// kernel's own errno, and the caller's value untouched.
TEST(SockpolKernel, RefusalComesBack)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    struct {
        const char *what;
        std::function<int()> call;
        std::function<int()> direct; // the same request, straight to the kernel
    } cases[] = {
        {"set vrf id", [&] { return zorvo_pi_set_vrf_id(sock, 3); },
         [&] {
             uint32_t v = 3;
             return real_setsockopt(sock, 1, 100, &v, 4);
         }},
        {"set mtu", [&] { return zorvo_pi_set_mtu(sock, 1500); },
         [&] {
             uint32_t v = 1500;
             return real_setsockopt(sock, 0, 101, &v, 4);
         }},
        {"set app tag", [&] { return zorvo_pi_set_app_tag(sock, 1); },
         [&] {
             uint64_t v = 1;
             return real_setsockopt(sock, 0, 100, &v, 8);
         }},
        {"set table id", [&] { return zorvo_pi_set_tableid(sock, 9, AF_INET); },
         [&] {
             uint32_t v[6] = {0, 0, 9, 0, 0, 0};
             return real_setsockopt(sock, 0, 104, v, 24);
         }},
    };
    for (auto &c : cases) {
        errno = 0;
        int direct = c.direct();
        int kernel_errno = errno;
        if (direct == 0)
            GTEST_SKIP() << "this kernel has the option: " << c.what;
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, kernel_errno) << c.what;
        EXPECT_NE(errno, 0) << c.what;
    }

    uint32_t id[2] = {0xaaaaaaaa, 0xbbbbbbbb};
    uint32_t record[22] = {};
    socklen_t len = sizeof record;
    errno = 0;
    ASSERT_EQ(real_getsockopt(sock, 0, 104, record, &len), -1) << "this kernel has the option";
    int kernel_errno = errno;
    errno = 0;
    EXPECT_EQ(zorvo_pi_get_client_id(sock, id), -1);
    EXPECT_EQ(errno, kernel_errno);
    EXPECT_EQ(id[0], 0xaaaaaaaau);
    EXPECT_EQ(id[1], 0xbbbbbbbbu);

    uint32_t vrf = 0x5a5a5a5a;
    len = 2;
    errno = 0;
    ASSERT_EQ(real_getsockopt(sock, 1, 100, &vrf, &len), -1) << "this kernel has the option";
    kernel_errno = errno;
    errno = 0;
    EXPECT_EQ(zorvo_pi_get_vrf_id(sock, &vrf), -1);
    EXPECT_EQ(errno, kernel_errno);
    EXPECT_EQ(vrf, 0x5a5a5a5au);
    close(sock);

    // Not a socket at all.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    errno = 0;
    EXPECT_EQ(zorvo_pi_get_client_id(pipe_fds[0], id), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(id[0], 0xaaaaaaaau);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace
