// SPDX-License-Identifier: MPL-2.0
#include "client/event-db.h"

#include "client/event-db-internal.h"
#include "file-op.h"
#include "lock-file.h"
#include "log.h"
#include "private-path.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

using namespace event_db;

// Tag passed as the component to every Logger call in this file, so these messages can be filtered
// together.
const ustring event_db::COMPONENT("event_db_debug");

namespace
{

const char SCHEMA[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS event_table ( \tid integer primary key, \tfileType integer NOT "
    "NULL, \tisExist integer NOT NULL, \tsyncID NUMERIC NOT NULL, \tmaxSyncID NUMERIC NOT NULL, "
    "\tfileSize NUMERIC NOT NULL, \tfileModTime NUMERIC NOT NULL, \tfileCheckSum text NOT NULL, "
    "\tpath text unique NOT NULL, \tmacHash text NOT NULL DEFAULT '', \tinode              "
    "INTEGER NOT NULL DEFAULT 0,\texecBit            INTEGER NOT NULL DEFAULT 0, \tunixUid      "
    "      INTEGER NOT NULL DEFAULT 0, \tunixGid            INTEGER NOT NULL DEFAULT 0, "
    "\tunixMode           INTEGER NOT NULL DEFAULT 0, \tunixHash           TEXT NOT NULL "
    "DEFAULT '', \taclAttribute       TEXT NOT NULL DEFAULT '', \taclHash            TEXT NOT "
    "NULL DEFAULT '', \tsharePrivDisabled  INTEGER NOT NULL DEFAULT 0, \tsharePrivDenyList  "
    "TEXT NOT NULL DEFAULT '', \tsharePrivRoList    TEXT NOT NULL DEFAULT '', "
    "\tsharePrivRwList    TEXT NOT NULL DEFAULT '', \tsharePrivHash      TEXT NOT NULL DEFAULT "
    "'' );"
    "CREATE TABLE IF NOT EXISTS config_table ( \tkey    VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "\tvalue  VARCHAR NOT NULL );"
    "CREATE TABLE IF NOT EXISTS recycle_bin_table ( \tid integer primary key, \tpath text "
    "unique NOT NULL, \tfileSize NUMERIC NOT NULL, \tfileCheckSum text NOT NULL, \tmacHash text "
    "default NULL, \ttime NUMERIC NOT NULL);"
    // Every row write maintains every index: only those a query uses are kept (the path's
    // own comes with its UNIQUE constraint). The others, made by earlier versions, go.
    "CREATE INDEX IF NOT EXISTS event_table_fileCheckSum_idx on event_table(fileCheckSum);"
    "DROP INDEX IF EXISTS event_table_syncID_idx;"
    "DROP INDEX IF EXISTS event_table_maxSyncID_idx;"
    "DROP INDEX IF EXISTS event_table_path_idx;"
    "DROP INDEX IF EXISTS event_table_macHash_idx;"
    "DROP INDEX IF EXISTS event_table_isExist_idx;"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_fileCheckSum_idx on "
    "recycle_bin_table(fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_macHash_idx on recycle_bin_table(macHash);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_time_idx on recycle_bin_table(time);"
    "INSERT or IGNORE into config_table VALUES ('sync_id', '0');"
    "INSERT or IGNORE into config_table VALUES ('version', 8);"
    // A folder on its way into the recycle bin: written before the move, gone with the
    // bin's rows, so that a tree moved in but never checked is found at the next start.
    "CREATE TABLE IF NOT EXISTS recycle_intent_table ( \tname text PRIMARY KEY, \tpath text "
    "NOT NULL);"
    "CREATE TABLE IF NOT EXISTS parked_event_table ( \tpath text NOT NULL, \tisDir integer "
    "NOT NULL, \ttype integer NOT NULL, \tmode integer NOT NULL, \tsyncID NUMERIC NOT NULL, "
    "\tmaxSyncID NUMERIC NOT NULL, \tfileSize NUMERIC NOT NULL, \tfileCheckSum text NOT NULL, "
    "\tfileModTime NUMERIC NOT NULL, \texecBit integer NOT NULL, PRIMARY KEY (path, isDir));"
    // The age of each item of the bin (a top-level name there): the seconds it has spent in
    // the bin, counted by a clock that does not jump, and the session path it came from
    // (empty for a download set aside). Rows follow the bin's own rows through the triggers;
    // items older than this table get the age their wall-clock time gives.
    "CREATE TABLE IF NOT EXISTS recycle_age_table ( \tname text PRIMARY KEY, \torigin text "
    "NOT NULL DEFAULT '', \tisDir integer NOT NULL DEFAULT 0, \telapsed integer NOT NULL "
    "DEFAULT 0);"
    "INSERT OR IGNORE INTO recycle_age_table (name, elapsed) SELECT path, MAX(0, "
    "CAST(strftime('%s','now') AS integer) - time) FROM recycle_bin_table WHERE path NOT LIKE "
    "'/%/%';"
    "CREATE TRIGGER IF NOT EXISTS recycle_age_insert_trigger AFTER INSERT ON recycle_bin_table "
    "WHEN NEW.path NOT LIKE '/%/%' BEGIN \tINSERT OR IGNORE INTO recycle_age_table (name) "
    "VALUES (NEW.path); END;"
    "CREATE TRIGGER IF NOT EXISTS recycle_age_delete_trigger AFTER DELETE ON recycle_bin_table "
    "BEGIN \tDELETE FROM recycle_age_table WHERE name = OLD.path; END;"
    "CREATE TRIGGER IF NOT EXISTS event_table_delete_trigger AFTER DELETE ON event_table BEGIN "
    "\tUPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"
    "COMMIT;";

// path is UNIQUE in event_table, so this yields at most one row. It is shared by contains and
// getSyncIds.
const char SELECT_SYNC_ID[] = "SELECT id, syncID FROM event_table WHERE path = ?;";

// readRow reads these columns by position (0 to 22), so any change to this list must be matched
// there.
const char SELECT_ROW[] =
    "SELECT id, isExist, syncID, maxSyncID, fileType, fileSize, fileCheckSum, macHash, "
    "fileModTime, execBit, unixUid, unixGid, unixMode, unixHash, aclAttribute, aclHash, "
    "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash, "
    "inode, path FROM event_table  where path = ?";

// Converting the signed column value to unsigned is modular, so a stored -1 comes back as 2^64-1.
// This lets the full unsigned range round-trip through SQLite's signed integers.
uint64_t columnU64(sqlite3_stmt *stmt, int col)
{
    return static_cast<uint64_t>(sqlite3_column_int64(stmt, col));
}

// Keeps only the low 32 bits: a stored 2^32+5 reads as 5.
uint32_t columnU32(sqlite3_stmt *stmt, int col)
{
    return static_cast<uint32_t>(sqlite3_column_int64(stmt, col));
}

// stmt must be a SELECT_ROW statement just stepped to SQLITE_ROW. The row id is returned on its
// own because DBFileInfo has no field for it; it is needed to name the signature file.
void readRow(sqlite3_stmt *stmt, DBFileInfo &info, uint64_t &row_id)
{
    row_id = columnU64(stmt, 0);
    info.isExist = sqlite3_column_int(stmt, 1);
    info.syncID = columnU64(stmt, 2);
    info.maxSyncID = columnU64(stmt, 3);
    info.fileType = sqlite3_column_int(stmt, 4);
    info.fileSize = columnU64(stmt, 5);
    info.fileCheckSum = columnText(stmt, 6);
    info.macHash = columnText(stmt, 7);
    info.fileModTime = columnU32(stmt, 8);
    info.execBit = columnU32(stmt, 9);
    info.unixUid = columnU32(stmt, 10);
    info.unixGid = columnU32(stmt, 11);
    info.unixMode = columnU32(stmt, 12);
    info.unixHash = columnText(stmt, 13);
    info.aclAttribute = columnText(stmt, 14);
    info.aclHash = columnText(stmt, 15);
    info.sharePrivDisabled = columnU32(stmt, 16);
    info.sharePrivDenyList = columnText(stmt, 17);
    info.sharePrivRoList = columnText(stmt, 18);
    info.sharePrivRwList = columnText(stmt, 19);
    info.sharePrivHash = columnText(stmt, 20);
    info.inode = columnU64(stmt, 21);
    info.path = columnText(stmt, 22);
}

} // namespace

// A null m_db means "not open"; every operation checks it, and initialize sets it.
FileEventDB::FileEventDB() : m_db(nullptr)
{
    Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                   "[DEBUG] event-db.cpp(%d): event db <%p> is created\n", __LINE__,
                   static_cast<void *>(this));
}

