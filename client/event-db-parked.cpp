// SPDX-License-Identifier: MPL-2.0
// FileEventDB: the server events that wait in back-off. A parked server event no longer
// holds the session's position, so it must outlive a restart on its own: it is kept here
// from the moment it is parked until it is done.
#include "client/event-db-internal.h"
#include "event.h"
#include "log.h"

using namespace event_db;

namespace
{

// With OR REPLACE, a row that clashes with a unique key of the table replaces the older row
// instead of failing the insert. %Q quotes the path and the hash and writes NULL for a null
// pointer.
const char INSERT_PARKED[] =
    "INSERT OR REPLACE INTO parked_event_table (path, isDir, type, mode, syncID, maxSyncID, "
    "fileSize, fileCheckSum, fileModTime, execBit) VALUES (%Q, %d, %d, %u, %llu, %llu, %llu, %Q, "
    "%u, %u);";
// The rows come back sorted by path, so every call to listParkedEvents gives the same order for
// the same table.
const char SELECT_PARKED[] =
    "SELECT path, isDir, type, mode, syncID, maxSyncID, fileSize, fileCheckSum, fileModTime, "
    "execBit FROM parked_event_table ORDER BY path;";

} // namespace

// Recounts the parked table into m_parked_rows. Both callers already hold m_dbMutex. A failed
// prepare or step stores 0 rather than keeping the old count.
void FileEventDB::countParkedLocked()
{
    sqlite3_stmt *raw = nullptr;
    int64_t count = 0;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM parked_event_table;", -1, &raw, nullptr) ==
        SQLITE_OK) {
        Statement stmt(raw);
        if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt.get(), 0);
        }
    }
    m_parked_rows.store(count);
}

int FileEventDB::saveParkedEvent(const Event &e)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db) {
        return -1;
    }
    // The directory flag is stored as 0 or 1 and the type as a plain int. The 64-bit ids and the
    // size are cast to unsigned long long to match %llu.
    SqlText sql(sqlite3_mprintf(INSERT_PARKED, e.m_path.c_str_utf8(), e.isDir() ? 1 : 0,
                                static_cast<int>(e.m_type), e.m_mode,
                                static_cast<unsigned long long>(e.m_sync_id),
                                static_cast<unsigned long long>(e.m_max_id),
                                static_cast<unsigned long long>(e.m_data_size),
                                e.m_data_hash.c_str_utf8(), e.m_time,
                                e.m_exec_bit));
    // A null text means sqlite3_mprintf could not allocate.
    if (!sql || execLogged(sql.get(), "saveParkedEvent") != 0) {
        return -1;
    }
    // The count is refreshed after each successful write, so it follows the table.
    countParkedLocked();
    return 0;
}

int FileEventDB::forgetParkedEvent(const Event &e)
{
    // When hasParkedEvents reports none, the call returns 0 without taking m_dbMutex or touching
    // the database.
    if (!hasParkedEvents()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db) {
        return -1;
    }
    // A removed directory drops its own row and every parked row below it. With path "/a", the row
    // "/a/b" matches because substr gives "/a/", which equals "/a" || '/'; "/ab" gives "/ab" and
    // stays. Other events drop only the row with the same path and the same directory flag.
    SqlText sql(e.isDir() && e.m_type == Event::EV_REMOVE
                    ? sqlite3_mprintf("DELETE FROM parked_event_table WHERE path = %Q OR "
                                      "substr(path, 1, length(%Q) + 1) = %Q || '/';",
                                      e.m_path.c_str_utf8(), e.m_path.c_str_utf8(),
                                      e.m_path.c_str_utf8())
                    : sqlite3_mprintf("DELETE FROM parked_event_table WHERE path = %Q AND isDir = %d;",
                                      e.m_path.c_str_utf8(), e.isDir() ? 1 : 0));
    if (!sql || execLogged(sql.get(), "forgetParkedEvent") != 0) {
        return -1;
    }
    countParkedLocked();
    return 0;
}

int FileEventDB::listParkedEvents(std::vector<Event> &events)
{
    // The vector is cleared first, so on failure it holds only the rows read before the error.
    events.clear();
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_db) {
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(m_db, SELECT_PARKED, -1, &raw, nullptr) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): listParkedEvents: %s\n", __LINE__,
                       sqlite3_errmsg(m_db));
        return -1;
    }
    Statement stmt(raw);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        Event e;
        e.m_path = columnText(stmt.get(), 0);
        e.m_type = static_cast<Event::Type>(sqlite3_column_int(stmt.get(), 2));
        // The stored mode is read back and F_SERVER is added to every listed event; a nonzero
        // isDir column adds F_DIR below.
        e.m_mode = static_cast<uint32_t>(sqlite3_column_int64(stmt.get(), 3)) | Event::F_SERVER;
        if (sqlite3_column_int(stmt.get(), 1) != 0) {
            e.m_mode |= Event::F_DIR;
        }
        e.m_sync_id = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 4));
        e.m_max_id = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 5));
        e.m_data_size = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 6));
        e.m_data_hash = columnText(stmt.get(), 7);
        e.m_time = static_cast<uint32_t>(sqlite3_column_int64(stmt.get(), 8));
        e.m_exec_bit = static_cast<uint32_t>(sqlite3_column_int64(stmt.get(), 9));
        events.push_back(e);
    }
    // A step that fails part way returns -1, with events keeping the rows read so far.
    return rc == SQLITE_DONE ? 0 : -1;
}
