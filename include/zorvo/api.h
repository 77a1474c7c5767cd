/* How libzorvo's headers declare what the library exports: C linkage, default
 * visibility in a library built hidden, and noexcept for C++ callers. */
#ifndef ZORVO_API_H
#define ZORVO_API_H

#ifdef __cplusplus
#define ZORVO_NOEXCEPT noexcept
#define ZORVO_BEGIN_DECLS extern "C" {
#define ZORVO_END_DECLS }
#else
#define ZORVO_NOEXCEPT
#define ZORVO_BEGIN_DECLS
#define ZORVO_END_DECLS
#endif

#define ZORVO_API __attribute__((visibility("default")))

#endif
