// SPDX-License-Identifier: MPL-2.0
// aerolithctl log [-f] [-n N]: the last lines of the daemon's log (log_file_path of its
// configuration), and with -f what it writes from then on, across its rotations.
#include "ctl-verbs.h"

#include "client/core/settings.h"
#include "ctl-files.h"
#include "ctl-signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

namespace
{

// The configuration: --config, else the one the running daemon was started with, else the
// one "aerolithctl init" writes.
std::string configFor(const Options &opt, const Args &args)
{
    if (args.has("config")) {
        return absolutePath(args.text("config"));
    }
    DaemonState state;
    if (readState(opt.state_path, state) && !state.config.empty()) {
        return state.config;
    }
    return defaultConfigPath();
}

// The last `count` lines of the rotated file before it and of the file itself.
std::deque<std::string> lastLines(const std::string &path, size_t count)
{
    std::deque<std::string> lines;
    for (const std::string &file : {path + "_0", path}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
            if (lines.size() > count) {
                lines.pop_front();
            }
        }
    }
    return lines;
}

// Prints what the open file `fd` holds from its current offset on.
void printRest(int fd)
{
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
        std::fwrite(buffer, 1, static_cast<size_t>(got), stdout);
    }
    std::fflush(stdout);
}

// Prints what is added to the log until interrupted. The file is kept open, so that what
// the daemon wrote into it just before a rotation renamed it is printed too; then the new
// file at the path is followed from its start (or the file from its start when it was cut).
int follow(const std::string &path)
{
    catchStopSignals();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::lseek(fd, 0, SEEK_END);
    }
    while (stopSignal() == 0) {
        struct stat at_path {}, open_one {};
        bool present = ::stat(path.c_str(), &at_path) == 0;
        if (fd >= 0 && ::fstat(fd, &open_one) == 0 && present &&
            open_one.st_ino == at_path.st_ino && at_path.st_size < ::lseek(fd, 0, SEEK_CUR)) {
            ::lseek(fd, 0, SEEK_SET); // cut: start over
        }
        if (fd >= 0) {
            printRest(fd);
        }
        if (present && (fd < 0 || open_one.st_ino != at_path.st_ino)) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return EXIT_OK;
}

} // namespace

int commandLog(const Options &opt, Args &args)
{
    uint64_t count = 50;
    if (args.has("lines") && !args.number("lines", 0, 1000000, count)) {
        return args.usage();
    }
    std::string config = configFor(opt, args);
    Settings settings;
    ConfigReport report;
    if (settings.loadConfigSettings(ustring(config), report) != 0) {
        return fail("cannot read the configuration: " + report.error + " (give --config FILE)");
    }
    if (settings.isForeground()) {
        return fail("the daemon logs to the output of 'aerolithctl start' (is_foreground = true "
                    "in " +
                    config + ")");
    }
    std::string path = settings.getLogFilePath().c_str_utf8();
    if (!isFile(path)) {
        return fail("no log at " + path + " yet (log_file_path in " + config + ")");
    }
    for (const std::string &line : lastLines(path, static_cast<size_t>(count))) {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    return args.flag("follow") ? follow(path) : EXIT_OK;
}