// Closes the connection and releases the lock file when still open; otherwise destroy only logs.
FileEventDB::~FileEventDB()
{
    destroy();
    Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                   "[DEBUG] event-db.cpp(%d): event db <%p> is deleted\n", __LINE__,
                   static_cast<void *>(this));
}

// Each byte of the id becomes two hex digits, most significant first. Leading zero bytes are
// skipped, but at least one byte is kept, so id 0 gives ".00".
ustring FileEventDB::signatureName(uint64_t row_id)
{
    // Counts the bytes needed: for 0x1234, 0x1234>>8 is 0x12, which is nonzero, so bytes becomes
    // 2; 0x1234>>16 is 0, so the loop stops. The bytes < 8 test also stops it before a shift by 64
    // bits, which C++ leaves undefined.
    int bytes = 1;
    while (bytes < 8 && (row_id >> (8 * bytes)) != 0)
        ++bytes;
    ustring name;
    char hex[4];
    // For 0x1234, i=1 appends "12/" and i=0 appends ".34", giving "12/.34". Every byte but the
    // last becomes a directory level, which spreads the files over folders.
    for (int i = bytes - 1; i >= 0; --i) {
        snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>((row_id >> (8 * i)) & 0xff));
        name += i == 0 ? "." : "";
        name += hex;
        if (i > 0)
            name += '/';
    }
    return name;
}

