// SPDX-License-Identifier: MPL-2.0
// FileEventDB: the per-session record of the synced state. For every path known to be in
// sync it keeps the attributes of its last synced version and, for files, the signature
// of that content in a file store beside the database. It also keeps the session's
// position in the server's change stream (sync_id) and the index of the session's local
// recycle bin. One connection per session, shared by all its threads; m_dbMutex makes
// every operation atomic with respect to the others.
#pragma once

#include "client/file-list.h"
#include "ustring/ustring.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class Event;

class DBFileInfo
{
public:
    int32_t isExist = 0;
    uint64_t syncID = 0;
    uint64_t maxSyncID = 0;
    int32_t fileType = 0; // 0 file, 1 directory
    uint64_t fileSize = 0;
    ustring fileCheckSum;
    uint32_t fileModTime = 0;
    uint32_t execBit = 0;
    ustring macHash;
    uint32_t unixUid = 0;
    uint32_t unixGid = 0;
    uint32_t unixMode = 0;
    ustring unixHash;
    ustring aclAttribute;
    ustring aclHash;
    uint32_t sharePrivDisabled = 0;
    ustring sharePrivDenyList;
    ustring sharePrivRoList;
    ustring sharePrivRwList;
    ustring sharePrivHash;
    uint64_t inode = 0;
    ustring path;
    // On read: the row's signature file (empty for directories). On write: a file with a
    // fresh signature that the write moves into the store (empty: keep the stored one).
    ustring signaturePath;

    void Clear() { *this = DBFileInfo(); }
    bool IsFile() const { return fileType == 0; }
    bool IsDir() const { return fileType == 1; }
};

class LockFile;

class FileEventDB
{
public:
    struct EventInfo {
        uint64_t row_id = 0;
        uint64_t sync_id = 0;
    };

    FileEventDB();
    ~FileEventDB();
    FileEventDB(const FileEventDB &) = delete;
    FileEventDB &operator=(const FileEventDB &) = delete;

    // Opens (creating it for its owner only) the database at `location`. While it is open,
    // no other process can open it: a lock file beside it (LockPathOf) is held, and a
    // database locked by another process is refused (-1, the holder logged). Opening it
    // again in this process shares the lock.
    int initialize(const ustring &location);
    void destroy();
    static std::string LockPathOf(const ustring &location);

    // 1 found (info filled), 0 no row, -1 error.
    int getEventInfo(const ustring &path, DBFileInfo &info);
    // The stored sync id of many paths in one read transaction, for callers that look up a
    // whole page of server changes: found[i] is 1 (sync_ids[i] set), 0 (no row) or -1
    // (error) for paths[i]. 0, or -1 when the database cannot be read at all.
    int getSyncIds(const std::vector<ustring> &paths, std::vector<int> &found,
                   std::vector<uint64_t> &sync_ids);
    int setEventInfo(const DBFileInfo &info);
    // Writes many records in one transaction (one commit for all), for bulk writers.
    // Records go in path order; the later of two records for one path wins. Stops at the
    // first failing record; what was written before it stays. 0 or -1. Calls of several
    // threads at once share one transaction (group commit): each returns once its records
    // are committed.
    int setEventInfos(const std::vector<DBFileInfo> &infos);
    // Removes the record of path and of everything below it; "/" is left alone, an empty
    // path is refused (-1).
    int rmEventInfo(const ustring &path);
    int rmAllFolders();

    int getSyncId(uint64_t &id);
    int setSyncId(uint64_t id);
    // Stores `id` only while the position still is `expected`: a position reset meanwhile
    // (a session switched to recursive) wins over a pull that began before it. 1 stored, 0
    // not (the position moved), -1 error.
    int setSyncIdIf(uint64_t expected, uint64_t id);

    int getFileList(FileList &flist, const ustring &prefix);
    int getFileListWithoutRecursive(FileList &flist, const ustring &prefix);
    int getFileListWithoutRecursive(FileList &flist, const ustring &prefix, uint64_t syncID);
    // The rows getFileList lists, unordered and without building a tree, for listings too
    // large to build one cheaply: `row` gets each one's path below `prefix` (starting with
    // '/'; the whole path for "/" or an empty prefix), its type and its attributes.
    typedef std::function<void(const char *path, bool is_dir, uint32_t mtime, uint64_t size,
                               const char *acl_hash)>
        RowVisitor;
    int forEachRowBelow(const ustring &prefix, const RowVisitor &row);

    // 1 with `path`, 0 none, -1 error. `macHash` is not used.
    int getFilePathByHash(const ustring &hash, const ustring &macHash, ustring &path);
    int getFilePathByHashFromRecycle(const ustring &hash, const ustring &macHash, ustring &path);

    int addFileToRecycleBin(const ustring &name, uint64_t size, const ustring &hash,
                            const ustring &macHash);
    int dumpFileToRecycleBin(const ustring &name, const ustring &path);
    // Moves the records of the directory path and its files into the recycle bin under
    // name; an empty path is refused (-1).
    int dumpDirToRecycleBin(const ustring &name, const ustring &path);
    int rmRecycleByPath(const ustring &name);
    int getRotateList(uint64_t criteria_time, std::set<ustring> &set);
    int getOldestRecyleTime(uint64_t &time);
    int rmRotateRecords(uint64_t criteria_time);
    int resetRecycleBin();

