// SPDX-License-Identifier: MPL-2.0
// SQLite access of the server.
#include "server/sql.h"

#include "log.h"

#include <condition_variable>
#include <map>
#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace srv
{

namespace
{
const char *kComponent = "aerolith_server";

std::mutex &WriterTurn()
{
    static std::mutex turn;
    return turn;
}

// Group commit: a durable commit is written to the log without a flush, and then waits for
// a flush of the log that began after it. One flush serves every commit written before it
// began, so writers that commit together share it instead of flushing one after another
// while they hold the writer's turn.
class LogFlusher
{
public:
    explicit LogFlusher(const std::string &log) : m_log(log) {}

    int waitFlushed()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const uint64_t mine = ++m_written;
        while (m_flushed < mine && m_failed < mine) {
            if (m_flushing) {
                m_changed.wait(lock);
                continue;
            }
            m_flushing = true;
            const uint64_t upto = m_written;
            lock.unlock();
            const int rc = flush();
            lock.lock();
            m_flushing = false;
            if (rc == 0) {
                m_flushed = std::max(m_flushed, upto);
                ++m_flushes;
            } else {
                m_failed = std::max(m_failed, upto);
            }
            m_changed.notify_all();
        }
        return m_flushed >= mine ? 0 : -1;
    }

    uint64_t flushes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_flushes;
    }

private:
    // The log is opened anew each time, so that a log SQLite deleted and made again is the
    // one flushed. A log that is gone was checkpointed into the database file, which
    // SQLite flushed before deleting it.
    int flush()
    {
        int fd = ::open(m_log.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? 0 : -1;
        int rc = fdatasync(fd);
        if (rc != 0)
            Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] sql.cpp(%d): fdatasync %s: %s\n",
                           __LINE__, m_log.c_str(), strerror(errno));
        ::close(fd);
        return rc;
    }

    const std::string m_log;
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_written = 0;
    uint64_t m_flushed = 0;
    uint64_t m_failed = 0;
    uint64_t m_flushes = 0;
    bool m_flushing = false;
};

LogFlusher &FlusherOf(const std::string &db_path)
{
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<LogFlusher>> *flushers =
        new std::map<std::string, std::unique_ptr<LogFlusher>>;
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<LogFlusher> &f = (*flushers)[db_path];
    if (!f)
        f.reset(new LogFlusher(db_path + "-wal"));
    return *f;
}
}

uint64_t LogFlushes(const std::string &db_path)
{
    return FlusherOf(db_path).flushes();
}

SqlDb::~SqlDb()
{
    close();
}

int SqlDb::open(const std::string &path)
{
    close();
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] sql.cpp(%d): open %s: %s\n", __LINE__,
                       path.c_str(), m_db ? sqlite3_errmsg(m_db) : "out of memory");
        close();
        return -1;
    }
    sqlite3_busy_timeout(m_db, 5000);
    // Commits are not flushed by SQLite: a durable one waits for the group flush of the
    // log (SqlWriteTxn). Checkpoints still flush the log before and the database after.
    if (exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") < 0) {
        close();
        return -1;
    }
    m_path = path;
    return 0;
}

void SqlDb::close()
{
    for (auto &kv : m_cache)
        sqlite3_finalize(kv.second);
    m_cache.clear();
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

int SqlDb::exec(const char *sql)
{
    // One statement (BEGIN, COMMIT, a pragma) runs from the cache; a script is parsed.
    if (strchr(sql, ';') == nullptr) {
        SqlStmt s(*this, sql);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
        }
        return rc == SQLITE_DONE ? 0 : -1;
    }
    char *err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] sql.cpp(%d): %s: %s\n", __LINE__, sql,
                       err ? err : "?");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

sqlite3_stmt *SqlDb::take(const std::string &sql)
{
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        sqlite3_stmt *stmt = it->second;
        m_cache.erase(it);
        return stmt;
    }
    sqlite3_stmt *stmt = nullptr;
    if (m_db == nullptr ||
        sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] sql.cpp(%d): prepare %s: %s\n",
                       __LINE__, sql.c_str(), m_db ? sqlite3_errmsg(m_db) : "closed");
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

void SqlDb::give(const std::string &sql, sqlite3_stmt *stmt)
{
    if (stmt == nullptr)
        return;
    // A statement left stepping would hold its read snapshot open.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (m_db == nullptr || !m_cache.emplace(sql, stmt).second)
        sqlite3_finalize(stmt);
}

SqlStmt::SqlStmt(SqlDb &db, const char *sql) : m_db(db), m_sql(sql)
{
    m_stmt = db.take(m_sql);
}

SqlStmt::~SqlStmt()
{
    m_db.give(m_sql, m_stmt);
}

SqlStmt &SqlStmt::bind(int i, int64_t v)
{
    if (m_stmt)
        sqlite3_bind_int64(m_stmt, i, v);
    return *this;
}

SqlStmt &SqlStmt::bind(int i, const std::string &v)
{
    if (m_stmt)
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

SqlStmt &SqlStmt::bindBlob(int i, const std::string &bytes)
{
    if (m_stmt)
        sqlite3_bind_blob(m_stmt, i, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    return *this;
}

SqlStmt &SqlStmt::bindNull(int i)
{
    if (m_stmt)
        sqlite3_bind_null(m_stmt, i);
    return *this;
}

int SqlStmt::step()
{
    if (m_stmt == nullptr)
        return SQLITE_ERROR;
    int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] sql.cpp(%d): step %s: %s\n", __LINE__,
                       sqlite3_sql(m_stmt), sqlite3_errmsg(m_db.handle()));
    return rc;
}

int SqlStmt::run()
{
    int rc = step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : -1;
}

void SqlStmt::reset()
{
    if (m_stmt) {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

std::string SqlStmt::blob(int col) const
{
    const void *p = sqlite3_column_blob(m_stmt, col);
    if (p == nullptr)
        return std::string();
    return std::string(static_cast<const char *>(p),
                       static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
}

std::string SqlStmt::text(int col) const
{
    const unsigned char *p = sqlite3_column_text(m_stmt, col);
    if (p == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char *>(p),
                       static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
}

SqlWriteTxn::SqlWriteTxn(SqlDb &db, Durability durability) : m_db(db)
{
    if (db.handle() == nullptr)
        return;
    if (!sqlite3_get_autocommit(db.handle())) {
        m_joined = true;
        return;
    }
    m_turn = std::unique_lock<std::mutex>(WriterTurn());
    m_lazy = durability == Lazy;
    m_open = db.exec("BEGIN IMMEDIATE") == 0;
    if (!m_open)
        end();
}

SqlWriteTxn::~SqlWriteTxn()
{
    if (m_open)
        m_db.exec("ROLLBACK");
    end();
}

int SqlWriteTxn::commit()
{
    if (m_joined)
        return 0;
    if (!m_open)
        return -1;
    if (m_db.exec("COMMIT") < 0)
        return -1;
    m_open = false;
    end();
    // The flush is waited for after the turn is given up, so that the next writer's commit
    // can join it.
    return m_lazy ? 0 : FlusherOf(m_db.path()).waitFlushed();
}

void SqlWriteTxn::end()
{
    if (m_turn.owns_lock())
        m_turn.unlock();
}

SqlReadTxn::SqlReadTxn(SqlDb &db) : m_db(db)
{
    m_open = db.exec("BEGIN") == 0;
}

SqlReadTxn::~SqlReadTxn()
{
    if (m_open)
        m_db.exec("COMMIT");
}

} // namespace srv
