// "status": the daemon's state in words (the raw answer with --json), once or redrawn every
// second with --watch; "wait-idle": returns once every running session has nothing pending
// and its puller has found nothing new since the last change.
#include "ctl-signals.h"
#include "ctl-status-text.h"
#include "ctl-verbs.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace
{

// Waits `ms` unless interrupted first.
void restFor(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopSignal() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int askStatus(const Options &opt, PObject &reply)
{
    PObject request;
    request["action"] = "get_status";
    return exchangeMessage(opt, request, reply);
}

int watchStatus(const Options &opt)
{
    catchStopSignals();
    bool terminal = ::isatty(STDOUT_FILENO) == 1;
    while (!stopSignal()) {
        PObject reply;
        int status = askStatus(opt, reply);
        if (status != EXIT_OK) {
            return status;
        }
        std::string text = opt.json_output ? objectToJson(reply).dump() + "\n" : statusText(reply);
        // On a terminal the screen is redrawn; elsewhere each snapshot follows the last.
        std::printf("%s%s%s", terminal ? "\033[H\033[2J" : "", text.c_str(), terminal ? "" : "\n");
        std::fflush(stdout);
        restFor(1000);
    }
    return EXIT_OK;
}

// True when the session needs no more work: paused, or nothing pending and a pull that
// began after the last busy sighting found nothing new.
struct SessionWatch {
    uint64_t busy_mark = 0;
    bool seen = false;
};

bool allIdle(const PObject &status, std::map<uint64_t, SessionWatch> &watch)
{
    const PObject &list = status["session_list"];
    if (!list.isArray()) {
        return true;
    }
    bool idle = true;
    for (const PObject &s : list.asArray()) {
        uint64_t id = s["session_id"].asUInt64();
        SessionWatch &w = watch[id];
        if (s["status"].asString() == "pause") {
            continue;
        }
        if (!w.seen || s["unfinished_files"].asUInt64() > 0) {
            // A pull in progress now may have begun before the last change: only one begun
            // later can tell that nothing is left.
            w.busy_mark = s["pulls_begun"].asUInt64();
            w.seen = true;
            idle = false;
        } else if (s["last_idle_pull"].asUInt64() <= w.busy_mark) {
            idle = false;
        }
    }
    return idle;
}

// What keeps the sessions from being idle, for the timeout's message.
std::string busyText(const PObject &status)
{
    std::string text;
    const PObject &list = status["session_list"];
    if (!list.isArray()) {
        return text;
    }
    for (const PObject &s : list.asArray()) {
        if (s["status"].asString() == "pause") {
            continue;
        }
        std::string one = "session " + std::to_string(s["session_id"].asUInt64()) + " " +
                          sessionStateText(s) + ", " +
                          std::to_string(s["unfinished_files"].asUInt64()) + " pending";
        if (s.hasMember("last_error")) {
            one += " (" + lastErrorText(s["last_error"]) + ")";
        }
        text += (text.empty() ? "" : "; ") + one;
    }
    return text;
}

// The progress line on standard error, rewritten in place; only on a terminal.
class ProgressLine
{
public:
    ProgressLine() : m_terminal(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { clear(); }
    void show(const std::string &line)
    {
        if (!m_terminal || line == m_shown) {
            return;
        }
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        m_shown = line;
    }
    void clear()
    {
        if (m_terminal && !m_shown.empty()) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            m_shown.clear();
        }
    }

private:
    bool m_terminal;
    std::string m_shown;
};

} // namespace

int commandStatus(const Options &opt, Args &args)
{
    if (args.flag("watch")) {
        return watchStatus(opt);
    }
    PObject reply;
    int status = askStatus(opt, reply);
    if (status != EXIT_OK) {
        return status;
    }
    if (opt.json_output) {
        printLine(reply);
    } else {
        std::printf("%s", statusText(reply).c_str());
    }
    return EXIT_OK;
}

int commandWaitIdle(const Options &opt, Args &args)
{
    uint64_t timeout = 300;
    if (args.has("timeout") && !args.number("timeout", 1, 86400 * 365, timeout)) {
        return args.usage();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::map<uint64_t, SessionWatch> watch;
    ProgressLine progress;
    PObject reply;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = askStatus(opt, reply);
        if (status != EXIT_OK) {
            return status;
        }
        if (allIdle(reply, watch)) {
            progress.clear();
            if (!opt.json_output) {
                std::printf("idle: nothing left to sync\n");
            }
            return EXIT_OK;
        }
        progress.show(progressLine(reply));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    progress.clear();
    return fail("not idle after " + durationText(timeout) + ": " + busyText(reply), EXIT_TIMEOUT);
}
