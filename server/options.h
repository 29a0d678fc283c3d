// SPDX-License-Identifier: MPL-2.0
// Settings of a running server, from its command line.
#pragma once

#include <cstdint>
#include <string>

namespace srv
{

struct ServerOptions {
    std::string root;
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string tls_cert;
    std::string tls_key;
    uint32_t alive = 60;
    uint32_t keepalive = 10;
    uint32_t page = 1000;
    uint32_t max_conn = 64;
    uint64_t max_file_size = 17179869184ull;
    uint64_t disk_reserve = 67108864ull;
    int64_t token_ttl = 3600;
    // Longest a "pull_event" that asks for it is held waiting for a change of its view.
    uint32_t max_pull_hold_ms = 60000;
    // Days every version and removal stays restorable; 0 keeps no history and offers none.
    uint32_t history_days = 30;
    // Seconds between two pruning passes over the contents.
    uint32_t prune_interval = 3600;
    bool verbose = false;

    bool tls() const { return !tls_cert.empty(); }
};

// Parses the server's options (everything after the program name). 0, or -1 with a
// message in err.
int ParseServerOptions(int argc, char **argv, ServerOptions &out, std::string &err);

} // namespace srv
