// SPDX-License-Identifier: MPL-2.0
// Queries and updates of the server database.
#include "server/store.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <utility>

namespace srv
{

namespace
{

// Schema script, run whole by open. Every statement uses IF NOT EXISTS, so running it on a
// database that already has some tables only adds what is absent. journal is append-only with
// AUTOINCREMENT, so a sync id is never handed out twice. current keeps one row per (view_id,
// path), with parent and max_id for listing directories and spotting changes below them. The
// sha256 of content, the token of tokens and the name and token of users are unique, so a
// duplicate insert of those fails.
const char *kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL,
                                 token TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS views(id INTEGER PRIMARY KEY, name TEXT NOT NULL,
                                 quota INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS grants(view_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
                                  mode TEXT NOT NULL, PRIMARY KEY(view_id, user_id));
CREATE TABLE IF NOT EXISTS content(id INTEGER PRIMARY KEY, md4 TEXT NOT NULL,
                                   sha256 TEXT UNIQUE NOT NULL, size INTEGER NOT NULL,
                                   pruned INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS content_md4 ON content(md4, size);
CREATE TABLE IF NOT EXISTS journal(sync_id INTEGER PRIMARY KEY AUTOINCREMENT,
    view_id INTEGER NOT NULL, path TEXT NOT NULL, is_dir INTEGER NOT NULL,
    is_removed INTEGER NOT NULL, content_id INTEGER NOT NULL, mtime INTEGER NOT NULL,
    origin TEXT NOT NULL, time INTEGER NOT NULL, computer_name TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS journal_view_content ON journal(view_id, content_id);
CREATE TABLE IF NOT EXISTS current(view_id INTEGER NOT NULL, path TEXT NOT NULL,
    parent TEXT NOT NULL, sync_id INTEGER NOT NULL, max_id INTEGER NOT NULL,
    is_dir INTEGER NOT NULL, is_removed INTEGER NOT NULL, content_id INTEGER NOT NULL,
    mtime INTEGER NOT NULL, origin TEXT NOT NULL, PRIMARY KEY(view_id, path));
CREATE INDEX IF NOT EXISTS current_sync ON current(view_id, sync_id);
CREATE INDEX IF NOT EXISTS current_parent ON current(view_id, parent, sync_id);
CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, user_id INTEGER NOT NULL,
    view_id INTEGER NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,
    hash TEXT NOT NULL, is_delta INTEGER NOT NULL, held TEXT NOT NULL,
    has_answer INTEGER NOT NULL, ans_sync_id INTEGER NOT NULL, ans_max_id INTEGER NOT NULL,
    ans_hash TEXT NOT NULL, ans_size INTEGER NOT NULL, ans_is_delta INTEGER NOT NULL,
    ans_mtime INTEGER NOT NULL, ans_data TEXT NOT NULL, ans_data_len INTEGER NOT NULL,
    last_use INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id, last_use);
CREATE INDEX IF NOT EXISTS tokens_last_use ON tokens(last_use);
CREATE TABLE IF NOT EXISTS faults(id INTEGER PRIMARY KEY, kind TEXT NOT NULL,
    arg INTEGER NOT NULL, action TEXT NOT NULL, command INTEGER NOT NULL,
    view_id INTEGER NOT NULL, path TEXT NOT NULL, count INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS small_blobs(sha256 TEXT PRIMARY KEY, data BLOB NOT NULL)
    WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS delta_blobs(sha256 TEXT PRIMARY KEY, basis TEXT NOT NULL)
    WITHOUT ROWID;
)SQL";
// Added by schema 5 (history): columns that databases of an older server gain through
// ALTER TABLE (a fresh database has them from the script above), and the indexes of the
// history requests.
const char *kHistoryIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS journal_view_path ON journal(view_id, path, sync_id);
CREATE INDEX IF NOT EXISTS current_content ON current(view_id, content_id);
)SQL";
// One column that a database made by an older server lacks. AddMissingColumns adds it with ALTER
// TABLE.
struct AddedColumn {
    const char *table;
    const char *column;
    // Appended verbatim after the column name. SQLite only accepts ADD COLUMN ... NOT NULL with a
    // non-null default, which is why each entry carries one.
    const char *declaration;
};
// Must stay in step with kSchema: each column listed here also appears in its table's CREATE
// statement, so a fresh database already has it and it is skipped.
const AddedColumn kAddedColumns[] = {
    {"journal", "computer_name", "TEXT NOT NULL DEFAULT ''"},
    {"content", "pruned", "INTEGER NOT NULL DEFAULT 0"},
};

bool HasColumn(SqlDb &db, const std::string &table, const std::string &column)
{
    std::string sql = "PRAGMA table_info(" + table + ")";
    SqlStmt s(db, sql.c_str());
    while (s.step() == SQLITE_ROW)
        if (s.text(1) == column)
            return true;
    return false;
}

// Runs inside open's write transaction, after kSchema. It stops at the first failing ALTER and
// returns -1, leaving the commit to open. The history indexes are created last because they sit on
// columns that exist in every schema.
int AddMissingColumns(SqlDb &db)
{
    for (const AddedColumn &c : kAddedColumns) {
        if (HasColumn(db, c.table, c.column))
            continue;
        std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " +
                          c.declaration;
        if (db.exec(sql.c_str()) < 0)
            return -1;
    }
    return db.exec(kHistoryIndexes);
}

// Stored in the database's user_version once the script above has run; raise it whenever
// the script changes, so that databases made by an older server get the additions.
const int kSchemaVersion = 5;

// Column order is fixed by ReadEntry's indexes 0 to 10. The query must alias the path table as c
// and content as k. k comes through a LEFT JOIN, so a row whose content_id names no content row
// still appears.
const char *kEntryColumns =
    "c.sync_id, c.max_id, c.path, c.is_dir, c.is_removed, c.content_id, c.mtime, c.origin, "
    "k.md4, k.sha256, k.size";

// Reads only the eleven columns of kEntryColumns and leaves computer_name as it was. Callers that
// select it read it themselves, as listJournal does at index 11.
void ReadEntry(SqlStmt &s, Entry &e)
{
    e.sync_id = s.u64(0);
    e.max_id = s.u64(1);
    e.path = s.text(2);
    e.is_dir = s.i64(3) != 0;
    e.is_removed = s.i64(4) != 0;
    e.content_id = s.u64(5);
    // mtime is kept to its low 32 bits, the width of Entry::mtime.
    e.mtime = static_cast<uint32_t>(s.u64(6));
    e.origin = s.text(7);
    e.md4 = s.text(8);
    e.sha256 = s.text(9);
    e.size = s.u64(10);
}

// For example, Select("FROM current c ...") gives "SELECT c.sync_id, ..., k.size FROM current c
// ...".
std::string Select(const char *from_where)
{
    return std::string("SELECT ") + kEntryColumns + " " + from_where;
}

// The same order serves three places: BindToken's positions 1 to 19, ReadToken's indexes 0 to 18
// and the 19 placeholders of the INSERT statements. A new column must go into all of them at the
// same position.
const char *kTokenColumns =
    "token, user_id, view_id, kind, path, size, hash, is_delta, held, has_answer, ans_sync_id, "
    "ans_max_id, ans_hash, ans_size, ans_is_delta, ans_mtime, ans_data, ans_data_len, last_use";

// Booleans are stored as 1 or 0. Unsigned fields are bound through int64_t, the integer type the
// statement binds.
void BindToken(SqlStmt &s, const TokenRow &t)
{
    s.bind(1, t.token)
        .bind(2, static_cast<int64_t>(t.user_id))
        .bind(3, static_cast<int64_t>(t.view_id))
        .bind(4, t.kind)
        .bind(5, t.path)
        .bind(6, static_cast<int64_t>(t.size))
        .bind(7, t.hash)
        .bind(8, t.is_delta ? 1 : 0)
        .bind(9, t.held)
        .bind(10, t.has_answer ? 1 : 0)
        .bind(11, static_cast<int64_t>(t.ans_sync_id))
        .bind(12, static_cast<int64_t>(t.ans_max_id))
        .bind(13, t.ans_hash)
        .bind(14, static_cast<int64_t>(t.ans_size))
        .bind(15, t.ans_is_delta ? 1 : 0)
        .bind(16, static_cast<int64_t>(t.ans_mtime))
        .bind(17, t.ans_data)
        .bind(18, static_cast<int64_t>(t.ans_data_len))
        .bind(19, t.last_use);
}

// The inverse of BindToken. A nonzero integer reads back as true, and ans_mtime is narrowed to 32
// bits.
void ReadToken(SqlStmt &s, TokenRow &t)
{
    t.token = s.text(0);
    t.user_id = s.u64(1);
    t.view_id = s.u64(2);
    t.kind = s.text(3);
    t.path = s.text(4);
    t.size = s.u64(5);
    t.hash = s.text(6);
    t.is_delta = s.i64(7) != 0;
    t.held = s.text(8);
    t.has_answer = s.i64(9) != 0;
    t.ans_sync_id = s.u64(10);
    t.ans_max_id = s.u64(11);
    t.ans_hash = s.text(12);
    t.ans_size = s.u64(13);
    t.ans_is_delta = s.i64(14) != 0;
    t.ans_mtime = static_cast<uint32_t>(s.u64(15));
    t.ans_data = s.text(16);
    t.ans_data_len = s.u64(17);
    t.last_use = s.i64(18);
}

// Column order matches the SELECT lists of listFaults and peekFault.
void ReadFault(SqlStmt &s, FaultRow &f)
{
    f.id = s.u64(0);
    f.kind = s.text(1);
    f.arg = s.i64(2);
    f.action = s.text(3);
    f.command = s.i64(4);
    f.view_id = s.i64(5);
    f.path = s.text(6);
    f.count = s.i64(7);
}

// True for top itself and for any path inside it. The character after the prefix must be '/', so
// "/a/x" lies below "/a" but "/ab" does not. A top of "/" covers every path.
bool PathAtOrBelow(const std::string &path, const std::string &top)
{
    if (top == "/" || path == top)
        return true;
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
           path[top.size()] == '/';
}

// A fault field left at its wildcard matches anything: an empty action or path, or a negative
// command or view_id. Every field that is set must agree with the probe.
bool FaultMatches(const FaultRow &f, const FaultProbe &p)
{
    if (!f.action.empty() && f.action != p.action)
        return false;
    if (f.command >= 0 && f.command != p.command)
        return false;
    if (f.view_id >= 0 && f.view_id != p.view_id)
        return false;
    if (!f.path.empty() && !PathAtOrBelow(p.path, f.path))
        return false;
    return true;
}

} // namespace

std::vector<std::string> Ancestors(const std::string &path)
{
    std::vector<std::string> out;
    // The search starts at index 1, so the leading '/' yields no empty prefix. Each later '/'
    // yields the text before it: "/a/b/c" stops at 2 and 4, giving "/a" and "/a/b". "/a" yields
    // nothing.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        out.push_back(path.substr(0, pos));
    return out;
}

std::string ParentPath(const std::string &path)
{
    size_t pos = path.rfind('/');
    // A slash at 0 ("/a") or no slash at all both give the root "/". Otherwise the text before the
    // last slash is the parent: "/a/b" gives "/a".
    if (pos == 0 || pos == std::string::npos)
        return "/";
    return path.substr(0, pos);
}

int Store::open(const std::string &root)
{
    // Set before opening, so root() holds the directory even when open fails.
    m_root = root;
    if (m_db.open(root + "/server.sqlite") < 0)
        return -1;
    // Every connection opens the database; only the first one after an upgrade needs the
    // script.
    {
        // A new database reads user_version 0, so it falls through and gets the whole script. A
        // database already at or past kSchemaVersion returns without taking the writer lock.
        SqlStmt v(m_db, "PRAGMA user_version");
        if (v.step() == SQLITE_ROW && v.i64(0) >= kSchemaVersion)
            return 0;
    }
    // Script, added columns and the version stamp share one transaction and are committed
    // together, and the stamp is written last. A failure before the commit leaves the version
    // unraised, so the next open runs the upgrade again.
    SqlWriteTxn txn(m_db);
    if (!txn.ok() || m_db.exec(kSchema) < 0 || AddMissingColumns(m_db) < 0 ||
        m_db.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) < 0)
        return -1;
    return txn.commit();
}

int Store::addUser(const std::string &name, const std::string &token, uint64_t &id)
{
    SqlStmt s(m_db, "INSERT INTO users(name, token) VALUES(?, ?)");
    // name and token are both unique, so a second user with either fails here. id is written only
    // on success.
    if (s.bind(1, name).bind(2, token).run() < 0)
        return -1;
    id = static_cast<uint64_t>(m_db.lastInsertId());
    return 0;
}

int Store::setToken(const std::string &name, const std::string &token)
{
    SqlStmt s(m_db, "UPDATE users SET token = ? WHERE name = ?");
    if (s.bind(1, token).bind(2, name).run() < 0)
        return -1;
    // Exactly one row must change: an unknown name gives -1. A token already held by another user
    // fails the UNIQUE constraint in run.
    return m_db.changes() == 1 ? 0 : -1;
}

uint64_t Store::userByToken(const std::string &token)
{
    // Every token is compared in full, so the time taken tells nothing about how much of
    // a guessed token was right.
    SqlStmt s(m_db, "SELECT id, token FROM users");
    // Stays 0 when no row matches, so 0 is the "no user" answer. An empty token is never compared,
    // so it never finds a user.
    uint64_t found = 0;
    while (s.step() == SQLITE_ROW) {
        std::string t = s.text(1);
        if (t.size() == token.size() && !token.empty() &&
            CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0)
            found = s.u64(0);
    }
    return found;
}

uint64_t Store::userByName(const std::string &name)
{
    SqlStmt s(m_db, "SELECT id FROM users WHERE name = ?");
    s.bind(1, name);
    // 0 when no user has the name.
    return s.step() == SQLITE_ROW ? s.u64(0) : 0;
}

int Store::addView(const std::string &name, uint64_t id, uint64_t quota, uint64_t &out_id)
{
    SqlStmt s(m_db, "INSERT INTO views(id, name, quota) VALUES(?, ?, ?)");
    // With id 0, NULL is bound, so SQLite picks the new row's key. A nonzero id is used as given
    // and fails if that view exists. lastInsertId returns the key in both cases.
    if (id == 0)
        s.bindNull(1);
    else
        s.bind(1, static_cast<int64_t>(id));
    if (s.bind(2, name).bind(3, static_cast<int64_t>(quota)).run() < 0)
        return -1;
    out_id = static_cast<uint64_t>(m_db.lastInsertId());
    return 0;
}

bool Store::viewExists(uint64_t view_id)
{
    SqlStmt s(m_db, "SELECT 1 FROM views WHERE id = ?");
    s.bind(1, static_cast<int64_t>(view_id));
    return s.step() == SQLITE_ROW;
}

uint64_t Store::viewQuota(uint64_t view_id)
{
    SqlStmt s(m_db, "SELECT quota FROM views WHERE id = ?");
    s.bind(1, static_cast<int64_t>(view_id));
    // A missing view gives 0, the same answer as a view whose quota is 0.
    return s.step() == SQLITE_ROW ? s.u64(0) : 0;
}

int Store::setQuota(uint64_t view_id, uint64_t quota)
{
    SqlStmt s(m_db, "UPDATE views SET quota = ? WHERE id = ?");
    if (s.bind(1, static_cast<int64_t>(quota)).bind(2, static_cast<int64_t>(view_id)).run() < 0)
        return -1;
    // An unknown view changes no row and gives -1.
    return m_db.changes() == 1 ? 0 : -1;
}

int Store::grant(uint64_t view_id, uint64_t user_id, const std::string &mode)
{
    // "none" removes the grant row. Any other mode is stored as given, without checking its value.
    if (mode == "none") {
        SqlStmt s(m_db, "DELETE FROM grants WHERE view_id = ? AND user_id = ?");
        return s.bind(1, static_cast<int64_t>(view_id)).bind(2, static_cast<int64_t>(user_id)).run();
    }
    // (view_id, user_id) is the primary key, so REPLACE overwrites an earlier mode rather than
    // adding a second row.
    SqlStmt s(m_db, "INSERT OR REPLACE INTO grants(view_id, user_id, mode) VALUES(?, ?, ?)");
    return s.bind(1, static_cast<int64_t>(view_id))
        .bind(2, static_cast<int64_t>(user_id))
        .bind(3, mode)
        .run();
}

std::string Store::grantMode(uint64_t view_id, uint64_t user_id)
{
    // The JOIN makes a grant count only while its view row exists. Without a grant the answer is
    // "".
    SqlStmt s(m_db, "SELECT g.mode FROM grants g JOIN views v ON v.id = g.view_id "
                    "WHERE g.view_id = ? AND g.user_id = ?");
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, static_cast<int64_t>(user_id));
    return s.step() == SQLITE_ROW ? s.text(0) : std::string();
}

