/* A C program that links libzorvo and asks it one thing. */
#include <zorvo/platform.h>

int main(void)
{
    return get_platform_family() < 0;
}
