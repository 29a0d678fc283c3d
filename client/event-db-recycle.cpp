// SPDX-License-Identifier: MPL-2.0
// The recycle-bin index of the event database and the look-ups by content hash.
#include "client/event-db.h"

#include "client/event-db-internal.h"
#include "log.h"
#include "sql-pattern.h"

#include <ctime>
#include <string>

using namespace event_db;

namespace
{

typedef unsigned long long ull;

// Seconds since the epoch from time(), used as the time column of bin rows.
ull now()
{
    return static_cast<ull>(time(nullptr));
}

// Runs a statement and gives SQLite's code, with its message in `error`. A batch that
// opened a transaction and failed halfway is rolled back, so the connection is not left
// inside it.
int execOrRollback(sqlite3 *db, const char *sql, std::string &error)
{
    // A null connection gives SQLITE_MISUSE. A null text on an open connection is taken as a
    // failed sqlite3_mprintf and gives SQLITE_NOMEM. Callers pass SqlText::get() straight in, so
    // this check stands in for one in each caller.
    if (!db || !sql) {
        error = db ? "out of memory" : "not open";
        return db ? SQLITE_NOMEM : SQLITE_MISUSE;
    }
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The message is read before the ROLLBACK below, because that later call would replace it.
        error = sqlite3_errmsg(db);
        // sqlite3_get_autocommit returns 0 while a transaction is open. If a batch such as
        // dumpDirToRecycleBin's fails at its DELETE after BEGIN, the ROLLBACK undoes the INSERTs
        // that already ran and ends the open transaction.
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    return rc;
}

// Falls back to a fixed text when there is no connection, since sqlite3_errmsg needs one.
const char *errorText(sqlite3 *db)
{
    return db ? sqlite3_errmsg(db) : "not open";
}

} // namespace

// The hash comes from the server: it is bound as a parameter, never pasted into the SQL.
int FileEventDB::pathByHash(const char *sql, const ustring &hash, ustring &path)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    StatementUse stmt(cachedStatement(sql));
    sqlite3_stmt *raw = stmt.get();
    // A prepared statement gives SQLITE_OK. Otherwise the code is the connection's last error, or
    // SQLITE_MISUSE when no connection is open, so the log line always carries a code.
    int rc = raw ? SQLITE_OK : m_db ? sqlite3_errcode(m_db) : SQLITE_MISUSE;
    if (rc != SQLITE_OK || !raw) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): getFilePathByHash failed : %s (%d).\n", __LINE__,
                       errorText(m_db), rc);
        return -1;
    }
    // With SQLITE_STATIC, SQLite reads the hash's bytes without copying them, which relies on
    // `hash` outliving the step below.
    sqlite3_bind_text(raw, 1, hash.c_str_utf8(), static_cast<int>(hash.size()), SQLITE_STATIC);
    rc = sqlite3_step(raw);
    // Return codes: 0 when no row matches (path is left unchanged), 1 when a path was found and
    // stored, and -1 on error.
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): sqlite3_step: %s (%d)\n", __LINE__,
                       sqlite3_errmsg(m_db), rc);
        return -1;
    }
    // Only the first row is read; both queries also limit the result to one row.
    path = columnText(raw, 0);
    return 1;
}

// macHash is accepted but not used in the look-up.
int FileEventDB::getFilePathByHash(const ustring &hash, const ustring & /*macHash*/, ustring &path)
{
    // "+isExist": the hash index finds the row; the one on isExist would scan every file.
    return pathByHash("SELECT path FROM event_table WHERE fileCheckSum = ? AND +isExist = 1 "
                      "LIMIT 1;",
                      hash, path);
}

int FileEventDB::getFilePathByHashFromRecycle(const ustring &hash, const ustring & /*macHash*/,
                                              ustring &path)
{
    // Unlike the event table, this query has no isExist filter: any bin row with the hash matches.
    return pathByHash("SELECT path FROM recycle_bin_table WHERE fileCheckSum = ? LIMIT 1;", hash,
                      path);
}