    // An item of the bin as the user sees it: its name in the bin, the session path it
    // came from, its size (the sum of its files for a folder), when it went in (seconds
    // since 1970, as the clock said then) and the seconds it has spent there.
    struct BinItem {
        ustring name;
        ustring origin;
        bool is_dir = false;
        uint64_t size = 0;
        uint64_t time = 0;
        uint64_t elapsed = 0;
    };
    // Every item, the longest in the bin first. 0, or -1.
    int getBinItems(std::vector<BinItem> &items);
    // Adds `seconds` to the age of every item. 0, or -1.
    int ageBinItems(uint64_t seconds);
    // Sets the age of one item (tests, and items whose age is known otherwise). 0, or -1.
    int setBinItemAge(const ustring &name, uint64_t elapsed);
    // Records where the item came from. 0, or -1.
    int setBinItemOrigin(const ustring &name, const ustring &origin, bool is_dir);
    // Forgets the item and every row below it. 0, or -1.
    int rmBinItem(const ustring &name);
    // 1 when the bin's table has a row for the item `name`, 0 none, -1 error.
    int hasRecycleItem(const ustring &name);
    // The intent to move the folder `path` into the bin as `name`, written before the move;
    // dumpDirToRecycleBin of that name clears it with the same commit.
    int addRecycleIntent(const ustring &name, const ustring &path);
    int rmRecycleIntent(const ustring &name);
    // Every intent left (item name, session path).
    int getRecycleIntents(std::vector<std::pair<ustring, ustring>> &intents);

    // Server events that wait in back-off after failing. The session's position moves on
    // past them, so they are kept here until done, and queued again at the next start.
    int saveParkedEvent(const Event &e);
    // Forgets the parked event of the path (and of every path below it for a directory
    // removal); cheap when nothing is parked.
    int forgetParkedEvent(const Event &e);
    int listParkedEvents(std::vector<Event> &events);
    bool hasParkedEvents() const { return m_parked_rows.load() > 0; }

    // Name of a row's signature file below the store: the row id in hexadecimal bytes,
    // '/'-separated, the last one behind a '.' (5 -> ".05", 0x1234 -> "12/.34").
    static ustring signatureName(uint64_t row_id);
    ustring signatureFile(uint64_t row_id) const;

private:
    int contains(const char *utf8_path, EventInfo &info);
    int execBinStatement(char *sql, const char *what);
    struct WriteStatements;
    bool prepareWrites();
    int writeRecord(const DBFileInfo &info);
    int upsertRow(const DBFileInfo &info);
    int updateAncestors(const DBFileInfo &info);
    // A signature file is stored in two steps: its place is looked up under the database
    // lock, the move (file-system work) runs outside it.
    struct SignatureMove {
        ustring from;
        ustring target;
        ustring path;
    };
    int signatureTarget(const DBFileInfo &info, ustring &target);
    static int moveSignature(const ustring &from, const ustring &target);
    std::vector<SignatureMove> signatureMoves(const std::vector<const DBFileInfo *> &infos,
                                              size_t count);
    static void storeSignatures(const std::vector<SignatureMove> &moves);
    // One caller's records waiting for a group commit, and its outcome.
    struct PendingWrite {
        const std::vector<DBFileInfo> *infos = nullptr;
        size_t written = 0;
        int rc = 0;
        bool done = false;
        std::vector<SignatureMove> moves;
    };
    // The part of setEventInfos under the lock: the rows of every waiting caller, one
    // commit, their signature places.
    void writeLocked(const std::vector<PendingWrite *> &group);
    int execLogged(const char *sql, const char *subject);
    // A statement of fixed text, prepared once per connection (null, logged, when it cannot
    // be). The holder resets it after use.
    struct StatementCache;
    sqlite3_stmt *cachedStatement(const char *sql);
    // Runs a cached statement that returns no rows (BEGIN, COMMIT, ...); SQLite's code.
    int runCached(const char *sql);
    int listInto(FileList &flist, const char *sql, const ustring &prefix, bool by_path);
    int pathByHash(const char *sql, const ustring &hash, ustring &path);
    static void removeSignature(struct sqlite3_context *ctx, int argc, struct sqlite3_value **argv);

    void countParkedLocked();

    ustring m_eventDBPath;
    std::atomic<int64_t> m_parked_rows{0};
    ustring m_signPath;
    std::mutex m_dbMutex;
    sqlite3 *m_db;
    std::unique_ptr<WriteStatements> m_write; // prepared on first write, with m_db
    std::unique_ptr<StatementCache> m_cache;  // finalized before m_db closes
    // Group commit: callers queue their records; one of them at a time writes every queued
    // record in one transaction.
    std::mutex m_groupLock;
    std::condition_variable m_groupDone;
    std::vector<PendingWrite *> m_groupQueue;
    bool m_groupWriting = false;
    std::shared_ptr<LockFile> m_lock;         // held while m_db is open
};
