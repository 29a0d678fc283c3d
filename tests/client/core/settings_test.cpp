// SPDX-License-Identifier: MPL-2.0
#include "client/core/settings.h"

#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// A Settings that never loads a file must show these values. The later tests compare against the
// same defaults, such as 3 workers and port 1024, to check that a refused file leaves them
// untouched.
TEST(SettingsTest, Defaults)
{
    Settings s;
    EXPECT_STREQ("/var/run/aerolith-daemon.pid", s.getPidFilePath().c_str_utf8());
    EXPECT_STREQ("/var/log/aerolith-daemon.log", s.getLogFilePath().c_str_utf8());
    EXPECT_STREQ("/var/log/aerolith-daemon.debug", s.getLogLevelFilePath().c_str_utf8());
    EXPECT_STREQ("/tmp/file-status.sqlite", s.getFStatDbPath().c_str_utf8());
    EXPECT_STREQ("/tmp/filter.sqlite", s.getFilterDbPath().c_str_utf8());
    EXPECT_STREQ("/tmp/history.sqlite", s.getHistoryDbPath().c_str_utf8());
    EXPECT_STREQ("/tmp/filter", s.getSystemFilterPath().c_str_utf8());
    EXPECT_STREQ(".ZentoraWorkingDirectory", s.getWorkDirName().c_str_utf8());
    EXPECT_TRUE(s.getCertPath().empty());
    EXPECT_TRUE(s.getSocketPath().empty());
    EXPECT_TRUE(s.getUISocketPath().empty());
    EXPECT_EQ(3u, s.getWorkerCount());
    EXPECT_EQ(1024, s.getUIPort());
    EXPECT_FALSE(s.isForeground());
}

// One config text, the code loadConfigSettings must return for it, and what the getters must show
// afterwards. Every row that expects -1 also expects all defaults, so a refused file applies none
// of its lines, not even valid ones before the bad line.
struct FileCase {
    const char *content;
    int result;
    uint32_t workers;
    int32_t port;
    bool foreground;
    const char *cert;
};

TEST(SettingsTest, FilesOverDefaults)
{
    // Worked rows: "worker_count = 5\nui_port = word" returns -1 and leaves 3 workers, not 5.
    // "TRUE" is refused where "true" is taken, so the match is case-sensitive. The empty quoted ""
    // keeps port 1024. With "ui_port = 1\nui_port = 2" the last line wins, giving 2. Worker counts
    // out of range are clamped to kMinWorkers or kMaxWorkers instead of refused. An unknown key
    // still returns 0.
    const FileCase cases[] = {
        {"worker_count = 5 # five\n", 0, 5, 1024, false, ""},
        {"worker_count = 5\nui_port = word\n", -1, 3, 1024, false, ""},
        {"is_foreground = TRUE\n", -1, 3, 1024, false, ""},
        {"is_foreground = true\n", 0, 3, 1024, true, ""},
        {"is_foreground = false\n", 0, 3, 1024, false, ""},
        {"is_foreground = yes\n", -1, 3, 1024, false, ""},
        {"ui_port = \"\"\n", 0, 3, 1024, false, ""},
        {"cert_path = \"/my certs/ca.pem\"\n", 0, 3, 1024, false, "/my certs/ca.pem"},
        {"worker_count = 5\ncert_path = /my certs/ca.pem\n", -1, 3, 1024, false, ""},
        {"cert_path = \"\"\n", 0, 3, 1024, false, ""},
        {"cert_path =\n", -1, 3, 1024, false, ""},
        {"ui_port = 1\nui_port = 2\n", 0, 3, 2, false, ""},
        {"unknown_key = 9\n", 0, 3, 1024, false, ""},
        {"worker_count = -4\n", 0, Settings::kMinWorkers, 1024, false, ""},
        {"worker_count = 0\n", 0, Settings::kMinWorkers, 1024, false, ""},
        {"worker_count = 100000\n", 0, Settings::kMaxWorkers, 1024, false, ""},
    };
    // Every case rewrites the same "conf" file. A fresh Settings per case keeps values from one
    // case out of the next.
    TempDir dir;
    for (const auto &c : cases) {
        Settings s;
        // Streaming the content into each check names the failing case in the test output.
        EXPECT_EQ(c.result, s.loadConfigSettings(dir.write("conf", c.content).c_str()))
            << c.content;
        EXPECT_EQ(c.workers, s.getWorkerCount()) << c.content;
        EXPECT_EQ(c.port, s.getUIPort()) << c.content;
        EXPECT_EQ(c.foreground, s.isForeground()) << c.content;
        EXPECT_STREQ(c.cert, s.getCertPath().c_str_utf8()) << c.content;
    }
    // A file that does not exist is refused and the defaults stay, just as with a malformed file.
    Settings missing;
    EXPECT_EQ(-1, missing.loadConfigSettings(dir.file("absent").c_str()));
    EXPECT_EQ(3u, missing.getWorkerCount());
}

