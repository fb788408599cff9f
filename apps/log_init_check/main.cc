// Opens the logger (and with it the fatal-signal handlers) and closes it again.
#include "foundation/logger.h"

int main(int, char **)
{
    if (nvme_init_logger() != 0)
        return 1;
    nvme_close_logger();
    return 0;
}
