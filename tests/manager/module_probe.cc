// Linked with one relocatable module and the libraries it needs: reports what the module's static
// registrations left behind before main ran, one "NAME=VALUE" line each.
#include <errno.h>
#include <stdio.h>

#include <string_view>

#include <kest.h>
#include <spdk/rpc.h>

int main(int argc, char **argv)
{
    // Arguments: parameter names, then "--", then method names.
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; i++)
        printf("param %s=%ld\n", argv[i], kest_env_getenv(argv[i]));
    for (i++; i < argc; i++) {
        int rt = spdk_rpc_is_method_allowed(argv[i], SPDK_RPC_RUNTIME);
        int st = spdk_rpc_is_method_allowed(argv[i], SPDK_RPC_STARTUP);
        const char *what = rt == -ENOENT ? "absent" : rt == 0 && st == -EPERM ? "runtime-only" : "other";
        printf("method %s=%s\n", argv[i], what);
    }
    return 0;
}