// The expected texts leave out the file's path; the loop adds path and ":" before comparing.
struct ReportCase {
    const char *content;
    const char *error;   // after "FILE:"; empty when the file is taken
    const char *warning; // the one warning after "FILE:", or empty
};

// A refused file is named by its line and the reason, in the words a person needs to fix
// it; an unknown key (a typo) is a warning and everything else still applies.
TEST(SettingsTest, ReportNamesTheLineAndTheReason)
{
    // Line numbers count from 1 and include comment lines, so "# x\npull_interval = 2 s" is
    // reported at 2. With two bad lines ("worker_count = x" then "is_foreground = 1"), only the
    // first is named, so reading stops at the first error.
    const ReportCase cases[] = {
        {"# x\npull_interval = 2 s\n", "2: 'pull_interval = 2 s': a number of seconds is expected",
         ""},
        {"pull_interval = soon\n", "1: 'pull_interval = soon': a number of seconds is expected",
         ""},
        {"worker_count = 3 workers\n",
         "1: 'worker_count = 3 workers': a number of workers is expected", ""},
        {"ui_port = 70a0\n", "1: 'ui_port = 70a0': a port number is expected", ""},
        {"is_foreground = yes\n", "1: 'is_foreground = yes': 'true' or 'false' is expected", ""},
        {"cert_path = /my certs/ca.pem\n",
         "1: 'cert_path = /my certs/ca.pem': only a comment may follow the value (a value with "
         "spaces needs quotes)",
         ""},
        {"[main]\n", "1: '[main]': 'key = value' is expected", ""},
        {"cert_path =\n",
         "1: 'cert_path =': a value is expected after '=' (an empty one is "
         "written \"\")",
         ""},
        {"log_file_path = '/x\n", "1: 'log_file_path = '/x': the quoted value has no closing quote",
         ""},
        {"worker_count = x\nis_foreground = 1\n",
         "1: 'worker_count = x': a number of workers is expected", ""},
        {"worker_count = 4\npul_interval = 2\n", "", "2: 'pul_interval = 2': unknown key, ignored"},
        {"limit_up = 1 MiB\n",
         "1: 'limit_up = 1 MiB': a rate is expected: a whole number with B, KiB, MiB or GiB", ""},
        {"limit_down = 2MB\n",
         "1: 'limit_down = 2MB': unknown unit 'MB': B, KiB, MiB or GiB is expected", ""},
        {"# x\nlimit_schedule = \"mon-fri 09:00-18:00 up=1MiB; sun 10:00-09:00 up=0\"\n",
         "2: 'limit_schedule = \"mon-fri 09:00-18:00 up=1MiB; sun 10:00-09:00 up=0\"': entry "
         "'sun 10:00-09:00 up=0': the span ends before it starts (write a span past midnight as "
         "two entries)",
         ""},
    };
    TempDir dir;
    // The path is fixed up front so that the full expected message, which begins with it, can be
    // built.
    const std::string path = dir.file("conf");
    for (const auto &c : cases) {
        Settings s;
        ConfigReport report;
        dir.write("conf", c.content);
        // This overload also fills a ConfigReport: one error string and a list of warnings.
        int rc = s.loadConfigSettings(path.c_str(), report);
        EXPECT_EQ(*c.error == '\0' ? 0 : -1, rc) << c.content;
        // On success report.error must be empty. On failure it reads, for example, path + ":1:
        // 'ui_port = 70a0': a port number is expected".
        EXPECT_EQ(*c.error == '\0' ? "" : path + ":" + c.error, report.error) << c.content;
        if (*c.warning == '\0') {
            EXPECT_TRUE(report.warnings.empty()) << c.content;
        } else {
            // This ASSERT leaves the whole test body on failure, so the cases after it go
            // unchecked.
            ASSERT_EQ(1u, report.warnings.size()) << c.content;
            EXPECT_EQ(path + ":" + c.warning, report.warnings[0]);
            // Only the warning row sets worker_count = 4, which makes the literal 4 here show that
            // the line before the unknown key took effect.
            EXPECT_EQ(4u, s.getWorkerCount()); // the rest of the file still applies
        }
    }
    Settings missing;
    ConfigReport report;
    EXPECT_EQ(-1, missing.loadConfigSettings(dir.file("absent").c_str(), report));
    // The message for an unreadable file ends with the system's reason text for the failed open.
    EXPECT_EQ(dir.file("absent") + ": cannot be read: No such file or directory", report.error);
}

