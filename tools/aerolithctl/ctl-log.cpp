// aerolithctl log [-f] [-n N]: the last lines of the daemon's log (log_file_path of its
// configuration), and with -f what it writes from then on, across its rotations.
#include "ctl-verbs.h"

#include "client/core/settings.h"
#include "ctl-files.h"
#include "ctl-signals.h"

#include <sys/stat.h>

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

// Prints what is added to the log until interrupted; starts over with a new file when the
// log was rotated (its inode changed) or cut.
int follow(const std::string &path)
{
    catchStopSignals();
    struct stat st;
    ino_t inode = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    off_t offset = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    while (stopSignal() == 0) {
        if (::stat(path.c_str(), &st) == 0) {
            if (st.st_ino != inode || st.st_size < offset) {
                inode = st.st_ino;
                offset = 0;
            }
            if (st.st_size > offset) {
                std::ifstream in(path, std::ios::binary);
                in.seekg(offset);
                std::string chunk(static_cast<size_t>(st.st_size - offset), '\0');
                in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
                chunk.resize(static_cast<size_t>(in.gcount()));
                std::fwrite(chunk.data(), 1, chunk.size(), stdout);
                std::fflush(stdout);
                offset += static_cast<off_t>(chunk.size());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
    if (settings.loadConfigSettings(ustring(config)) != 0) {
        return fail("cannot read the configuration " + config + " (give --config FILE)");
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
