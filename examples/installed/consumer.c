/* Reports one trace message through its own catalogue. */
#include "ztrace_consumer.h"

#include <unistd.h>

int main(int argc, char **argv)
{
    (void)argc;
    zt_consumer_HELLO(argv[0], (int32_t)getpid());
    return 0;
}
