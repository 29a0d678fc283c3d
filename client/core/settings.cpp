// SPDX-License-Identifier: MPL-2.0
#include "client/core/settings.h"

#include "config.h"
#include "private-path.h"
#include "rate-limit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

Settings &Settings::getInstance()
{
    static Settings instance;
    return instance;
}

// Defaults stay until a load sets a key with a non-empty value. Both answer timeouts are 1800
// seconds, and recycle_keep_hours of 168 is one week.
Settings::Settings()
    : pid_file_path("/var/run/aerolith-daemon.pid"), log_file_path("/var/log/aerolith-daemon.log"),
      log_level_file_path("/var/log/aerolith-daemon.debug"), cert_path(),
      work_dir_name(".ZentoraWorkingDirectory"), fstat_db_path("/tmp/file-status.sqlite"),
      filter_db_path("/tmp/filter.sqlite"), history_db_path("/tmp/history.sqlite"),
      system_filter_path("/tmp/filter"), worker_count(3), socket_path(), ui_socket_path(),
      ui_port(1024), is_foreground(false), pull_interval(5),
      pull_answer_timeout(30 * 60), worker_answer_timeout(30 * 60), worker_interrupt_timeout(60),
      sync_on_metered(false), pause_on_battery_below(0), low_priority(true),
      recycle_keep_hours(168), recycle_max_percent(5)
{
}