// Units are binary, so 512KiB is 512 * 1024 and 3MiB is 3 * 1024 * 1024. The schedule string holds
// two entries split by ';', and a span may end at 24:00. Without these keys both limits are 0 and
// the schedule is empty.
TEST(SettingsTest, BandwidthLimitsAndSchedule)
{
    TempDir dir;
    dir.write("conf", "limit_up = 512KiB\nlimit_down = 3MiB\n"
                      "limit_schedule = \"sat,sun 00:00-24:00 up=0; mon 09:00-10:00 down=1KiB\"\n");
    Settings s;
    ASSERT_EQ(0, s.loadConfigSettings(dir.file("conf").c_str()));
    EXPECT_EQ(512u * 1024, s.getLimitUp());
    EXPECT_EQ(3u * 1024 * 1024, s.getLimitDown());
    EXPECT_EQ(2u, s.getLimitSchedule().Entries().size());
    Settings none;
    EXPECT_EQ(0u, none.getLimitUp());
    EXPECT_TRUE(none.getLimitSchedule().Empty());
}

// Path values may start from the home directory; other values are taken as written.
TEST(SettingsTest, PathsStartFromTheHomeDirectory)
{
    TempDir dir;
    // The value is copied into a string before setenv runs, since a later setenv may overwrite
    // what getenv's pointer refers to.
    const char *saved = std::getenv("HOME");
    std::string old_home = saved != nullptr ? saved : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    Settings s;
    // Only a leading "~/" or "$HOME" is expanded. A "~" inside "/run/~/pid" and the non-path
    // "~work" are kept as written.
    ASSERT_EQ(0, s.loadConfigSettings(dir.write("conf", "log_file_path = ~/state/daemon.log\n"
                                                        "filter_db_path = \"$HOME/filter.sqlite\"\n"
                                                        "pid_file_path = /run/~/pid\n"
                                                        "work_dir_name = ~work\n")
                                          .c_str()));
    ::setenv("HOME", old_home.c_str(), 1);
    // HOME was restored before these checks, so the expansion must have read it while the file was
    // loaded.
    EXPECT_EQ(dir.path() + "/state/daemon.log", s.getLogFilePath().c_str_utf8());
    EXPECT_EQ(dir.path() + "/filter.sqlite", s.getFilterDbPath().c_str_utf8());
    EXPECT_STREQ("/run/~/pid", s.getPidFilePath().c_str_utf8());
    EXPECT_STREQ("~work", s.getWorkDirName().c_str_utf8());
}

// The limits of held removal bursts: defaults, values taken, and percentages kept within
// 0 to 100 and counts at 0 or more.
TEST(SettingsTest, RemovalHoldLimits)
{
    // The empty-content row pins the defaults: 50 percent, 100 files, 90 percent, 10 files.
    struct Case {
        const char *content;
        uint32_t percent;
        uint64_t min_files;
        uint32_t all_percent;
        uint64_t all_min_files;
    } cases[] = {
        {"", 50, 100, 90, 10},
        {"removal_hold_percent = 30\nremoval_hold_min_files = 20\n"
         "removal_hold_all_percent = 80\nremoval_hold_all_min_files = 5\n",
         30, 20, 80, 5},
    };
    TempDir dir;
    // A share beyond 0..100 or a negative count is a mistake in the file, not a limit.
    for (const char *bad : {"removal_hold_percent = 150\n", "removal_hold_min_files = -3\n",
                            "removal_hold_all_percent = -1\n"}) {
        Settings s;
        // Out-of-range values here are refused with -1, unlike worker_count, which clamps them.
        EXPECT_EQ(-1, s.loadConfigSettings(dir.write("conf", bad).c_str())) << bad;
    }
    for (const Case &c : cases) {
        Settings s;
        ASSERT_EQ(0, s.loadConfigSettings(dir.write("conf", c.content).c_str())) << c.content;
        // The four limits come back together as one RemovalHoldLimits, so this single call checks
        // them all.
        RemovalHoldLimits limits = s.getRemovalHoldLimits();
        EXPECT_EQ(c.percent, limits.percent) << c.content;
        EXPECT_EQ(c.min_files, limits.min_files) << c.content;
        EXPECT_EQ(c.all_percent, limits.all_percent) << c.content;
        EXPECT_EQ(c.all_min_files, limits.all_min_files) << c.content;
    }
}

} // namespace