int FileEventDB::addFileToRecycleBin(const ustring &name, uint64_t size, const ustring &hash,
                                     const ustring &macHash)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Each %q value sits inside single quotes, and %q doubles any quote in it. The time comes from
    // now().
    SqlText sql(sqlite3_mprintf("INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, "
                                "macHash, time) VALUES ('%q', %llu, '%q', '%q', %llu);",
                                name.c_str_utf8(), static_cast<ull>(size), hash.c_str_utf8(),
                                macHash.c_str_utf8(), now()));
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB addFileToRecycleBin fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::dumpFileToRecycleBin(const ustring &name, const ustring &path)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Within one transaction, this copies the event row of `path` into the bin under `name` with
    // the current time, records `path` as the origin in the age table, and deletes the event row.
    // If `path` has no event row, the INSERT…SELECT and the DELETE touch nothing and the batch
    // still succeeds. %% yields a literal % for strftime.
    SqlText sql(sqlite3_mprintf(
        "BEGIN TRANSACTION;INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, "
        "time) SELECT (%Q), fileSize, fileCheckSum, macHash, strftime('%%s','now') FROM "
        "event_table WHERE path = %Q;UPDATE recycle_age_table SET origin = %Q WHERE name = %Q;DELETE "
        "FROM event_table WHERE path = %Q;END TRANSACTION;",
        name.c_str_utf8(), path.c_str_utf8(), path.c_str_utf8(), name.c_str_utf8(),
        path.c_str_utf8()));
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            Logger::L_ERR, COMPONENT,
            "[ERROR] event-db.cpp(%d): FileEventDB dumpFileToRecycleBin fail: %s (%d).\n", __LINE__,
            error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::dumpDirToRecycleBin(const ustring &name, const ustring &path)
{
    // An empty path would move every row of the session through the GLOB below.
    if (path.empty()) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): dumpDirToRecycleBin: empty path refused.\n",
                       __LINE__);
        return -1;
    }
    // The empty-path check runs before the lock, so a refused call never waits for the database.
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ull t = now();
    const char *n = name.c_str_utf8();
    const char *p = path.c_str_utf8();
    // The path is escaped so that any GLOB wildcard characters in it match only themselves.
    std::string below = EscapeGlobPattern(p);
    // Example with name "/x1" and path "/a": a size-0 row "/x1" is added. Each file row (fileType
    // 0) below "/a/" is copied with its prefix swapped, so "/a/d/f" becomes "/x1" ||
    // substr("/a/d/f", 3) = "/x1/d/f". Directory rows below are not copied. Then "/a" and all rows
    // below it are deleted, the intent of "/x1" is dropped, and its age row gets origin "/a" and
    // isDir 1. All new rows share time t.
    SqlText sql(sqlite3_mprintf(
        "BEGIN TRANSACTION;INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, "
        "time) VALUES (%Q, 0, '', '', %llu);INSERT INTO recycle_bin_table (path, fileSize, "
        "fileCheckSum, macHash, time) SELECT (%Q || substr(path, length(%Q)+1)), fileSize, "
        "fileCheckSum, macHash, %llu FROM event_table WHERE fileType = 0 AND (path GLOB '%q/*') "
        ";DELETE FROM event_table WHERE (path = %Q OR path GLOB '%q/*');DELETE FROM "
        "recycle_intent_table WHERE name = %Q;UPDATE recycle_age_table SET origin = %Q, isDir = 1 "
        "WHERE name = %Q;END TRANSACTION;",
        n, t, n, p, t, below.c_str(), p, below.c_str(), n, p, n));
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB dumpDirToRecycleBin fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRecycleByPath(const ustring &name)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Only the exact path is deleted; rows below it stay. A null text is logged as empty, and
    // execOrRollback reports it as SQLITE_NOMEM.
    SqlText sql(
        sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE path = '%q';", name.c_str_utf8()));
    Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                   "[DEBUG] event-db.cpp(%d): rmRecycleByPath sql : %s\n", __LINE__,
                   sql ? sql.get() : "");
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FilterDB rmRecycleByPath fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::getRotateList(uint64_t criteria_time, std::set<ustring> &set)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // NOT LIKE '/%/%' keeps only paths that do not have a second '/' after the leading one. So
    // "/x1" is kept and "/x1/d/f" is not, and only top-level bin entries come back. The time bound
    // is inclusive, and %% is mprintf's escape for %.
    SqlText sql(sqlite3_mprintf("SELECT path FROM recycle_bin_table WHERE path NOT LIKE '/%%/%%' "
                                "AND time <= %llu;",
                                static_cast<ull>(criteria_time)));
    sqlite3_stmt *raw = nullptr;
    // Failures return -1 without a log line. The set is added to, not cleared.
    if (!m_db || !sql || sqlite3_prepare_v2(m_db, sql.get(), -1, &raw, nullptr) != SQLITE_OK)
        return -1;
    Statement stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        set.insert(ustring(columnText(raw, 0)));
    return rc == SQLITE_DONE ? 0 : -1;
}

