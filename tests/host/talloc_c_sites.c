/* Call sites written in C, for the allocator's C macros. */
#include <zorvo/talloc.h>

uint32_t c_site_hash(const char *s)
{
    return tracked_site_hash(s);
}

/* A site's high word (computed once, then kept) and the file it should hash. */
uint32_t c_site_hi(void)
{
    return TRACKED_SITE_HI;
}

const char *c_file(void)
{
    return __FILE__;
}

/* Two sites with different owners in one function: each needs its own label block. */
void *c_alloc_first_owner(size_t n)
{
    return TRACKED_MALLOC(TRACKED_TYPE_BYTE, "c-first", n);
}

char *c_strdup_second_owner(const char *s)
{
    return TRACKED_STRDUP(TRACKED_TYPE_BYTE_PTR, "c-second", s);
}