// The keys of a laptop's good manners: defaults keep transfers running everywhere but make
// hashing and scanning yield; a wrong value names its line instead of falling back.
TEST(SettingsTest, MeteredBatteryAndLowPriority)
{
    // The empty-file defaults are: no sync on metered links, no battery pause (0), and low
    // priority on.
    struct Case {
        const char *content;
        const char *error; // after "FILE:"; empty when the file is taken
        bool sync_on_metered;
        uint32_t battery_below;
        bool low_priority;
    };
    // Both ends, 0 and 100, are accepted, while 101, -5 and "20 %" are refused. Each refused row
    // expects the defaults, so no fallback value is substituted.
    const Case cases[] = {
        {"worker_count = 3\n", "", false, 0, true},
        {"on_metered = sync\npause_on_battery_below = 20\nlow_priority = false\n", "", true, 20,
         false},
        {"on_metered = pause\npause_on_battery_below = 0\n", "", false, 0, true},
        {"pause_on_battery_below = 100\n", "", false, 100, true},
        {"on_metered = yes\n", "1: 'on_metered = yes': 'pause' or 'sync' is expected", false, 0,
         true},
        {"pause_on_battery_below = 101\n",
         "1: 'pause_on_battery_below = 101': a percentage from 0 to 100 is expected", false, 0,
         true},
        {"pause_on_battery_below = -5\n",
         "1: 'pause_on_battery_below = -5': a percentage from 0 to 100 is expected", false, 0,
         true},
        {"pause_on_battery_below = 20 %\n",
         "1: 'pause_on_battery_below = 20 %': a percentage from 0 to 100 is expected", false, 0,
         true},
        {"low_priority = off\n", "1: 'low_priority = off': 'true' or 'false' is expected", false,
         0, true},
    };
    TempDir dir;
    const std::string path = dir.file("conf");
    for (const auto &c : cases) {
        Settings s;
        ConfigReport report;
        dir.write("conf", c.content);
        int rc = s.loadConfigSettings(path.c_str(), report);
        EXPECT_EQ(*c.error == '\0' ? 0 : -1, rc) << c.content;
        EXPECT_EQ(*c.error == '\0' ? "" : path + ":" + c.error, report.error) << c.content;
        // Every key in these cases is known, so no row, refused or taken, may yield a warning.
        EXPECT_TRUE(report.warnings.empty()) << c.content;
        EXPECT_EQ(c.sync_on_metered, s.isSyncOnMetered()) << c.content;
        EXPECT_EQ(c.battery_below, s.getPauseOnBatteryBelow()) << c.content;
        EXPECT_EQ(c.low_priority, s.isLowPriority()) << c.content;
    }
}

namespace
{

TEST(SettingsTest, RecycleBinRetention)
{
    // The defaults are 168 hours and 5 percent. A keep time of 0 is raised to 1 rather than
    // refused. A percent of 300 and values with suffixes such as "7d" or "5%" are refused with the
    // defaults kept.
    const struct {
        const char *content;
        int rc;
        uint32_t keep_hours;
        uint32_t max_percent;
    } cases[] = {
        {"", 0, 168, 5},
        {"recycle_keep_hours = 720\nrecycle_max_percent = 20\n", 0, 720, 20},
        {"recycle_keep_hours = 0\n", 0, 1, 5},
        {"recycle_max_percent = 300\n", -1, 168, 5},
        {"recycle_keep_hours = 7d\n", -1, 168, 5},
        {"recycle_max_percent = 5%\n", -1, 168, 5},
    };
    TempDir dir;
    for (const auto &c : cases) {
        Settings s;
        // Warnings must be empty even for refused rows: a bad value goes to report.error, not to
        // the warning list.
        ConfigReport report;
        EXPECT_EQ(c.rc, s.loadConfigSettings(dir.write("conf", c.content).c_str(), report))
            << c.content;
        EXPECT_TRUE(report.warnings.empty()) << c.content;
        EXPECT_EQ(c.keep_hours, s.getRecycleKeepHours()) << c.content;
        EXPECT_EQ(c.max_percent, s.getRecycleMaxPercent()) << c.content;
    }
}

} // namespace
