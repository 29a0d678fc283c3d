// SPDX-License-Identifier: MPL-2.0
// aerolithctl init: a first set-up that works. It writes, under the XDG base directories,
// the daemon's configuration, its log-level file and a system filter, and makes the state
// directory for the log, the databases and the sessions. A file that exists is kept unless
// --force is given; every step is printed.
#include "ctl-verbs.h"

#include "ctl-files.h"
#include "private-path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace
{

// What the system filter keeps out of every session: the temporary and lock files that
// editors and office programs leave beside the files they open.
const char kSystemFilter[] =
    "# Names that no session syncs: the temporary and lock files of editors and office\n"
    "# programs. Written by 'aerolithctl init'.\n"
    "[Version]\n"
    "major = 1\n"
    "minor = 0\n"
    "[File]\n"
    "# vim swap files (.name.swp, .swo, .swx) and kate's (.name.kate-swp)\n"
    "black_ext = \"swp\", \"swo\", \"swx\", \"kate-swp\"\n"
    "# vim's write test (4913)\n"
    "black_name = \"4913\"\n"
    "# LibreOffice locks (.~lock.NAME#), Microsoft Office owner files (~$NAME) and temporary\n"
    "# files (~WRL*.tmp), emacs locks (.#NAME), GLib/GNOME save files (.goutputstream-*)\n"
    "black_prefix = \".~lock.\", \"~$\", \"~WRL\", \".#\", \".goutputstream-\"\n";

const char kLogLevels[] =
    "# Log thresholds per component: 3 errors, 4 warnings (the default), 5 notes, 6 info,\n"
    "# 7 debug. For example:\n"
    "# client_debug = 6\n"
    "# worker_debug = 6\n";

bool portFree(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

// A user-interface port of this user's own: "aerolithctl start" listens there and the daemon
// takes the next free one above it, so two free ports in a row, apart from other users'.
int choosePort()
{
    int first = 23400 + 2 * static_cast<int>(getuid() % 1000);
    for (int port = first; port < first + 200 && port < 65000; port += 2) {
        if (portFree(port) && portFree(port + 1)) {
            return port;
        }
    }
    return first;
}

std::string quoted(const std::string &path)
{
    return "\"" + path + "\"";
}

std::string configText(const std::string &config_dir, const std::string &state_dir, int ui_port)
{
    return "# Configuration of aerolith-daemon, written by 'aerolithctl init'. Paths may start\n"
           "# with ~ or $HOME. aerolithctl remembers the connections and sessions and sends\n"
           "# them to the daemon whenever it starts it.\n"
           "is_foreground = false\n"
           "pid_file_path = " +
           quoted(state_dir + "/daemon.pid") + "\n" +
           "log_file_path = " + quoted(state_dir + "/daemon.log") + "\n" +
           "log_level_file_path = " + quoted(config_dir + "/log-level") + "\n" +
           "fstat_db_path = " + quoted(state_dir + "/file-status.sqlite") + "\n" +
           "filter_db_path = " + quoted(state_dir + "/filter.sqlite") + "\n" +
           "history_db_path = " + quoted(state_dir + "/history.sqlite") + "\n" +
           "system_filter_path = " + quoted(config_dir + "/system.filter") + "\n" +
           "# cert_path = \"/path/to/ca.pem\"   (without it: the system's trusted certificates)\n"
           "worker_count = 3\n"
           "ui_port = " +
           std::to_string(ui_port) + "\n";
}

// Writes one file unless it exists and --force is not given; says what it did. false when
// it could not be written.
bool writeOne(const std::string &path, const std::string &text, bool force)
{
    if (isFile(path) && !force) {
        std::printf("kept %s (it exists; --force writes it again)\n", homeShort(path).c_str());
        return true;
    }
    if (!writePrivateFile(path, text)) {
        std::fprintf(stderr, "aerolithctl: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("wrote %s\n", homeShort(path).c_str());
    return true;
}

bool makeDir(const std::string &dir)
{
    bool existed = isDirectory(dir);
    if (MakePrivateDirs(dir) != 0) {
        std::fprintf(stderr, "aerolithctl: cannot create %s\n", dir.c_str());
        return false;
    }
    if (!existed) {
        std::printf("made %s\n", homeShort(dir).c_str());
    }
    return true;
}

} // namespace

int commandInit(const Options &opt, Args &args)
{
    (void)opt;
    uint64_t port = 0;
    if (args.has("ui-port") && !args.number("ui-port", 1, 65534, port)) {
        return args.usage();
    }
    bool force = args.flag("force");
    std::string config_dir = aerolithConfigDir();
    std::string state_dir = aerolithStateDir();
    int ui_port = port != 0 ? static_cast<int>(port) : choosePort();
    bool ok = makeDir(config_dir) && makeDir(state_dir) && makeDir(state_dir + "/sessions") &&
              writeOne(defaultConfigPath(), configText(config_dir, state_dir, ui_port), force) &&
              writeOne(config_dir + "/log-level", kLogLevels, force) &&
              writeOne(config_dir + "/system.filter", kSystemFilter, force);
    if (!ok) {
        return EXIT_FAILED;
    }
    std::printf("next: 'aerolithctl start' (or 'systemctl --user enable --now aerolith.service'),"
                " then 'aerolithctl connect'\n");
    return EXIT_OK;
}
