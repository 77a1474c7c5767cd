/* Socket policy: the kernel's private per-socket options for the VRF, the
 * application tag, the MTU, the client identity and the table id.
 *
 * Each call is one setsockopt() or getsockopt() on a socket the caller owns and
 * returns that call's result: 0, or -1 with the kernel's errno (ENOPROTOOPT
 * from a kernel without these options, ENOTSOCK, EBADF, ...). Nothing is traced,
 * retried or kept; every call may run in any thread, and each is one system
 * call that is async-signal-safe (zorvo_pi_get_tableid makes none). The option
 * levels, numbers and value layouts stay inside the library. */
#ifndef ZORVO_SOCKPOL_H
#define ZORVO_SOCKPOL_H

#include <zorvo/api.h>

#include <stdint.h>

struct cmsghdr;

ZORVO_BEGIN_DECLS

/* Puts the socket in VRF `vrf_id`. */
ZORVO_API int zorvo_pi_set_vrf_id(int sock, uint32_t vrf_id) ZORVO_NOEXCEPT;

/* Reads the socket's VRF id into `*vrf_id`. The length declared to the kernel
 * is 2 bytes, so the kernel writes at most the first two bytes of `*vrf_id`:
 * clear it first. On failure `*vrf_id` is as the kernel left it (untouched by
 * a kernel that refuses the option). */
ZORVO_API int zorvo_pi_get_vrf_id(int sock, uint32_t *vrf_id) ZORVO_NOEXCEPT;

/* Sets the socket's application tag: tag t from 1 to 64 is the 64-bit mask
 * with only bit t - 1 set; 0 and tags above 64 write the mask 0. */
ZORVO_API int zorvo_pi_set_app_tag(int sock, uint8_t tag) ZORVO_NOEXCEPT;

/* Sets the socket's MTU. */
ZORVO_API int zorvo_pi_set_mtu(int sock, uint32_t mtu) ZORVO_NOEXCEPT;

/* Reads the socket's client identity (two 32-bit words) from its IPv4 policy
 * information: 0 and `client_id[0..1]`, or -1 with the kernel's errno and
 * `client_id` untouched. */
ZORVO_API int zorvo_pi_get_client_id(int sock, uint32_t client_id[2]) ZORVO_NOEXCEPT;

/* Sets the socket's table id in its policy information for `family`, AF_INET
 * or AF_INET6. Any other family is a broken contract: the process ends with
 * abort(). */
ZORVO_API int zorvo_pi_set_tableid(int sock, uint32_t tableid, int family) ZORVO_NOEXCEPT;

/* The table id of a received packet from its policy-information control
 * message (IPv4 or IPv6; the message's level is not examined): 0 and
 * `*tableid`, or -1 with `*tableid` untouched when `cmsg` is a message of
 * another type or too short to carry the table id. `cmsg` must be a whole
 * control message of `cmsg->cmsg_len` bytes, as CMSG_FIRSTHDR() and
 * CMSG_NXTHDR() give them. */
ZORVO_API int zorvo_pi_get_tableid(const struct cmsghdr *cmsg, uint32_t *tableid) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
