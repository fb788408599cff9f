// spdk_app_parse_args: SPDK's standard options, the application's own ones, and the usage text.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spdk/event.h"
#include "spdk/log.h"
#include "spdk/string.h"

namespace {

// Merges the application's getopt string and long options with a built-in table, runs getopt_long
// over argv and stores the results in the caller's spdk_app_opts. A code that no built-in case
// claims goes to the application's app_parse callback. The first failure, or a help or version
// request, ends the loop, and options handled before it stay written in opts. Text options are
// kept as pointers into argv, so argv must outlive opts. Parsing works on getopt's process-wide
// state and on g_executable_name, so two calls must not overlap.
enum {
    // Long-only options are numbered from 257, above every unsigned char value, so their codes
    // cannot collide with a short option letter in the switch.
    OPT_SILENCE_NOTICELOG = 257,
    OPT_WAIT_FOR_RPC,
    OPT_HUGE_DIR,
    OPT_IOVA_MODE,
    OPT_BASE_VIRTADDR,
    OPT_NUM_TRACE_ENTRIES,
    OPT_JSON_CONFIG,
    OPT_JSON_IGNORE_INIT_ERRORS,
};

// An entry with a short form returns that letter, so both spellings reach the same case. The table
// has no terminator of its own, because the application's entries are appended before one is
// added.
const struct option g_spdk_long_opts[] = {
    {"config", required_argument, nullptr, 'c'},
    {"limit-coredump", no_argument, nullptr, 'd'},
    {"tpoint-group", required_argument, nullptr, 'e'},
    {"single-file-segments", no_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"shm-id", required_argument, nullptr, 'i'},
    {"cpumask", required_argument, nullptr, 'm'},
    {"mem-channels", required_argument, nullptr, 'n'},
    {"main-core", required_argument, nullptr, 'p'},
    {"rpc-socket", required_argument, nullptr, 'r'},
    {"mem-size", required_argument, nullptr, 's'},
    {"no-pci", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'v'},
    {"pci-allowed", required_argument, nullptr, 'A'},
    {"pci-blocked", required_argument, nullptr, 'B'},
    {"logflag", required_argument, nullptr, 'L'},
    {"huge-unlink", no_argument, nullptr, 'R'},
    {"pci-whitelist", required_argument, nullptr, 'W'},
    {"silence-noticelog", no_argument, nullptr, OPT_SILENCE_NOTICELOG},
    {"wait-for-rpc", no_argument, nullptr, OPT_WAIT_FOR_RPC},
    {"huge-dir", required_argument, nullptr, OPT_HUGE_DIR},
    {"iova-mode", required_argument, nullptr, OPT_IOVA_MODE},
    {"base-virtaddr", required_argument, nullptr, OPT_BASE_VIRTADDR},
    {"num-trace-entries", required_argument, nullptr, OPT_NUM_TRACE_ENTRIES},
    {"json", required_argument, nullptr, OPT_JSON_CONFIG},
    {"json-ignore-init-errors", no_argument, nullptr, OPT_JSON_IGNORE_INIT_ERRORS},
};

// Borrowed from argv[0] once a parse has run; the initial value serves a usage call made before
// that.
const char *g_executable_name = "spdk_app";

void spdk_usage(void (*app_usage)(void))
{
    printf("%s [options]\n", g_executable_name);
    printf("options:\n");
    printf(" -c, --config <config>     JSON configuration file to apply at start-up\n");
    printf("     --json <config>       same as -c\n");
    printf("     --json-ignore-init-errors\n");
    printf("                           go on when an entry of the configuration fails\n");
    printf(" -d, --limit-coredump      keep the core dump size limit as it is\n");
    printf(" -e, --tpoint-group <group-name>[:<tpoint_mask>]\n");
    printf("                           trace point groups to enable (accepted, no tracing here)\n");
    printf(" -g, --single-file-segments\n");
    printf("                           one hugetlbfs file per segment (accepted, no hugepages here)\n");
    printf(" -h, --help                print this text\n");
    printf(" -i, --shm-id <id>         shared memory id\n");
    printf(" -m, --cpumask <mask or list>    cores to run reactors on: a hex mask (0xF) or a list ([0,1,10])\n");
    printf(" -n, --mem-channels <num>  number of memory channels\n");
    printf(" -p, --main-core <id>      core of the application thread\n");
    printf(" -r, --rpc-socket <path>   JSON-RPC listen socket (default %s)\n", SPDK_DEFAULT_RPC_ADDR);
    printf(" -s, --mem-size <size>     memory for the environment, in MiB (or with a K, M or G suffix)\n");
    printf("     --silence-noticelog   print only warnings and errors to stderr\n");
    printf(" -u, --no-pci              no PCI access (always the case here)\n");
    printf("     --wait-for-rpc        wait for framework_start_init before starting subsystems\n");
    printf(" -v, --version             print the SPDK version\n");
    printf(" -A, --pci-allowed <bdf>   PCI address to allow (may repeat)\n");
    printf(" -B, --pci-blocked <bdf>   PCI address to block (may repeat)\n");
    printf(" -R, --huge-unlink         unlink hugepage files after start-up\n");
    printf("     --huge-dir <path>     hugetlbfs mount to take memory from\n");
    printf("     --iova-mode <pa/va>   IOVA mode\n");
    printf("     --base-virtaddr <addr>  base virtual address of the environment's memory\n");
    printf("     --num-trace-entries <num>  trace entries per core (power of 2, 0 disables)\n");
    spdk_log_usage(stdout, "-L");
    if (app_usage)
        app_usage();
}

// "<n>[KMG]" to MiB; -1 on a bad text.
long parse_mem_size_mb(const char *s)
{
    char *end;
    // strtoull reports overflow through errno and does not reset it on success, so a stale value
    // would look like a failure.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || end == s)
        return -1;
    switch (*end) {
    case '\0':
    case 'm':
    case 'M': break;
    case 'k':
    // KiB are rounded up so that a small size does not become 0: 1500K gives (1500 + 1023) / 1024
    // = 2 MiB, and 1K gives 1.
    case 'K': v = (v + 1023) / 1024; break;
    case 'g':
    case 'G': v *= 1024; break;
    default: return -1;
    }
    // One B may follow the unit letter, so 512MB and 2gb pass while 512MiB does not. Testing *end
    // first keeps end[1] from being read past the terminator of a plain number.
    if (*end && end[1] != '\0' && !((end[1] == 'b' || end[1] == 'B') && end[2] == '\0'))
        return -1;
    // The caller stores the result in an int, so anything above INT32_MAX is refused here.
    return v > INT32_MAX ? -1 : (long)v;
}

bool parse_int(const char *s, int *out)
{
    // Base 0 lets the prefix choose the radix: 0x10 is 16 and 010 is 8. Errors come back as
    // negative errno values, so the range check below catches bad text as well, and *out is left
    // untouched.
    long v = spdk_strtol(s, 0);
    if (v < 0 || v > INT32_MAX)
        return false;
    *out = (int)v;
    return true;
}

} // namespace