int FileEventDB::getOldestRecyleTime(uint64_t &time_out)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    sqlite3_stmt *raw = nullptr;
    if (!m_db || sqlite3_prepare_v2(m_db, "SELECT MIN(time) FROM recycle_bin_table;", -1, &raw,
                                    nullptr) != SQLITE_OK)
        return -1;
    Statement stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW)
        return -1;
    time_out = static_cast<uint64_t>(sqlite3_column_int64(raw, 0)); // NULL (empty bin) -> 0
    return 0;
}

int FileEventDB::rmRotateRecords(uint64_t criteria_time)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // The bound is inclusive, and rows at every depth are removed, not just the top-level names
    // that getRotateList returns.
    SqlText sql(sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE time <= %llu;",
                                static_cast<ull>(criteria_time)));
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB : rmRotateRecords fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::resetRecycleBin()
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    std::string error;
    // Only the bin table is emptied; the age and intent tables keep their rows.
    int rc = execOrRollback(m_db, "DELETE FROM recycle_bin_table;", error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB resetRecycleBin fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::hasRecycleItem(const ustring &name)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    sqlite3_stmt *raw = nullptr;
    if (!m_db || sqlite3_prepare_v2(m_db, "SELECT 1 FROM recycle_bin_table WHERE path = ?;", -1,
                                    &raw, nullptr) != SQLITE_OK)
        return -1;
    Statement stmt(raw);
    sqlite3_bind_text(raw, 1, name.c_str_utf8(), static_cast<int>(name.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(raw);
    // Returns 1 when the path is in the bin, 0 when it is not, and -1 on any prepare or step
    // error.
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

int FileEventDB::addRecycleIntent(const ustring &name, const ustring &path)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // dumpDirToRecycleBin deletes the intent of the same name in the transaction that moves the
    // rows.
    SqlText sql(sqlite3_mprintf("INSERT OR REPLACE INTO recycle_intent_table (name, path) VALUES "
                                "(%Q, %Q);",
                                name.c_str_utf8(), path.c_str_utf8()));
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB addRecycleIntent fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRecycleIntent(const ustring &name)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SqlText sql(
        sqlite3_mprintf("DELETE FROM recycle_intent_table WHERE name = %Q;", name.c_str_utf8()));
    std::string error;
    int rc = execOrRollback(m_db, sql.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB rmRecycleIntent fail: %s (%d).\n",
                       __LINE__, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::getRecycleIntents(std::vector<std::pair<ustring, ustring>> &intents)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    sqlite3_stmt *raw = nullptr;
    // Intents are appended to the vector, which is not cleared first.
    if (!m_db || sqlite3_prepare_v2(m_db, "SELECT name, path FROM recycle_intent_table;", -1,
                                    &raw, nullptr) != SQLITE_OK)
        return -1;
    Statement stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        intents.emplace_back(ustring(columnText(raw, 0)), ustring(columnText(raw, 1)));
    return rc == SQLITE_DONE ? 0 : -1;
}

int FileEventDB::getBinItems(std::vector<BinItem> &items)
{
    // A folder's size is the sum of its files' rows: the paths between "name/" and "name0"
    // ('0' follows '/'), a range the path's index finds without reading the others.
    static const char kSql[] =
        "SELECT a.name, a.origin, a.isDir, a.elapsed, IFNULL(r.time, 0), IFNULL(r.fileSize, 0) + "
        "IFNULL((SELECT SUM(fileSize) FROM recycle_bin_table c WHERE c.path > a.name || '/' AND "
        "c.path < a.name || '0'), 0) FROM recycle_age_table a LEFT JOIN recycle_bin_table r ON "
        "r.path = a.name ORDER BY a.elapsed DESC, a.name;";
    std::lock_guard<std::mutex> lock(m_dbMutex);
    sqlite3_stmt *raw = nullptr;
    if (!m_db || sqlite3_prepare_v2(m_db, kSql, -1, &raw, nullptr) != SQLITE_OK)
        return -1;
    Statement stmt(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        BinItem item;
        item.name = ustring(columnText(raw, 0));
        item.origin = ustring(columnText(raw, 1));
        item.is_dir = sqlite3_column_int(raw, 2) != 0;
        item.elapsed = static_cast<uint64_t>(sqlite3_column_int64(raw, 3));
        item.time = static_cast<uint64_t>(sqlite3_column_int64(raw, 4));
        item.size = static_cast<uint64_t>(sqlite3_column_int64(raw, 5));
        items.push_back(item);
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

// Runs one formatted statement of the bin's age table; `what` names it in the log.
int FileEventDB::execBinStatement(char *sql, const char *what)
{
    // The caller's formatted text is handed over before the lock is taken. A null text from a
    // failed format is reported by execOrRollback as SQLITE_NOMEM.
    SqlText owned(sql);
    std::lock_guard<std::mutex> lock(m_dbMutex);
    std::string error;
    int rc = execOrRollback(m_db, owned.get(), error);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT, "[ERROR] event-db.cpp(%d): %s fail: %s (%d).\n",
                       __LINE__, what, error.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::ageBinItems(uint64_t seconds)
{
    // Adds `seconds` to the elapsed value of every row in the age table.
    return execBinStatement(
        sqlite3_mprintf("UPDATE recycle_age_table SET elapsed = elapsed + %llu;",
                        static_cast<ull>(seconds)),
        "ageBinItems");
}

int FileEventDB::setBinItemAge(const ustring &name, uint64_t elapsed)
{
    return execBinStatement(sqlite3_mprintf("UPDATE recycle_age_table SET elapsed = %llu WHERE "
                                            "name = %Q;",
                                            static_cast<ull>(elapsed), name.c_str_utf8()),
                            "setBinItemAge");
}

int FileEventDB::setBinItemOrigin(const ustring &name, const ustring &origin, bool is_dir)
{
    return execBinStatement(sqlite3_mprintf("UPDATE recycle_age_table SET origin = %Q, isDir = "
                                            "%d WHERE name = %Q;",
                                            origin.c_str_utf8(), is_dir ? 1 : 0,
                                            name.c_str_utf8()),
                            "setBinItemOrigin");
}

int FileEventDB::rmBinItem(const ustring &name)
{
    // The age row goes with the item's own row through the delete trigger; a row of the
    // age table left without one is dropped as well.
    const char *n = name.c_str_utf8();
    // With name "/x1", the substr test removes "/x1/d/f" but not "/x10", just as in
    // forgetParkedEvent. The age row is then deleted explicitly, in the same transaction.
    return execBinStatement(
        sqlite3_mprintf("BEGIN TRANSACTION;DELETE FROM recycle_bin_table WHERE path = %Q OR "
                        "substr(path, 1, length(%Q) + 1) = %Q || '/';DELETE FROM "
                        "recycle_age_table WHERE name = %Q;END TRANSACTION;",
                        n, n, n, n),
        "rmBinItem");
}
