// nvmf_ctrl_probe <ip> <port> <subsysnqn> [<num_ios>]: connects to an NVMe-oF target through a full backend
// controller, writes a pattern to namespace 1 over IO queue 1 and reads it back.
#include <stdio.h>
#include <stdlib.h>

#include "apps/nvmf_ctrl_probe/probe.h"
#include "foundation/logger.h"

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        printf("Usage: nvmf_ctrl_probe <ip> <port> <subsysnqn> [<num_ios>]\n");
        return 1;
    }
    if (nvme_init_logger() != 0)
        return 1;
    int num_ios = argc == 5 ? atoi(argv[4]) : 1024;
    int rc = nvmf_ctrl_probe_run(argv[0], argv[1], argv[2], argv[3], num_ios, nullptr, nullptr);
    nvme_close_logger();
    return rc;
}