ustring FileEventDB::signatureFile(uint64_t row_id) const
{
    return m_signPath + "/" + signatureName(row_id);
}

// remove_signature(id): the trigger on event_table calls it for every deleted row, so a
// row's signature file goes with the row whatever statement deleted it.
void FileEventDB::removeSignature(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    // The user data is the FileEventDB that initialize registered with the function, so the
    // trigger reaches this connection's signature store.
    FileEventDB *db = static_cast<FileEventDB *>(sqlite3_user_data(ctx));
    if (argc == 1) {
        uint64_t id = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
        // Row id 0 has no signature file, so it is skipped.
        if (id != 0)
            FSRemove(db->signatureFile(id));
    }
    // The returned 0 is what the trigger compares against rowid; it matches no config_table row,
    // so the UPDATE has no effect.
    sqlite3_result_int(ctx, 0);
}

int FileEventDB::initialize(const ustring &location)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // A second call while open succeeds without looking at location, so the database opened first
    // stays in use.
    if (m_db) {
        Logger::LogMsg(Logger::L_INFO, COMPONENT,
                       "[INFO] event-db.cpp(%d): FileEventDB has been initialized (no-op)\n",
                       __LINE__);
        return 0;
    }
    LockFile::Result locked = LockFile::UNAVAILABLE;
    pid_t holder = 0;
    m_lock = AcquireSharedLock(LockPathOf(location), locked, holder);
    // Only a lock held by another process is fatal here; other lock outcomes go on to open the
    // database.
    if (locked == LockFile::HELD_ELSEWHERE) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB: database at '%s' is in use by %s\n",
                       __LINE__, location.c_str_utf8(), DescribeProcess(holder).c_str());
        return -1;
    }
    MakePrivateFile(location); // SQLite gives its journal files the database's mode
    int rc = sqlite3_open(location.c_str_utf8(), &m_db);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB: Failed to open database at '%s'. "
                       "[%d] %s\n",
                       __LINE__, location.c_str_utf8(), rc, m_db ? sqlite3_errmsg(m_db) : "");
    } else if ((rc = sqlite3_exec(m_db, SCHEMA, nullptr, nullptr, nullptr)) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB: Failed to initialize database at "
                       "'%s'. [%d] %s\n",
                       __LINE__, location.c_str_utf8(), rc, sqlite3_errmsg(m_db));
    } else if ((rc = sqlite3_create_function(m_db, "remove_signature", 1, SQLITE_UTF8, this,
                                             removeSignature, nullptr, nullptr)) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB: Failed to create function. %s "
                       "(%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
    } else if ((rc = sqlite3_exec(m_db, "PRAGMA recursive_triggers = true;", nullptr, nullptr,
                                  nullptr)) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): FileEventDB: Failed to enable recursive "
                       "triggers. %s (%d)\n",
                       __LINE__, sqlite3_errmsg(m_db), rc);
    }
    // sqlite3_open may allocate a handle even when it fails, and closing a null handle does
    // nothing, so this single cleanup covers every failed step. Releasing the lock lets a later
    // initialize try again.
    if (rc != SQLITE_OK) {
        sqlite3_close(m_db);
        m_db = nullptr;
        m_lock.reset();
        return -1;
    }
    // Room for the pages a bulk write dirties (rows, two indexes, ancestors), so that a
    // transaction does not spill them to the journal before its commit. Pages are read
    // with pread into this cache: a memory map of the whole file would hold the pages of
    // every row ever read in the process's memory (a large session's initial sync reads
    // them all).
    sqlite3_exec(m_db, "PRAGMA cache_size = -8192;", nullptr, nullptr, nullptr);
    // The cache_size result above is not checked: a failure only leaves SQLite's default cache
    // size.
    m_eventDBPath = location;
    // Called while initialize holds m_dbMutex, as its name requires.
    countParkedLocked();
    // The signature store sits beside the database: "/d/s1/event.db" gives "/d/s1/sign". A
    // location with no slash gives "/sign".
    size_t slash = location.rfind('/');
    m_signPath = (slash == ustring::npos ? ustring() : location.substr(0, slash)) + "/sign";
    return 0;
}