namespace
{

// What a key's value has to be. Everything else in the file is refused with the reason.
enum class Kind { TEXT, WORKERS, PORT, SECONDS, HOURS, NUMBER, BOOL, RATE, SCHEDULE, PERCENT, ON_METERED };

struct KeyKind {
    const char *key;
    Kind kind;
};

// Only keys listed here are accepted; any other key is warned about and ignored. A new setting
// needs an entry here and its own apply step in loadConfigSettings.
const KeyKind kKeys[] = {
    {"history_db_path", Kind::TEXT},
    {"fstat_db_path", Kind::TEXT},
    {"filter_db_path", Kind::TEXT},
    {"system_filter_path", Kind::TEXT},
    {"pid_file_path", Kind::TEXT},
    {"log_file_path", Kind::TEXT},
    {"log_level_file_path", Kind::TEXT},
    {"cert_path", Kind::TEXT},
    {"work_dir_name", Kind::TEXT},
    {"socket_path", Kind::TEXT},
    {"ui_socket_path", Kind::TEXT},
    {"worker_count", Kind::WORKERS},
    {"ui_port", Kind::PORT},
    {"pull_interval", Kind::SECONDS},
    {"pull_answer_timeout", Kind::SECONDS},
    {"worker_answer_timeout", Kind::SECONDS},
    {"worker_interrupt_timeout", Kind::SECONDS},
    {"is_foreground", Kind::BOOL},
    {"limit_up", Kind::RATE},
    {"limit_down", Kind::RATE},
    {"limit_schedule", Kind::SCHEDULE},
    {"removal_hold_percent", Kind::PERCENT},
    {"removal_hold_min_files", Kind::NUMBER},
    {"removal_hold_all_percent", Kind::PERCENT},
    {"removal_hold_all_min_files", Kind::NUMBER},
    {"on_metered", Kind::ON_METERED},
    {"pause_on_battery_below", Kind::PERCENT},
    {"low_priority", Kind::BOOL},
    {"recycle_keep_hours", Kind::HOURS},
    {"recycle_max_percent", Kind::PERCENT},
};

const KeyKind *kindOf(const ustring &key)
{
    // Linear search returning the first match; nullptr marks an unknown key.
    for (const KeyKind &k : kKeys) {
        if (key == ustring(k.key)) {
            return &k;
        }
    }
    return nullptr;
}

// What a value of this kind has to be, said as the reason another one is refused; empty for
// the kinds that take any text.
const char *expectation(Kind kind)
{
    // SCHEDULE and TEXT give an empty text, which malformedReason takes as "no key-specific
    // reason" and falls back on Config::describe. The RATE text reaches users only through
    // malformedReason, since misfit uses ParseRate's own reason.
    switch (kind) {
    case Kind::WORKERS:
        return "a number of workers is expected";
    case Kind::PORT:
        return "a port number is expected";
    case Kind::SECONDS:
        return "a number of seconds is expected";
    case Kind::NUMBER:
        return "a whole number is expected";
    case Kind::HOURS:
        return "a number of hours is expected";
    case Kind::BOOL:
        return "'true' or 'false' is expected";
    case Kind::RATE:
        return "a rate is expected: a whole number with B, KiB, MiB or GiB";
    case Kind::PERCENT:
        return "a percentage from 0 to 100 is expected";
    case Kind::ON_METERED:
        return "'pause' or 'sync' is expected";
    case Kind::SCHEDULE:
    case Kind::TEXT:
        break;
    }
    return "";
}

bool fits(Kind kind, const ustring &value)
{
    switch (kind) {
    // These kinds only have to be integers here; a negative or too large value passes. Bounds are
    // applied while loading: worker_count and pull_interval are clamped, and readSeconds raises
    // anything below 1 to 1.
    case Kind::WORKERS:
    case Kind::PORT:
    case Kind::SECONDS:
    case Kind::HOURS:
        return Config::isInteger(value);
    case Kind::NUMBER:
        return Config::isInteger(value) && std::atoll(value.c_str_utf8()) >= 0;
    case Kind::BOOL:
        return value == ustring("true") || value == ustring("false");
    case Kind::PERCENT: {
        if (!Config::isInteger(value)) {
            return false;
        }
        // Example: "150" and "-1" are refused here, while "0" and "100" pass.
        long long percent = std::atoll(value.c_str_utf8());
        return percent >= 0 && percent <= 100;
    }
    case Kind::ON_METERED:
        return value == ustring("pause") || value == ustring("sync");
    // RATE and SCHEDULE return true because misfit checks them with their own parsers before
    // reaching fits; TEXT takes any value.
    case Kind::RATE:
    case Kind::SCHEDULE:
    case Kind::TEXT:
        break;
    }
    return true;
}

// Why the value does not fit its kind, empty when it does. The rates and the schedule say
// what exactly is wrong (the unit, the entry).
std::string misfit(Kind kind, const ustring &value)
{
    // rate and schedule are only parse targets; just the verdict and the reason are kept.
    std::string why;
    uint64_t rate = 0;
    RateSchedule schedule;
    switch (kind) {
    case Kind::RATE:
        return ParseRate(value.c_str_utf8(), rate, why) ? std::string() : why;
    case Kind::SCHEDULE:
        return RateSchedule::Parse(value.c_str_utf8(), schedule, why) ? std::string() : why;
    default:
        break;
    }
    return fits(kind, value) ? std::string() : std::string(expectation(kind));
}

// A line that does not follow the grammar. On a key that takes a number or a word, text
// after the value most likely is a unit ("2 s"), which the key's own reason answers best.
std::string malformedReason(const Config::Problem &problem)
{
    // Example: "pull_interval = 2 s" with TRAILING_TEXT on a SECONDS key reports "a number of
    // seconds is expected". On a TEXT, SCHEDULE or unknown key, the generic fault description is
    // used.
    const KeyKind *k = kindOf(problem.key);
    if (problem.fault == Config::Fault::TRAILING_TEXT && k != nullptr &&
        *expectation(k->kind) != '\0') {
        return expectation(k->kind);
    }
    return Config::describe(problem.fault);
}

std::string lineMessage(const ustring &path, int line, const std::string &text,
                        const std::string &reason)
{
    // Produces "path:line: 'text': reason", the form of every error and warning in the report.
    return std::string(path.c_str_utf8()) + ":" + std::to_string(line) + ": '" + text +
           "': " + reason;
}

bool hasValue(Config &cfg, const char *key)
{
    // An empty value counts as absent, so "key =" keeps the default. readChecked likewise skips
    // the check for empty values.
    return cfg.has(key) && !cfg[key].empty();
}

void applyText(Config &cfg, const char *key, ustring &field)
{
    if (hasValue(cfg, key)) {
        field = cfg[key];
    }
}

// Paths may start from the home directory ("~/...", "$HOME/..."), so that one configuration
// file serves whoever uses it.
void applyPath(Config &cfg, const char *key, ustring &field)
{
    if (hasValue(cfg, key)) {
        field = ustring(ExpandHomePath(cfg[key].c_str_utf8()));
    }
}

// A percentage, 0 to 100; a value beyond is taken as 100.
void readPercent(Config &cfg, const char *key, uint32_t &field)
{
    if (hasValue(cfg, key)) {
        int percent = cfg.get_int(key);
        // Clamps to 0..100. readChecked refuses values outside that range before this runs.
        field = static_cast<uint32_t>(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
    }
}

void readCount(Config &cfg, const char *key, uint64_t &field)
{
    if (hasValue(cfg, key)) {
        int count = cfg.get_int(key);
        // Negative counts become 0, although NUMBER values are already checked to be non-negative.
        field = static_cast<uint64_t>(count < 0 ? 0 : count);
    }
}

// A time limit in seconds; at least one second.
void readSeconds(Config &cfg, const char *key, uint32_t &field)
{
    if (hasValue(cfg, key)) {
        int seconds = cfg.get_int(key);
        field = static_cast<uint32_t>(seconds < 1 ? 1 : seconds);
    }
}

// A rate already checked by readChecked.
void readRate(Config &cfg, const char *key, uint64_t &field)
{
    std::string unused;
    // ParseRate writes straight into field; the reason string is thrown away.
    if (hasValue(cfg, key)) {
        ParseRate(cfg[key].c_str_utf8(), field, unused);
    }
}

// Reads the file and checks every value against its key; the file is refused whole at its
// first wrong line, so that a typo never leaves a setting silently at its default.
int readChecked(const ustring &path, Config &cfg, ConfigReport &report)
{
    Config::Problem problem;
    if (cfg.read(path, &problem) != 0) {
        report.error = problem.line == 0 ? std::string(path.c_str_utf8()) +
                                               ": cannot be read: " + std::strerror(problem.error)
                                         : lineMessage(path, problem.line, problem.text,
                                                       malformedReason(problem));
        return -1;
    }
    // By line, as a person reads the file.
    std::vector<std::pair<int, std::string>> wrong;
    std::vector<std::pair<int, std::string>> unknown;
    // Entries are gathered with their line numbers, so the report follows the file's order rather
    // than the order entries are visited.
    for (const auto &entry : cfg.entries()) {
        Config::Origin origin = cfg.originOf(entry.first);
        const KeyKind *k = kindOf(entry.first);
        if (k == nullptr) {
            unknown.emplace_back(
                origin.line, lineMessage(path, origin.line, origin.text, "unknown key, ignored"));
        } else if (!entry.second.empty() && !misfit(k->kind, entry.second).empty()) {
            wrong.emplace_back(origin.line, lineMessage(path, origin.line, origin.text,
                                                        misfit(k->kind, entry.second)));
        }
    }
    if (!wrong.empty()) {
        // Pairs compare by line first, so only the earliest wrong line is reported.
        report.error = std::min_element(wrong.begin(), wrong.end())->second;
        return -1;
    }
    // Unknown keys become warnings in line order and never refuse the file.
    std::sort(unknown.begin(), unknown.end());
    for (auto &warning : unknown) {
        report.warnings.push_back(warning.second);
    }
    return 0;
}

} // namespace

int Settings::loadConfigSettings(const ustring &path)
{
    ConfigReport report;
    // For callers that do not need the errors or warnings; the report is thrown away.
    return loadConfigSettings(path, report);
}

int Settings::loadConfigSettings(const ustring &path, ConfigReport &report)
{
    // The lock is held through both parsing and applying, so one load never interleaves with
    // another.
    std::lock_guard<std::mutex> guard(lock);
    // Reset first, so a report reused from an earlier load carries no old warnings.
    report = ConfigReport();
    Config cfg;
    // Fields are written only after the whole file has passed, so a refused file leaves every
    // setting as it was.
    if (readChecked(path, cfg, report) != 0) {
        return -1;
    }
    applyPath(cfg, "history_db_path", history_db_path);
    applyPath(cfg, "fstat_db_path", fstat_db_path);
    applyPath(cfg, "filter_db_path", filter_db_path);
    applyPath(cfg, "system_filter_path", system_filter_path);
    applyPath(cfg, "pid_file_path", pid_file_path);
    applyPath(cfg, "log_file_path", log_file_path);
    applyPath(cfg, "log_level_file_path", log_level_file_path);
    applyPath(cfg, "cert_path", cert_path);
    applyPath(cfg, "socket_path", socket_path);
    applyPath(cfg, "ui_socket_path", ui_socket_path);
    // A plain name, so the home directory is not expanded.
    applyText(cfg, "work_dir_name", work_dir_name);
    if (hasValue(cfg, "worker_count")) {
        int count = cfg.get_int("worker_count");
        // Kept between kMinWorkers and kMaxWorkers; the kind check let any integer through.
        if (count < static_cast<int>(kMinWorkers)) {
            count = kMinWorkers;
        } else if (count > static_cast<int>(kMaxWorkers)) {
            count = kMaxWorkers;
        }
        worker_count = static_cast<uint32_t>(count);
    }
    if (hasValue(cfg, "ui_port")) {
        // Taken as given; PORT only checks that the value is an integer.
        ui_port = cfg.get_int("ui_port");
    }
    if (hasValue(cfg, "pull_interval")) {
        int seconds = cfg.get_int("pull_interval");
        // Kept between kMinPullInterval and kMaxPullInterval.
        if (seconds < static_cast<int>(kMinPullInterval)) {
            seconds = kMinPullInterval;
        } else if (seconds > static_cast<int>(kMaxPullInterval)) {
            seconds = kMaxPullInterval;
        }
        pull_interval = static_cast<uint32_t>(seconds);
    }
    readSeconds(cfg, "pull_answer_timeout", pull_answer_timeout);
    readSeconds(cfg, "worker_answer_timeout", worker_answer_timeout);
    readSeconds(cfg, "worker_interrupt_timeout", worker_interrupt_timeout);
    readPercent(cfg, "removal_hold_percent", removal_hold.percent);
    readCount(cfg, "removal_hold_min_files", removal_hold.min_files);
    readPercent(cfg, "removal_hold_all_percent", removal_hold.all_percent);
    readCount(cfg, "removal_hold_all_min_files", removal_hold.all_min_files);
    readSeconds(cfg, "recycle_keep_hours", recycle_keep_hours); // at least one hour
    readPercent(cfg, "recycle_max_percent", recycle_max_percent);
    if (hasValue(cfg, "is_foreground")) {
        // The value was checked to be "true" or "false", so anything but "true" here means false.
        is_foreground = cfg["is_foreground"] == ustring("true");
    }
    readRate(cfg, "limit_up", limit_up);
    readRate(cfg, "limit_down", limit_down);
    if (hasValue(cfg, "limit_schedule")) {
        std::string unused;
        // Parse writes the schedule straight into limit_schedule; readChecked has already
        // confirmed it parses.
        RateSchedule::Parse(cfg["limit_schedule"].c_str_utf8(), limit_schedule, unused);
    }
    if (hasValue(cfg, "on_metered")) {
        // Only "pause" or "sync" can reach here; "pause" sets false.
        sync_on_metered = cfg["on_metered"] == ustring("sync");
    }
    readPercent(cfg, "pause_on_battery_below", pause_on_battery_below);
    if (hasValue(cfg, "low_priority")) {
        low_priority = cfg["low_priority"] == ustring("true");
    }
    return 0;
}

ustring Settings::getHistoryDbPath()
{
    return get(history_db_path);
}
ustring Settings::getFStatDbPath()
{
    return get(fstat_db_path);
}
ustring Settings::getFilterDbPath()
{
    return get(filter_db_path);
}
ustring Settings::getSystemFilterPath()
{
    return get(system_filter_path);
}
ustring Settings::getPidFilePath()
{
    return get(pid_file_path);
}
ustring Settings::getLogFilePath()
{
    return get(log_file_path);
}
ustring Settings::getLogLevelFilePath()
{
    return get(log_level_file_path);
}
ustring Settings::getCertPath()
{
    return get(cert_path);
}
ustring Settings::getWorkDirName()
{
    return get(work_dir_name);
}
ustring Settings::getSocketPath()
{
    return get(socket_path);
}
ustring Settings::getUISocketPath()
{
    return get(ui_socket_path);
}

// Within the worker bounds whenever the file set it; otherwise the default of 3.
uint32_t Settings::getWorkerCount()
{
    return get(worker_count);
}

int32_t Settings::getUIPort()
{
    return get(ui_port);
}

bool Settings::isForeground()
{
    return get(is_foreground);
}

// Within the pull-interval bounds when configured; the default is 5 seconds.
uint32_t Settings::getPullInterval()
{
    return get(pull_interval);
}

uint32_t Settings::getPullAnswerTimeout()
{
    return get(pull_answer_timeout);
}

uint32_t Settings::getWorkerAnswerTimeout()
{
    return get(worker_answer_timeout);
}

uint32_t Settings::getWorkerInterruptTimeout()
{
    return get(worker_interrupt_timeout);
}
// Returns all four removal-hold limits in one value: two percentages clamped to 0..100 and two
// counts that are never negative.
RemovalHoldLimits Settings::getRemovalHoldLimits()
{
    return get(removal_hold);
}

uint64_t Settings::getLimitUp()
{
    return get(limit_up);
}

uint64_t Settings::getLimitDown()
{
    return get(limit_down);
}

RateSchedule Settings::getLimitSchedule()
{
    return get(limit_schedule);
}

bool Settings::isSyncOnMetered()
{
    return get(sync_on_metered);
}

uint32_t Settings::getPauseOnBatteryBelow()
{
    return get(pause_on_battery_below);
}

bool Settings::isLowPriority()
{
    return get(low_priority);
}

// Filled through readSeconds, so a configured value is at least 1 hour.
uint32_t Settings::getRecycleKeepHours()
{
    return get(recycle_keep_hours);
}
uint32_t Settings::getRecycleMaxPercent()
{
    return get(recycle_max_percent);
}