bool Store::current(uint64_t view_id, const std::string &path, Entry &out)
{
    std::string sql =
        Select("FROM current c LEFT JOIN content k ON k.id = c.content_id "
               "WHERE c.view_id = ? AND c.path = ?");
    SqlStmt s(m_db, sql.c_str());
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, path);
    if (s.step() != SQLITE_ROW)
        return false;
    ReadEntry(s, out);
    return true;
}

bool Store::journalRow(uint64_t sync_id, uint64_t &view_id, Entry &out)
{
    // sync_id is selected twice, so ReadEntry's max_id equals the row's sync id. view_id is
    // appended as column 11, past ReadEntry's columns.
    SqlStmt s(m_db, "SELECT c.sync_id, c.sync_id, c.path, c.is_dir, c.is_removed, c.content_id, "
                    "c.mtime, c.origin, k.md4, k.sha256, k.size, c.view_id FROM journal c "
                    "LEFT JOIN content k ON k.id = c.content_id WHERE c.sync_id = ?");
    s.bind(1, static_cast<int64_t>(sync_id));
    if (s.step() != SQLITE_ROW)
        return false;
    ReadEntry(s, out);
    view_id = s.u64(11);
    return true;
}

int Store::liveBelow(uint64_t view_id, const std::string &dir, std::vector<Entry> &out)
{
    // Paths below dir lie between dir + "/" and dir + "0" ('0' follows '/').
    std::string lo = dir == "/" ? "/" : dir + "/";
    // For dir "/a": lo "/a/" and hi "/a0". "/a/b" falls between them, while "/ab" and "/a0" sort
    // at or after hi. The strict ">" leaves out dir itself. For "/", the range covers every path
    // that starts with '/', except "/".
    std::string hi = dir == "/" ? "0" : dir + "0";
    std::string sql = Select("FROM current c LEFT JOIN content k ON k.id = c.content_id "
                             "WHERE c.view_id = ? AND c.path > ? AND c.path < ? "
                             "AND c.is_removed = 0 ORDER BY c.path");
    SqlStmt s(m_db, sql.c_str());
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, lo).bind(3, hi);
    int rc;
    // Rows are appended to out, which is not cleared. A step that ends in anything but SQLITE_DONE
    // gives -1, with the rows read so far left in out.
    while ((rc = s.step()) == SQLITE_ROW) {
        out.emplace_back();
        ReadEntry(s, out.back());
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

int Store::listCurrent(uint64_t view_id, bool with_removed, std::vector<Entry> &out)
{
    std::string sql = Select("FROM current c LEFT JOIN content k ON k.id = c.content_id "
                             "WHERE c.view_id = ? AND (? OR c.is_removed = 0) ORDER BY c.path");
    SqlStmt s(m_db, sql.c_str());
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, with_removed ? 1 : 0);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        out.emplace_back();
        ReadEntry(s, out.back());
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

int Store::listJournal(uint64_t view_id, uint64_t since, std::vector<Entry> &out)
{
    // since is exclusive and rows come in sync id order. A caller can therefore pass the last sync
    // id it saw to get only later changes.
    SqlStmt s(m_db, "SELECT c.sync_id, c.sync_id, c.path, c.is_dir, c.is_removed, c.content_id, "
                    "c.mtime, c.origin, k.md4, k.sha256, k.size, c.computer_name FROM journal c "
                    "LEFT JOIN content k ON k.id = c.content_id "
                    "WHERE c.view_id = ? AND c.sync_id > ? ORDER BY c.sync_id");
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, static_cast<int64_t>(since));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        out.emplace_back();
        ReadEntry(s, out.back());
        out.back().computer_name = s.text(11);
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

uint64_t Store::quotaUse(uint64_t view_id)
{
    // The inner JOIN drops rows with no content row, and directories and removed paths are
    // filtered out. COALESCE turns an empty view's NULL sum into 0.
    SqlStmt s(m_db, "SELECT COALESCE(SUM(k.size), 0) FROM current c JOIN content k "
                    "ON k.id = c.content_id WHERE c.view_id = ? AND c.is_removed = 0 "
                    "AND c.is_dir = 0");
    s.bind(1, static_cast<int64_t>(view_id));
    return s.step() == SQLITE_ROW ? s.u64(0) : 0;
}

uint64_t Store::writeRow(uint64_t view_id, const Entry &e)
{
    // The journal row goes first because its AUTOINCREMENT key is the sync id that the current row
    // and the ancestors record. time is taken from the server clock in seconds since the Unix
    // epoch.
    SqlStmt j(m_db, "INSERT INTO journal(view_id, path, is_dir, is_removed, content_id, mtime, "
                    "origin, time, computer_name) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, strftime('%s','now'), ?)");
    j.bind(1, static_cast<int64_t>(view_id))
        .bind(2, e.path)
        .bind(3, e.is_dir ? 1 : 0)
        .bind(4, e.is_removed ? 1 : 0)
        .bind(5, static_cast<int64_t>(e.content_id))
        .bind(6, static_cast<int64_t>(e.mtime))
        .bind(7, e.origin)
        .bind(8, e.computer_name);
    // Returns 0 without undoing earlier steps. Undoing them is left to the caller's enclosing
    // transaction.
    if (j.run() < 0)
        return 0;
    uint64_t sync_id = static_cast<uint64_t>(m_db.lastInsertId());
    // REPLACE overwrites the path's previous current row. A fresh write starts with max_id equal
    // to its own sync id.
    SqlStmt c(m_db, "INSERT OR REPLACE INTO current(view_id, path, parent, sync_id, max_id, "
                    "is_dir, is_removed, content_id, mtime, origin) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    c.bind(1, static_cast<int64_t>(view_id))
        .bind(2, e.path)
        .bind(3, ParentPath(e.path))
        .bind(4, static_cast<int64_t>(sync_id))
        .bind(5, static_cast<int64_t>(sync_id))
        .bind(6, e.is_dir ? 1 : 0)
        .bind(7, e.is_removed ? 1 : 0)
        .bind(8, static_cast<int64_t>(e.content_id))
        .bind(9, static_cast<int64_t>(e.mtime))
        .bind(10, e.origin);
    if (c.run() < 0)
        return 0;
    // Raises max_id on each ancestor so that a directory's max_id is the newest change at or below
    // it. Writing "/a/b/c" as sync id 42 sets max_id 42 on "/a" and "/a/b". The root has no entry
    // in Ancestors and is not touched. An ancestor with no current row simply matches no row.
    SqlStmt up(m_db, "UPDATE current SET max_id = ? WHERE view_id = ? AND path = ?");
    for (const std::string &a : Ancestors(e.path)) {
        // The prepared statement must be reset before it can be bound and run again for the next
        // ancestor.
        up.reset();
        if (up.bind(1, static_cast<int64_t>(sync_id))
                .bind(2, static_cast<int64_t>(view_id))
                .bind(3, a)
                .run() < 0)
            return 0;
    }
    return sync_id;
}

bool Store::contentById(uint64_t id, ContentRow &out)
{
    SqlStmt s(m_db, "SELECT id, md4, sha256, size FROM content WHERE id = ?");
    s.bind(1, static_cast<int64_t>(id));
    if (s.step() != SQLITE_ROW)
        return false;
    out.id = s.u64(0);
    out.md4 = s.text(1);
    out.sha256 = s.text(2);
    out.size = s.u64(3);
    return true;
}

bool Store::contentBySha(const std::string &sha, ContentRow &out)
{
    SqlStmt s(m_db, "SELECT id, md4, sha256, size FROM content WHERE sha256 = ?");
    s.bind(1, sha);
    if (s.step() != SQLITE_ROW)
        return false;
    out.id = s.u64(0);
    out.md4 = s.text(1);
    out.sha256 = s.text(2);
    out.size = s.u64(3);
    return true;
}

uint64_t Store::addContent(const std::string &md4, const std::string &sha, uint64_t size)
{
    ContentRow row;
    // sha256 is unique, so an existing row is reused. Its stored md4 and size are kept, whatever
    // the caller passed.
    if (contentBySha(sha, row)) {
        // The caller has just stored the bytes again: a pruned content is whole once more.
        SqlStmt again(m_db, "UPDATE content SET pruned = 0 WHERE id = ? AND pruned != 0");
        // Returns 0 if the update fails, otherwise the existing id.
        return again.bind(1, static_cast<int64_t>(row.id)).run() < 0 ? 0 : row.id;
    }
    SqlStmt s(m_db, "INSERT INTO content(md4, sha256, size) VALUES(?, ?, ?)");
    if (s.bind(1, md4).bind(2, sha).bind(3, static_cast<int64_t>(size)).run() < 0)
        return 0;
    return static_cast<uint64_t>(m_db.lastInsertId());
}

int Store::putSmallBlob(const std::string &sha, const std::string &bytes)
{
    // Keyed by sha256. When the blob is already present the insert is ignored and the stored bytes
    // stay as they were.
    SqlStmt s(m_db, "INSERT OR IGNORE INTO small_blobs(sha256, data) VALUES(?, ?)");
    return s.bind(1, sha).bindBlob(2, bytes).run();
}

bool Store::smallBlob(const std::string &sha, std::string &bytes)
{
    SqlStmt s(m_db, "SELECT data FROM small_blobs WHERE sha256 = ?");
    if (s.bind(1, sha).step() != SQLITE_ROW)
        return false;
    bytes = s.blob(0);
    return true;
}

int Store::putDeltaBlob(const std::string &sha, const std::string &basis)
{
    SqlStmt s(m_db, "INSERT OR IGNORE INTO delta_blobs(sha256, basis) VALUES(?, ?)");
    // Like putSmallBlob: the first basis recorded for a sha256 is kept.
    return s.bind(1, sha).bind(2, basis).run();
}

bool Store::deltaBlob(const std::string &sha, std::string &basis)
{
    SqlStmt s(m_db, "SELECT basis FROM delta_blobs WHERE sha256 = ?");
    if (s.bind(1, sha).step() != SQLITE_ROW)
        return false;
    basis = s.text(0);
    return true;
}

uint64_t Store::contentInView(uint64_t view_id, const std::string &md4, uint64_t size)
{
    // The lowest content id with this MD4 and size whose bytes are not pruned and which any
    // journal row of the view names, a past version included. The content_md4 and
    // journal_view_content indexes serve this query.
    SqlStmt s(m_db, "SELECT k.id FROM content k WHERE k.md4 = ? AND k.size = ? AND k.pruned = 0 "
                    "AND EXISTS "
                    "(SELECT 1 FROM journal j WHERE j.view_id = ? AND j.content_id = k.id) "
                    "ORDER BY k.id LIMIT 1");
    s.bind(1, md4).bind(2, static_cast<int64_t>(size)).bind(3, static_cast<int64_t>(view_id));
    return s.step() == SQLITE_ROW ? s.u64(0) : 0;
}

bool Store::contentReferencedInView(uint64_t view_id, uint64_t content_id)
{
    // A pruned content has no bytes left to refer to.
    SqlStmt s(m_db, "SELECT 1 FROM journal WHERE view_id = ? AND content_id = ? AND NOT EXISTS "
                    "(SELECT 1 FROM content WHERE id = ? AND pruned != 0) LIMIT 1");
    s.bind(1, static_cast<int64_t>(view_id))
        .bind(2, static_cast<int64_t>(content_id))
        .bind(3, static_cast<int64_t>(content_id));
    // The short-circuit means content id 0 gives false without stepping the query.
    return content_id != 0 && s.step() == SQLITE_ROW;
}

// Token rows are written without waiting for the disk: after a crash of the machine a
// token may be missing or hold an older state, which only makes the client start its
// transfer over (held upload data is fsynced before its row names it).
int Store::addToken(const TokenRow &t)
{
    // A plain INSERT, so a token that already exists fails on the primary key. saveToken replaces
    // the row instead.
    std::string sql = std::string("INSERT INTO tokens(") + kTokenColumns +
                      ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    // The transaction is opened before the statement is prepared, so the insert runs inside it.
    SqlWriteTxn txn(m_db, SqlWriteTxn::Lazy);
    SqlStmt s(m_db, sql.c_str());
    BindToken(s, t);
    // run must return exactly 0. The answer is otherwise commit's result.
    return txn.ok() && s.run() == 0 ? txn.commit() : -1;
}

bool Store::token(const std::string &token, TokenRow &out)
{
    std::string sql = std::string("SELECT ") + kTokenColumns + " FROM tokens WHERE token = ?";
    SqlStmt s(m_db, sql.c_str());
    s.bind(1, token);
    if (s.step() != SQLITE_ROW)
        return false;
    ReadToken(s, out);
    return true;
}

int Store::saveToken(const TokenRow &t)
{
    // REPLACE rewrites all 19 columns, so the caller passes the whole row and not just the fields
    // that changed.
    std::string sql = std::string("INSERT OR REPLACE INTO tokens(") + kTokenColumns +
                      ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    SqlWriteTxn txn(m_db, SqlWriteTxn::Lazy);
    SqlStmt s(m_db, sql.c_str());
    BindToken(s, t);
    return txn.ok() && s.run() == 0 ? txn.commit() : -1;
}

int Store::deleteToken(const std::string &token)
{
    SqlWriteTxn txn(m_db, SqlWriteTxn::Lazy);
    SqlStmt s(m_db, "DELETE FROM tokens WHERE token = ?");
    return txn.ok() && s.bind(1, token).run() == 0 ? txn.commit() : -1;
}

int Store::expireTokens(int64_t now, int64_t ttl, size_t per_user, std::vector<std::string> &files)
{
    // Tokens are gathered first and deleted after both scans, all in one transaction, so the scans
    // do not read a table that is being deleted from.
    std::vector<std::string> doomed;
    SqlWriteTxn txn(m_db, SqlWriteTxn::Lazy);
    if (!txn.ok())
        return -1;
    {
        SqlStmt s(m_db, "SELECT token, held, ans_data, ans_is_delta FROM tokens WHERE last_use < ?");
        // Idle means last used strictly before now - ttl.
        s.bind(1, now - ttl);
        while (s.step() == SQLITE_ROW) {
            doomed.push_back(s.text(0));
            // held is returned for every doomed token, even when it is "". ans_data is returned as
            // a file only when ans_is_delta is set.
            files.push_back(s.text(1));
            if (s.i64(3) != 0)
                files.push_back(s.text(2));
        }
    }
    // Beyond the bound per user, the least recently used go first. Only the surplus of each
    // user over the bound is read, oldest first through the (user_id, last_use) index, so a
    // user who stays at the bound pays for one token per new one, not for ranking them all.
    std::vector<std::pair<int64_t, int64_t>> surplus;
    {
        // Each user's surplus over the bound. With per_user 3, a user holding 5 tokens gives the
        // row (user, 2).
        SqlStmt over(m_db, "SELECT user_id, COUNT(*) - ? FROM tokens GROUP BY user_id "
                           "HAVING COUNT(*) > ?");
        over.bind(1, static_cast<int64_t>(per_user)).bind(2, static_cast<int64_t>(per_user));
        while (over.step() == SQLITE_ROW)
            surplus.emplace_back(over.i64(0), over.i64(1));
    }
    for (const auto &user : surplus) {
        // The surplus count becomes the LIMIT, so only the oldest few are read. rowid breaks ties
        // between equal last_use times.
        SqlStmt s(m_db, "SELECT token, held, ans_data, ans_is_delta FROM tokens WHERE user_id = ? "
                        "ORDER BY last_use ASC, rowid ASC LIMIT ?");
        s.bind(1, user.first).bind(2, user.second);
        while (s.step() == SQLITE_ROW) {
            doomed.push_back(s.text(0));
            files.push_back(s.text(1));
            if (s.i64(3) != 0)
                files.push_back(s.text(2));
        }
    }
    SqlStmt d(m_db, "DELETE FROM tokens WHERE token = ?");
    for (const std::string &t : doomed) {
        // The delete statement is reset before each rebind. The result of each delete is not
        // checked, and the outcome is commit's result.
        d.reset();
        d.bind(1, t).run();
    }
    return txn.commit();
}

int Store::tokenFiles(std::vector<std::string> &files)
{
    // Same file rule as expireTokens: held always, ans_data only for delta answers. Always returns
    // 0.
    SqlStmt s(m_db, "SELECT held, ans_data, ans_is_delta FROM tokens");
    while (s.step() == SQLITE_ROW) {
        files.push_back(s.text(0));
        if (s.i64(2) != 0)
            files.push_back(s.text(1));
    }
    return 0;
}

int Store::addFault(const FaultRow &f, uint64_t &id)
{
    SqlStmt s(m_db, "INSERT INTO faults(kind, arg, action, command, view_id, path, count) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (s.bind(1, f.kind)
            .bind(2, f.arg)
            .bind(3, f.action)
            .bind(4, f.command)
            .bind(5, f.view_id)
            .bind(6, f.path)
            .bind(7, f.count)
            .run() < 0)
        return -1;
    id = static_cast<uint64_t>(m_db.lastInsertId());
    return 0;
}

int Store::listFaults(std::vector<FaultRow> &out)
{
    // Rows are appended in id order, and the answer is always 0.
    SqlStmt s(m_db, "SELECT id, kind, arg, action, command, view_id, path, count FROM faults "
                    "ORDER BY id");
    while (s.step() == SQLITE_ROW) {
        out.emplace_back();
        ReadFault(s, out.back());
    }
    return 0;
}

int Store::clearFaults(uint64_t id)
{
    // Id 0 clears the whole table. Otherwise only that fault is cleared, and an unknown id deletes
    // nothing.
    if (id == 0)
        return m_db.exec("DELETE FROM faults");
    SqlStmt s(m_db, "DELETE FROM faults WHERE id = ?");
    return s.bind(1, static_cast<int64_t>(id)).run();
}

bool Store::fireFault(const FaultProbe &probe, const std::vector<std::string> &kinds,
                      FaultRow &out)
{
    // Most requests find the table empty; a plain read avoids taking the writer lock.
    {
        SqlStmt any(m_db, "SELECT 1 FROM faults LIMIT 1");
        if (any.step() != SQLITE_ROW)
            return false;
    }
    // The write transaction spans the read and the decrement, so two connections cannot both
    // consume the last firing of a fault.
    SqlWriteTxn txn(m_db);
    if (!txn.ok())
        return false;
    std::vector<FaultRow> all;
    listFaults(all);
    for (const FaultRow &f : all) {
        bool kind_ok = false;
        // An empty kinds list matches no fault, so nothing fires.
        for (const std::string &k : kinds)
            kind_ok = kind_ok || k == f.kind;
        // A count of 0 is used up and is skipped.
        if (!kind_ok || f.count == 0 || !FaultMatches(f, probe))
            continue;
        // A negative count fires without limit and is never decremented. A count of 1 deletes the
        // row, and a higher count drops by one, so 2 leaves 1.
        if (f.count > 0) {
            SqlStmt s(m_db, f.count == 1 ? "DELETE FROM faults WHERE id = ?"
                                         : "UPDATE faults SET count = count - 1 WHERE id = ?");
            if (s.bind(1, static_cast<int64_t>(f.id)).run() < 0)
                return false;
        }
        if (txn.commit() < 0)
            return false;
        // out holds the row as read, with its count from before this firing.
        out = f;
        return true;
    }
    return false;
}

bool Store::consumeFault(uint64_t id)
{
    SqlWriteTxn txn(m_db);
    // Prepared after the transaction starts, so the count is read under the same writer lock as
    // the decrement.
    SqlStmt q(m_db, "SELECT count FROM faults WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    if (!txn.ok() || q.step() != SQLITE_ROW)
        return false;
    int64_t count = q.i64(0);
    // Ends the read statement before another statement writes.
    q.reset();
    if (count > 0) {
        SqlStmt s(m_db, count == 1 ? "DELETE FROM faults WHERE id = ?"
                                   : "UPDATE faults SET count = count - 1 WHERE id = ?");
        if (s.bind(1, static_cast<int64_t>(id)).run() < 0)
            return false;
    }
    // A missing fault or a count of 0 gives false. A negative count gives true without any change,
    // matching its unlimited firing in fireFault.
    return count != 0 && txn.commit() == 0;
}

bool Store::peekFault(const std::string &kind, int command, FaultRow &out)
{
    // Matches on kind and command only, where a fault's negative command matches any. A negative
    // count counts as still live. The other fields come back in out for the caller to check.
    SqlStmt s(m_db, "SELECT id, kind, arg, action, command, view_id, path, count FROM faults "
                    "WHERE kind = ? AND (command < 0 OR command = ?) AND count != 0 "
                    "ORDER BY id LIMIT 1");
    s.bind(1, kind).bind(2, command);
    if (s.step() != SQLITE_ROW)
        return false;
    ReadFault(s, out);
    return true;
}

} // namespace srv
