// Socket policy: wrappers of the kernel's private per-socket options. Each is
// one socket call whose result goes back as it is.
#include <zorvo/sockpol.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

// The kernel's private options (level, option).
constexpr int kOptVrfId = 100;          // SOL_SOCKET: u32 VRF id
constexpr int kOptAppTag = 100;         // IPPROTO_IP: u64 tag mask
constexpr int kOptMtu = 101;            // IPPROTO_IP: u32 MTU
constexpr int kOptPolicyInfo4 = 104;    // IPPROTO_IP: policy information record
constexpr int kOptPolicyInfo6 = 100;    // IPPROTO_IPV6: policy information record

// The declared length of a VRF id read: the kernel's getter fills 2 bytes.
constexpr socklen_t kVrfIdReadLen = 2;

// Policy information record: 32-bit words; 0 and 1 the client identity, 2 the
// table id. A table id is written as a record of six words.
constexpr size_t kPolicyTableWord = 2;
constexpr size_t kPolicySetWords = 6;
// What the kernel may hand back when the record is read.
constexpr size_t kPolicyReadBytes = 88;

// Control messages carry the record under the option number as their type.
constexpr size_t kCmsgTableIdEnd = (kPolicyTableWord + 1) * sizeof(uint32_t);

} // namespace

extern "C" int zorvo_pi_set_vrf_id(int sock, uint32_t vrf_id) noexcept
{
    return setsockopt(sock, SOL_SOCKET, kOptVrfId, &vrf_id, sizeof vrf_id);
}

extern "C" int zorvo_pi_get_vrf_id(int sock, uint32_t *vrf_id) noexcept
{
    socklen_t len = kVrfIdReadLen;
    return getsockopt(sock, SOL_SOCKET, kOptVrfId, vrf_id, &len);
}

extern "C" int zorvo_pi_set_app_tag(int sock, uint8_t tag) noexcept
{
    uint64_t mask = tag >= 1 && tag <= 64 ? uint64_t{1} << (tag - 1) : 0;
    return setsockopt(sock, IPPROTO_IP, kOptAppTag, &mask, sizeof mask);
}

extern "C" int zorvo_pi_set_mtu(int sock, uint32_t mtu) noexcept
{
    return setsockopt(sock, IPPROTO_IP, kOptMtu, &mtu, sizeof mtu);
}

extern "C" int zorvo_pi_get_client_id(int sock, uint32_t client_id[2]) noexcept
{
    uint32_t record[kPolicyReadBytes / sizeof(uint32_t)] = {};
    socklen_t len = sizeof record;
    if (getsockopt(sock, IPPROTO_IP, kOptPolicyInfo4, record, &len) < 0)
        return -1;
    client_id[0] = record[0];
    client_id[1] = record[1];
    return 0;
}

extern "C" int zorvo_pi_set_tableid(int sock, uint32_t tableid, int family) noexcept
{
    uint32_t record[kPolicySetWords] = {};
    record[kPolicyTableWord] = tableid;
    switch (family) {
    case AF_INET:
        return setsockopt(sock, IPPROTO_IP, kOptPolicyInfo4, record, sizeof record);
    case AF_INET6:
        return setsockopt(sock, IPPROTO_IPV6, kOptPolicyInfo6, record, sizeof record);
    default:
        abort();
    }
}

extern "C" int zorvo_pi_get_tableid(const struct cmsghdr *cmsg, uint32_t *tableid) noexcept
{
    if (cmsg->cmsg_type != kOptPolicyInfo4 && cmsg->cmsg_type != kOptPolicyInfo6)
        return -1;
    // A message too short for the table id is not read past its end.
    if (cmsg->cmsg_len < CMSG_LEN(kCmsgTableIdEnd))
        return -1;
    memcpy(tableid, CMSG_DATA(cmsg) + kPolicyTableWord * sizeof(uint32_t), sizeof *tableid);
    return 0;
}