// The paths are cleared even when nothing is open. The prepared statements (m_write, m_cache) are
// finalized before sqlite3_close, since SQLite will not fully close a connection with live
// statements. The lock file is released only after the close.
void FileEventDB::destroy()
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    m_eventDBPath.clear();
    m_signPath.clear();
    if (!m_db) {
        Logger::LogMsg(Logger::L_INFO, COMPONENT,
                       "[INFO] event-db.cpp(%d): FileEventDB has been deinitialzed (no-op)\n",
                       __LINE__);
        return;
    }
    m_write.reset();
    m_cache.reset();
    sqlite3_close(m_db);
    m_db = nullptr;
    m_lock.reset();
    Logger::LogMsg(Logger::L_INFO, COMPONENT,
                   "[INFO] event-db.cpp(%d): FileEventDB has been deinitialzed\n", __LINE__);
}

// Takes no lock of its own; callers hold m_dbMutex. operator[] creates an empty slot on the first
// use of sql, and the slot is prepared only once. A failed prepare erases the slot, so the next
// call tries again.
sqlite3_stmt *FileEventDB::cachedStatement(const char *sql)
{
    if (!m_db)
        return nullptr;
    if (!m_cache)
        m_cache.reset(new StatementCache);
    Statement &slot = m_cache->statements[sql];
    if (!slot) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
            SQLITE_OK) {
            Logger::LogMsg(Logger::L_ERR, COMPONENT,
                           "[ERROR] event-db.cpp(%d): sqlite3_prepare_v2 error. errmsg: [%s]\n",
                           __LINE__, sqlite3_errmsg(m_db));
            // raw is normally null after a failed prepare; finalizing null does nothing.
            sqlite3_finalize(raw);
            m_cache->statements.erase(sql);
            return nullptr;
        }
        slot.reset(raw);
    }
    return slot.get();
}