extern "C" {

void spdk_app_usage(void) { spdk_usage(nullptr); }

spdk_app_parse_args_rvals_t spdk_app_parse_args(int argc, char **argv, struct spdk_app_opts *opts,
                                                const char *app_getopt_str, struct option *app_long_opts,
                                                int (*app_parse)(int ch, char *arg), void (*app_usage)(void))
{
    if (argv == nullptr || opts == nullptr) {
        SPDK_ERRLOG("spdk_app_parse_args needs argv and options\n");
        return SPDK_APP_PARSE_ARGS_FAIL;
    }
    // Set ahead of the checks below so that any usage text printed from here on shows the real
    // program name.
    g_executable_name = argc > 0 && argv[0] ? argv[0] : "spdk_app";
    const char *app_str = app_getopt_str ? app_getopt_str : "";

    // A letter used by both sides would be taken by the built-in case and never reach app_parse,
    // so the clash is refused up front. The colon is exempt because it only marks an option that
    // takes an argument.
    for (const char *p = app_str; *p; p++) {
        if (*p != ':' && strchr(SPDK_APP_GETOPT_STRING, *p)) {
            SPDK_ERRLOG("Duplicated option '%c' between the application and SPDK.\n", *p);
            return SPDK_APP_PARSE_ARGS_FAIL;
        }
    }
    // The application's string goes first so that a leading colon in it keeps its getopt meaning:
    // a missing argument is then returned as ':' instead of '?'.
    std::string getopt_str = std::string(app_str) + SPDK_APP_GETOPT_STRING;

    std::vector<struct option> longs(std::begin(g_spdk_long_opts), std::end(g_spdk_long_opts));
    if (app_long_opts) {
        // The application's array must end with an entry whose name is null. To reach app_parse,
        // an entry needs a val that the switch below does not handle itself.
        for (const struct option *o = app_long_opts; o->name; o++)
            longs.push_back(*o);
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    spdk_app_parse_args_rvals_t rval = SPDK_APP_PARSE_ARGS_SUCCESS;
    optind = 0; // full re-initialisation, so the parser can run more than once per process
    int ch;
    int idx;
    // rval is tested first, so no further argument is consumed once an option has failed or asked
    // for help.
    while (rval == SPDK_APP_PARSE_ARGS_SUCCESS &&
           (ch = getopt_long(argc, argv, getopt_str.c_str(), longs.data(), &idx)) != -1) {
        switch (ch) {
        case 'c':
        // Both spellings write the same field, so the last one on the command line wins.
        case OPT_JSON_CONFIG: opts->json_config_file = optarg; break;
        case OPT_JSON_IGNORE_INIT_ERRORS: opts->json_config_ignore_errors = true; break;
        case 'd': opts->enable_coredump = false; break;
        case 'e': opts->tpoint_group_mask = optarg; break;
        case 'g': opts->hugepage_single_segments = true; break;
        case 'h':
            spdk_usage(app_usage);
            rval = SPDK_APP_PARSE_ARGS_HELP;
            break;
        case 'i':
            // Zero and up are accepted; a negative ID such as -1 cannot be given on the command
            // line.
            if (int v; parse_int(optarg, &v)) {
                opts->shm_id = v;
            } else {
                SPDK_ERRLOG("Invalid shared memory ID %s\n", optarg);
                rval = SPDK_APP_PARSE_ARGS_FAIL;
            }
            break;
        case 'm': opts->reactor_mask = optarg; break;
        case 'n':
            if (int v; parse_int(optarg, &v)) {
                opts->mem_channel = v;
            } else {
                SPDK_ERRLOG("Invalid memory channel %s\n", optarg);
                rval = SPDK_APP_PARSE_ARGS_FAIL;
            }
            break;
        case 'p':
            if (int v; parse_int(optarg, &v)) {
                opts->main_core = v;
            } else {
                SPDK_ERRLOG("Invalid main core %s\n", optarg);
                rval = SPDK_APP_PARSE_ARGS_FAIL;
            }
            break;
        case 'r': opts->rpc_addr = optarg; break;
        // The braces end the scope of mb, since C++ forbids later case labels from jumping past
        // its initialization.
        case 's': {
            long mb = parse_mem_size_mb(optarg);
            if (mb < 0) {
                SPDK_ERRLOG("invalid memory pool size `-s %s`\n", optarg);
                rval = SPDK_APP_PARSE_ARGS_FAIL;
            } else {
                opts->mem_size = (int)mb;
            }
            break;
        }
        case 'u': opts->no_pci = true; break;
        // Shares the help result, which stops parsing without reporting a failure.
        case 'v':
            printf("SPDK v21.10\n");
            rval = SPDK_APP_PARSE_ARGS_HELP;
            break;
        case 'L':
            // Takes effect during parsing rather than through opts, so the flag stays set even if
            // a later option fails.
            if (spdk_log_set_flag(optarg) != 0) {
                SPDK_ERRLOG("unknown flag %s\n", optarg);
                spdk_usage(app_usage);
                rval = SPDK_APP_PARSE_ARGS_FAIL;
            }
            break;
        case OPT_SILENCE_NOTICELOG: opts->print_level = SPDK_LOG_WARN; break;
        case OPT_WAIT_FOR_RPC: opts->delay_subsystem_init = true; break;
        case OPT_HUGE_DIR: opts->hugedir = optarg; break;
        case OPT_IOVA_MODE: opts->iova_mode = optarg; break;
        // These need a case of their own: in the default branch they would be handed to app_parse,
        // and fail when there is none.
        case OPT_BASE_VIRTADDR:
        case OPT_NUM_TRACE_ENTRIES:
        case 'A':
        case 'B':
        case 'R':
        case 'W': SPDK_NOTICELOG("option %s is accepted and has no effect here\n", argv[optind - 1]); break;
        case '?':
        case ':':
            spdk_usage(app_usage);
            rval = SPDK_APP_PARSE_ARGS_FAIL;
            break;
        default:
            // Without a callback an unclaimed code is an error; with one, any nonzero return is.
            if (app_parse == nullptr || app_parse(ch, optarg) != 0) {
                spdk_usage(app_usage);
                rval = SPDK_APP_PARSE_ARGS_FAIL;
            }
            break;
        }
    }

    // Checked after the loop because the two options may come in either order. Values the caller
    // preset in opts count too.
    if (rval == SPDK_APP_PARSE_ARGS_SUCCESS && opts->json_config_file && opts->delay_subsystem_init) {
        SPDK_ERRLOG("JSON configuration file can't be used together with --wait-for-rpc.\n");
        rval = SPDK_APP_PARSE_ARGS_FAIL;
    }
    if (rval == SPDK_APP_PARSE_ARGS_SUCCESS && opts->delay_subsystem_init)
        SPDK_NOTICELOG("--wait-for-rpc is accepted; subsystems start at once here\n");
    // Leaves getopt at its usual starting index for later users, so the caller cannot use optind
    // to find where the operands begin.
    optind = 1;
    return rval;
}

} // extern "C"
