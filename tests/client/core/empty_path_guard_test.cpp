// SPDX-License-Identifier: MPL-2.0
// The removals that take a path and everything below it: an empty path would match every
// row (of the session, or of all sessions) and must be refused without touching any.
#include "client/core/filter-db.h"
#include "client/event-db.h"
#include "fstat-db.h"
#include "support/temp-dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

namespace
{

// Opens the database read-only and returns -1 when opening, preparing or stepping fails, so a
// wrong database or table name shows up as -1 rather than 0 and trips the `ASSERT_GE(before, 3)`
// check. The table name is pasted straight into the SQL text, so callers pass a bare table name.
int countRows(const std::string &db_file, const std::string &table)
{
    sqlite3 *db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        std::string sql = "SELECT count(*) FROM " + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int(stmt, 0);
        // `sqlite3_finalize` does nothing on a null statement, so it runs even when prepare
        // failed.
        sqlite3_finalize(stmt);
    }
    // `sqlite3_open_v2` can hand back a handle even when it fails, and `sqlite3_close` on null
    // does nothing, so closing unconditionally releases every case.
    sqlite3_close(db);
    return count;
}

class EmptyPathGuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, events.initialize(dir.file("event-db.sqlite").c_str()));
        ASSERT_EQ(0, FilterDB::getInstance().initialize(dir.file("filter-db.sqlite").c_str()));
        ASSERT_EQ(0, FileStatusDB::initialize(dir.file("fstat.sqlite").c_str()));
        // Each of the three paths goes into every database. That is one event row and one filtered
        // row for session 7 per path, plus two file-status rows under two different roots. Every
        // table therefore starts with at least three rows. "/b" is marked as a directory (fileType
        // 1) with "/b/c" beneath it, so a subtree removal has something to sweep.
        for (const char *path : {"/a", "/b", "/b/c"}) {
            DBFileInfo info;
            info.path = path;
            info.fileType = std::string(path) == "/b" ? 1 : 0;
            ASSERT_EQ(0, events.setEventInfo(info));
            FilterLocalEvent filtered;
            filtered.sess_id = 7;
            filtered.path = path;
            ASSERT_EQ(0, FilterDB::getInstance().setLocalFilteredEvent(filtered));
            FileStatusInfo status;
            status.path = (std::string("/home/u/one") + path).c_str();
            ASSERT_EQ(0, FileStatusDB::setFileSyncStat(status));
            status.path = (std::string("/home/u/two") + path).c_str();
            ASSERT_EQ(0, FileStatusDB::setFileSyncStat(status));
        }
    }
    // Tears down in the reverse order of initialization.
    void TearDown() override
    {
        FileStatusDB::destroy();
        FilterDB::getInstance().destroy();
        events.destroy();
    }

    TempDir dir;
    FileEventDB events;
};

} // namespace

// Every case calls a path-taking removal with an empty path. Each must return -1 and leave the row
// count of its table unchanged.
TEST_F(EmptyPathGuardTest, EmptyPathIsRefusedAndNoRowGoes)
{
    const ustring empty;
    struct Case {
        const char *name;
        std::function<int()> call;
        std::string db_file;
        std::string table;
    } cases[] = {
        {"rmEventInfo", [&] { return events.rmEventInfo(empty); }, dir.file("event-db.sqlite"),
         "event_table"},
        {"dumpDirToRecycleBin", [&] { return events.dumpDirToRecycleBin("/bin-name", empty); },
         dir.file("event-db.sqlite"), "event_table"},
        {"rmLocalFilteredEventByPath",
         [&] { return FilterDB::getInstance().rmLocalFilteredEventByPath(7, empty); },
         dir.file("filter-db.sqlite"), "filtered_local_event_table"},
        {"rmFileSyncStat",
         [&] {
             // Passes a default-built FileStatusInfo, with no path set.
             FileStatusInfo info;
             return FileStatusDB::rmFileSyncStat(info);
         },
         dir.file("fstat.sqlite"), "fstatinfo"},
    };
    for (const Case &c : cases) {
        int before = countRows(c.db_file, c.table);
        ASSERT_GE(before, 3) << c.name;
        EXPECT_EQ(-1, c.call()) << c.name;
        EXPECT_EQ(before, countRows(c.db_file, c.table)) << c.name;
    }
    // `dumpDirToRecycleBin` must not have copied anything into the recycle bin table either.
    EXPECT_EQ(0, countRows(dir.file("event-db.sqlite"), "recycle_bin_table"));
}