// Callers hold m_dbMutex, as for cachedStatement. Returns SQLITE_ERROR when the statement cannot
// be prepared.
int FileEventDB::runCached(const char *sql)
{
    StatementUse stmt(cachedStatement(sql));
    if (!stmt)
        return SQLITE_ERROR;
    int rc = sqlite3_step(stmt.get());
    // BEGIN and COMMIT finish with SQLITE_DONE; both DONE and ROW count as success, and any other
    // code is returned as is.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// "/d/s1/event.db" gives "/d/s1/event.db.lock".
std::string FileEventDB::LockPathOf(const ustring &location)
{
    return std::string(location.c_str_utf8()) + ".lock";
}

int FileEventDB::getEventInfo(const ustring &path, DBFileInfo &info)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Cleared first, so an empty info.path after the call tells "no row" or "error" apart from a
    // found record. The other fields are left as they were in those cases.
    info.path.clear();
    if (path.empty()) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): The strpath is empty.\n", __LINE__);
        return -1;
    }
    StatementUse stmt(cachedStatement(SELECT_ROW));
    sqlite3_stmt *raw = stmt.get();
    if (!raw) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): sqlite3_prepare_v2 error. event-path: [%s], "
                       "errmsg: [%s]\n",
                       __LINE__, path.c_str_utf8(), m_db ? sqlite3_errmsg(m_db) : "not open");
        return -1;
    }
    // SQLITE_STATIC means SQLite does not copy the text. path must stay alive until the step
    // below, which it does because it is the caller's reference.
    sqlite3_bind_text(raw, 1, path.c_str_utf8(), static_cast<int>(path.size()), SQLITE_STATIC);
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) {
        Logger::LogMsg(Logger::L_INFO, COMPONENT,
                       "[INFO] event-db.cpp(%d): No record for event-path: [%s]\n", __LINE__,
                       path.c_str_utf8());
        return 0;
    }
    if (rc != SQLITE_ROW) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): sqlite3_step error. event-path: [%s], errmsg: "
                       "[%s]\n",
                       __LINE__, path.c_str_utf8(), sqlite3_errmsg(m_db));
        return -1;
    }
    uint64_t row_id = 0;
    readRow(raw, info, row_id);
    // Only files get a signature path; directories get an empty one.
    info.signaturePath = info.IsFile() ? signatureFile(row_id) : ustring();
    return 1;
}

// Takes no lock: it runs while the caller holds m_dbMutex. The signature's place is derived from
// the row id of the stored record, so the record must already be written.
int FileEventDB::signatureTarget(const DBFileInfo &info, ustring &target)
{
    EventInfo row;
    // Both 0 (no row) and -1 (error) mean there is no row id to name the file after.
    if (contains(info.path.c_str_utf8(), row) != 1) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): missing record while updating signature (%s)\n",
                       __LINE__, info.path.c_str_utf8());
        return -1;
    }
    target = signatureFile(row.row_id);
    return 0;
}

// Static and free of the database, so it can run after m_dbMutex is released. The folder is the
// target up to its last '/': "/d/sign/12/.34" gives "/d/sign/12".
int FileEventDB::moveSignature(const ustring &from, const ustring &target)
{
    ustring folder = target.substr(0, target.rfind('/'));
    if (MakePrivateDirs(folder) != 0) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): Failed to Create folder at [%s].\n", __LINE__,
                       folder.c_str_utf8());
        return -1;
    }
    // Not synced: a signature is a cache of the synced content. One lost or damaged by a
    // crash only makes the next upload of the file go whole.
    if (rename(from.c_str_utf8(), target.c_str_utf8()) != 0) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-db.cpp(%d): Failed to rename from [%s] to [%s]\n.", __LINE__,
                       from.c_str_utf8(), target.c_str_utf8());
        return -1;
    }
    return 0;
}

