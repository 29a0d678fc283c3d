// SPDX-License-Identifier: MPL-2.0
// Settings: the process-wide configuration, read once from the configuration file at
// start and read-only afterwards. Every getter copies its field under one mutex.
#pragma once

#include "client/core/removal-hold-limits.h"
#include "rate-schedule.h"
#include "ustring/ustring.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What reading the configuration file found wrong, in lines for a person:
// "FILE:LINE: 'line': reason". `error` is empty when the file was taken; `warnings` name
// lines that were read but mean nothing to the daemon (an unknown key).
struct ConfigReport {
    std::string error;
    std::vector<std::string> warnings;
};

class Settings
{
public:
    static Settings &getInstance();

    // A fresh object with every default; the daemon uses the one of getInstance().
    Settings();

    // Applies the file's values over the defaults; 0, or -1 when the file cannot be read,
    // a line is malformed or a value is not of its key's kind (then every field keeps its
    // value and `report.error` says which line and why).
    int loadConfigSettings(const ustring &path, ConfigReport &report);
    int loadConfigSettings(const ustring &path);

    ustring getHistoryDbPath();
    ustring getFStatDbPath();
    ustring getFilterDbPath();
    ustring getSystemFilterPath();
    ustring getPidFilePath();
    ustring getLogFilePath();
    ustring getLogLevelFilePath();
    ustring getCertPath();
    ustring getWorkDirName();
    uint32_t getWorkerCount();
    ustring getSocketPath();
    ustring getUISocketPath();
    int32_t getUIPort();
    bool isForeground();
    // Seconds the server event puller rests once every session is up to date.
    uint32_t getPullInterval();
    // Longest time one exchange of an event puller may take in all, keep-alives included.
    uint32_t getPullAnswerTimeout();
    // Longest time one exchange of a worker may take in all, keep-alives included, and the
    // wait for an upload's answer after its data was sent.
    uint32_t getWorkerAnswerTimeout();
    // Longest time a control action waits for the workers to leave the work it interrupts.
    uint32_t getWorkerInterruptTimeout();
    // When a burst of local removals waits for the user's word (removal_hold_percent,
    // removal_hold_min_files, removal_hold_all_percent, removal_hold_all_min_files).
    RemovalHoldLimits getRemovalHoldLimits();
    // Daemon-wide bandwidth limits in bytes per second (0: none), and the schedule that
    // replaces them at the times it names.
    uint64_t getLimitUp();
    uint64_t getLimitDown();
    RateSchedule getLimitSchedule();
    // `on_metered = sync`: transfers go on over a metered network (default: they pause).
    bool isSyncOnMetered();
    // Percent of battery under which transfers pause while on battery (0, the default: never).
    uint32_t getPauseOnBatteryBelow();
    // `low_priority`: hashing and scanning at low I/O priority, the scanner niced (default on).
    bool isLowPriority();
    // How long an item stays in a session's recycle bin, counted by the time it has spent
    // there (recycle_keep_hours), and the share of the file system's size the bin may take
    // before its oldest items go early (recycle_max_percent).
    uint32_t getRecycleKeepHours();
    uint32_t getRecycleMaxPercent();

    // Bounds of worker_count: a daemon without workers would never sync, and each worker
    // holds a server channel, so very large counts are cut down.
    static const uint32_t kMinWorkers = 1;
    static const uint32_t kMaxWorkers = 64;
    static const uint32_t kMinPullInterval = 1;
    static const uint32_t kMaxPullInterval = 3600;

private:
    // A copy of one field, taken under the lock.
    template <typename T> T get(const T &field)
    {
        std::lock_guard<std::mutex> guard(lock);
        return field;
    }

    ustring pid_file_path;
    ustring log_file_path;
    ustring log_level_file_path;
    ustring cert_path;
    ustring work_dir_name;
    ustring fstat_db_path;
    ustring filter_db_path;
    ustring history_db_path;
    ustring system_filter_path;
    uint32_t worker_count;
    ustring socket_path;
    ustring ui_socket_path;
    int32_t ui_port;
    bool is_foreground;
    uint32_t pull_interval;
    uint32_t pull_answer_timeout;
    uint32_t worker_answer_timeout;
    uint32_t worker_interrupt_timeout;
    RemovalHoldLimits removal_hold;
    uint64_t limit_up = 0;
    uint64_t limit_down = 0;
    RateSchedule limit_schedule;
    bool sync_on_metered;
    uint32_t pause_on_battery_below;
    bool low_priority;
    uint32_t recycle_keep_hours;
    uint32_t recycle_max_percent;
    std::mutex lock;
};
