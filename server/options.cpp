// SPDX-License-Identifier: MPL-2.0
// The server's command line.
#include "server/options.h"

#include "aerolith-version.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace srv
{

namespace
{

// Printed to stdout by --help. The defaults it names are not set in this file.
const char kServerUsage[] =
    "usage: aerolith-server --root DIR [OPTIONS]\n"
    "       aerolith-server admin --root DIR SUBCOMMAND [ARGS]\n"
    "\n"
    "The stand-in file server of the daemon's tests and demo.\n"
    "\n"
    "options:\n"
    "  --root DIR               the state directory (required; made 0700 when missing)\n"
    "  --listen ADDRESS         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N                 port to listen on; 0 (the default) takes a free one\n"
    "  --tls CERT KEY           speak TLS with this PEM certificate and private key\n"
    "  --alive SECONDS          idle time a client may keep a connection (default 60)\n"
    "  --keepalive SECONDS      keep-alive interval while an answer is prepared (default 10)\n"
    "  --page N                 most events in one pull answer (default 1000)\n"
    "  --max-conn N             most connections served at once (default 64)\n"
    "  --max-file-size BYTES    largest file accepted (default 16 GiB)\n"
    "  --disk-reserve BYTES     free space an upload must leave (default 64 MiB)\n"
    "  --token-ttl SECONDS      lifetime of an unused resume token (default 3600)\n"
    "  --history-days N         days every version and removal stays restorable (default\n"
    "                           30); 0 keeps no history and refuses the history requests\n"
    "  --prune-interval SECONDS time between two passes that delete unused contents\n"
    "                           (default 3600)\n"
    "  -v                       log the whole of every request and answer\n"
    "  -h, --help               print this help\n"
    "  --version                print the version\n"
    "\n"
    "admin subcommands: add-user, set-token, add-view, grant, set-quota, mkdir, put, rm, mv,\n"
    "get, ls, journal, fault (see aerolith-server(1))\n";

// Parses the whole of text as a decimal number in [lo, hi]. A null text (the option had no value),
// an empty one or a leading '-' fails, since strtoull would turn "-1" into a huge value. Overflow,
// trailing characters and values out of range also fail, for example "12x" or 65536 for --port.
bool ParseU64(const char *text, uint64_t lo, uint64_t hi, uint64_t &out)
{
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

// argv starts after the program name. A later option overrides an earlier one. The first bad
// option returns -1 with err set. --help and --version end the process with status 0.
int ParseServerOptions(int argc, char **argv, ServerOptions &out, std::string &err)
{
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        // Steps i past the value even when parsing fails; the caller returns at once in that case.
        // A missing value gives "bad value for --port" rather than "incomplete".
        auto number = [&](uint64_t lo, uint64_t hi) {
            ++i;
            if (!ParseU64(next, lo, hi, v)) {
                err = "bad value for " + arg;
                return false;
            }
            return true;
        };
        // The string options need a following argument. Without one they fall through to the final
        // branch and are reported as incomplete.
        if (arg == "--root" && next) {
            out.root = next;
            ++i;
        } else if (arg == "--listen" && next) {
            struct in_addr addr;
            // Only a valid dotted IPv4 address is stored, since Bind passes it to inet_pton as it
            // is.
            if (inet_pton(AF_INET, next, &addr) != 1) {
                err = "--listen needs a dotted IPv4 address";
                return -1;
            }
            out.listen = next;
            ++i;
        } else if (arg == "--port") {
            if (!number(0, 65535))
                return -1;
            out.port = static_cast<int>(v);
        } else if (arg == "--tls" && i + 2 < argc) {
            out.tls_cert = argv[i + 1];
            out.tls_key = argv[i + 2];
            i += 2;
        } else if (arg == "--alive") {
            if (!number(0, 86400))
                return -1;
            out.alive = static_cast<uint32_t>(v);
        } else if (arg == "--keepalive") {
            if (!number(1, 60))
                return -1;
            out.keepalive = static_cast<uint32_t>(v);
        } else if (arg == "--page") {
            if (!number(1, 10000))
                return -1;
            out.page = static_cast<uint32_t>(v);
        } else if (arg == "--max-conn") {
            if (!number(1, 100000))
                return -1;
            out.max_conn = static_cast<uint32_t>(v);
        } else if (arg == "--max-file-size") {
            // The full 64-bit range is allowed; 0 is accepted too.
            if (!number(0, UINT64_MAX))
                return -1;
            out.max_file_size = v;
        } else if (arg == "--disk-reserve") {
            if (!number(0, UINT64_MAX))
                return -1;
            out.disk_reserve = v;
        } else if (arg == "--token-ttl") {
            if (!number(1, 100000000))
                return -1;
            out.token_ttl = static_cast<int64_t>(v);
        } else if (arg == "--history-days") {
            if (!number(0, 36500))
                return -1;
            out.history_days = static_cast<uint32_t>(v);
        } else if (arg == "--prune-interval") {
            if (!number(1, 86400))
                return -1;
            out.prune_interval = static_cast<uint32_t>(v);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kServerUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("aerolith-server %s\n", AEROLITH_VERSION);
            std::exit(0);
        } else if (arg == "-v") {
            out.verbose = true;
        } else {
            err = "unknown or incomplete option " + arg;
            return -1;
        }
    }
    // Checked after the loop, so --root may appear anywhere among the options.
    if (out.root.empty()) {
        err = "--root DIR is required";
        return -1;
    }
    return 0;
}

} // namespace srv