// Callers hold m_dbMutex. Returns 1 with info filled, 0 when no row has utf8_path, and -1 when the
// statement cannot be prepared or fails.
int FileEventDB::contains(const char *utf8_path, EventInfo &info)
{
    StatementUse stmt(cachedStatement(SELECT_SYNC_ID));
    sqlite3_stmt *raw = stmt.get();
    if (!raw)
        return -1;
    // A length of -1 makes SQLite read up to the terminating NUL.
    sqlite3_bind_text(raw, 1, utf8_path, -1, SQLITE_STATIC);
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW)
        return -1;
    info.row_id = columnU64(raw, 0);
    info.sync_id = columnU64(raw, 1);
    return 1;
}

int FileEventDB::getSyncIds(const std::vector<ustring> &paths, std::vector<int> &found,
                            std::vector<uint64_t> &sync_ids)
{
    // Every entry starts at -1, so a path whose step fails with an error keeps -1. The call still
    // returns 0 in that case.
    found.assign(paths.size(), -1);
    sync_ids.assign(paths.size(), 0);
    std::lock_guard<std::mutex> lock(m_dbMutex);
    StatementUse stmt(cachedStatement(SELECT_SYNC_ID));
    sqlite3_stmt *raw = stmt.get();
    if (!raw)
        return -1;
    // One read transaction: the rows are seen as of one moment and the database is not
    // locked and released once per path.
    bool in_transaction = runCached("BEGIN;") == SQLITE_OK;
    for (size_t i = 0; i < paths.size(); ++i) {
        sqlite3_bind_text(raw, 1, paths[i].c_str_utf8(), -1, SQLITE_STATIC);
        int rc = sqlite3_step(raw);
        if (rc == SQLITE_ROW) {
            found[i] = 1;
            sync_ids[i] = columnU64(raw, 1);
        } else if (rc == SQLITE_DONE) {
            found[i] = 0;
        }
        // The reset lets the statement be bound and stepped again for the next path; the new
        // binding replaces the old one.
        sqlite3_reset(raw);
    }
    // A read-only transaction, so COMMIT only ends it; its result does not change what was read.
    if (in_transaction)
        runCached("COMMIT;");
    return 0;
}

int FileEventDB::getSyncId(uint64_t &id)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    StatementUse stmt(cachedStatement("SELECT value FROM config_table WHERE key = 'sync_id';"));
    sqlite3_stmt *raw = stmt.get();
    // Returns -1 when the database is not open, the statement cannot be prepared, or the sync_id
    // row is missing.
    if (!raw || sqlite3_step(raw) != SQLITE_ROW)
        return -1;
    // Read as unsigned text: sync ids may exceed the signed 64-bit range.
    id = strtoull(columnText(raw, 0), nullptr, 10);
    return 0;
}

// A compare-and-set done by the WHERE clause: with expected 5 and id 9, the row changes only if
// its text is still '5'. m_dbMutex keeps other writes through this object from running between the
// check and the write.
int FileEventDB::setSyncIdIf(uint64_t expected, uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    char sql[1024];
    // Only two formatted integers go into the text, so it stays far below the buffer size and
    // needs no escaping.
    snprintf(sql, sizeof(sql),
             "UPDATE config_table SET value = '%llu' WHERE key = 'sync_id' AND value = '%llu';",
             static_cast<unsigned long long>(id), static_cast<unsigned long long>(expected));
    if (!m_db || sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    // sqlite3_changes counts the rows the UPDATE changed: 1 means stored, 0 means the value was no
    // longer expected.
    return sqlite3_changes(m_db) > 0 ? 1 : 0;
}

// Stores id unconditionally. An UPDATE that matches no row still succeeds, so 0 is returned even
// without a sync_id row; the schema inserts that row on every open.
int FileEventDB::setSyncId(uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_dbMutex);
    char sql[1024];
    snprintf(sql, sizeof(sql), "UPDATE config_table SET value = '%llu' WHERE key = 'sync_id';",
             static_cast<unsigned long long>(id));
    if (!m_db || sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    return 0;
}
