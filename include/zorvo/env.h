/* Answers from the environment that the process launcher sets. Nothing is
 * cached: every call reads the environment. */
#ifndef ZORVO_ENV_H
#define ZORVO_ENV_H

#include <zorvo/api.h>

#include <stdint.h>

ZORVO_BEGIN_DECLS

/* 1 when DYNAMIC_TEST_LAUNCH (DYNAMIC_LUA_LAUNCH) is set, to any value; else 0. */
ZORVO_API int32_t env_is_zorvo_dynamic_launch(void) ZORVO_NOEXCEPT;
ZORVO_API int32_t env_is_zorvo_dynamic_lua_launch(void) ZORVO_NOEXCEPT;

/* 1 when a field of SUPPORT_FEATURE (fields separated by ':') begins with
 * `feature`, else 0; 0 for a null name or an unset variable. "ipv6" matches the
 * fields "ipv6" and "ipv6_mcast". Thread-safe. */
ZORVO_API int32_t env_feature_check(const char *feature) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
