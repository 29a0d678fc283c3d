// SPDX-License-Identifier: MPL-2.0
// Which contents pruning takes, decided on a journal whose row times the test sets, and a
// journal made by the server before history (its rows gain the new columns and stay
// readable).
#include "server/content-store.h"
#include "server/handler.h"
#include "server/history.h"
#include "server/store.h"
#include "server/tree.h"
#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace
{

using namespace srv;

// Builds a Store and a ServerContext in a temp directory and writes contents with blob files and
// journal rows of chosen ages. It then runs HistoryPruner passes at the fixed kNow and checks
// which contents are marked pruned and which blobs remain. Row rewrites each row's time to kNow
// minus its age, so every decision is measured against that one clock. A separate test opens a
// database laid out with the older columns at user_version 4, and checks that Store::open lets
// versions() and writeRow work without losing the old row.
const int64_t kNow = 2000000000;
const int64_t kDay = 86400;

class Prune : public ::testing::Test
{
protected:
    void SetUp() override
    {
        opt.root = dir.path();
        opt.history_days = 1;
        ctx.reset(new ServerContext(opt));
        ASSERT_EQ(ctx->content.prepare(), 0);
        ASSERT_EQ(store.open(dir.path()), 0);
    }

    // A content named by tag (its SHA-256 is made of it), with a blob file.
    uint64_t Content(const std::string &tag)
    {
        // The tag is left-padded with '0' to 64 characters, so tag "1" gives 63 zeros and then 1.
        // Every content shares the same 32-character string of 'a' and size 1.
        std::string sha = std::string(64 - tag.size(), '0') + tag;
        uint64_t id = store.addContent(std::string(32, 'a'), sha, 1);
        std::string blob = ctx->content.blobPath(sha);
        // mkdir's result is not checked, so a directory that already exists is no error.
        mkdir(blob.substr(0, blob.rfind('/')).c_str(), 0700);
        EXPECT_EQ(WriteFileBytes(blob, "x"), 0);
        shas[id] = sha;
        return id;
    }

    // A row at path (a file of content, or a removal of it), taken `age` seconds before now.
    uint64_t Row(const std::string &path, uint64_t content, int64_t age, bool removed = false)
    {
        Entry e;
        e.path = path;
        e.content_id = content;
        e.is_removed = removed;
        uint64_t id = store.writeRow(1, e);
        // The time column is rewritten to kNow - age, so age 3600 gives kNow - 3600, and the
        // pruner sees the age the case asks for.
        SqlStmt t(store.db(), "UPDATE journal SET time = ? WHERE sync_id = ?");
        EXPECT_EQ(t.bind(1, kNow - age).bind(2, static_cast<int64_t>(id)).run(), 0);
        return id;
    }

    bool BlobExists(uint64_t content)
    {
        struct stat st;
        // A successful stat means the blob file is still on disk.
        return stat(ctx->content.blobPath(shas[content]).c_str(), &st) == 0;
    }

    TempDir dir;
    ServerOptions opt;
    // A pointer, so a test can rebuild the context with other options.
    std::unique_ptr<ServerContext> ctx;
    Store store;
    // Maps content ids to their sha so blob paths can be found again.
    std::map<uint64_t, std::string> shas;
};

TEST_F(Prune, KeepsWhatTheHistoryAndTheServersOwnStateStillUse)
{
    struct Case {
        const char *what;
        uint64_t content;
        bool pruned;
    };
    std::vector<Case> cases;
    // Nine contents, one per case. With history_days 1, a content replaced or removed 9 days ago
    // is out of history, while one replaced or removed an hour ago is in.
    uint64_t live = Content("1"), replaced_old = Content("2"), replaced_now = Content("3"),
             removed_now = Content("4"), removed_old = Content("5"), basis = Content("6"),
             delta = Content("7"), held = Content("8"), unnamed = Content("9");
    Row("/live", live, 10 * kDay);
    Row("/a", replaced_old, 10 * kDay);
    Row("/a", live, 9 * kDay);
    Row("/b", replaced_now, 10 * kDay);
    Row("/b", live, 3600);
    Row("/r", removed_now, 10 * kDay);
    Row("/r", removed_now, 3600, true);
    Row("/q", removed_old, 10 * kDay);
    Row("/q", removed_old, 9 * kDay, true);
    // delta is kept (replaced an hour ago) and stored as a delta over basis.
    Row("/d", basis, 10 * kDay);
    Row("/d", delta, 9 * kDay);
    Row("/d", live, 3600);
    ASSERT_EQ(store.putDeltaBlob(shas[delta], shas[basis]), 0);
    // A resume token's recorded answer is held's blob.
    Row("/t", held, 10 * kDay);
    Row("/t", live, 9 * kDay);
    // The token's recorded answer names held's blob path, which alone keeps held though it was
    // replaced 9 days ago.
    TokenRow t;
    t.token = "tok";
    t.has_answer = true;
    t.ans_data = ctx->content.blobPath(shas[held]);
    ASSERT_EQ(store.addToken(t), 0);
    cases = {{"live", live, false},
             {"replaced 9 days ago", replaced_old, true},
             {"replaced an hour ago", replaced_now, false},
             {"removed an hour ago", removed_now, false},
             {"removed 9 days ago", removed_old, true},
             {"basis of a kept delta", basis, false},
             {"kept delta", delta, false},
             {"held by a token", held, false},
             {"named by no row", unnamed, true}};

    HistoryPruner pruner(*ctx);
    // 3 matches the cases marked pruned: replaced_old, removed_old and unnamed.
    EXPECT_EQ(pruner.pass(store, kNow), 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(store.contentPruned(c.content), c.pruned);
        EXPECT_EQ(BlobExists(c.content), !c.pruned);
    }
    std::string basis_of;
    // The delta's link to its basis survives the pass.
    EXPECT_TRUE(store.deltaBlob(shas[delta], basis_of));
    // Nothing left to take; the journal keeps every row.
    EXPECT_EQ(pruner.pass(store, kNow), 0);
    SqlStmt rows(store.db(), "SELECT COUNT(*) FROM journal");
    ASSERT_EQ(rows.step(), SQLITE_ROW);
    // 14 is every Row call above; pruning marks contents and never deletes journal rows.
    EXPECT_EQ(rows.i64(0), 14);
}

TEST_F(Prune, NoHistoryKeepsOnlyWhatIsLiveAfterTheGrace)
{
    // history_days 0 needs a new context; the store and blobs from SetUp stay under the same root.
    opt.history_days = 0;
    ctx.reset(new ServerContext(opt));
    uint64_t old = Content("1"), fresh = Content("2"), live = Content("3");
    Row("/a", old, 3600);
    // /a's replacing row is older than kPruneGraceSeconds, so old goes. /b's replacing row is only
    // 60 seconds old, inside the grace, so fresh stays.
    Row("/a", live, kPruneGraceSeconds + 60);
    Row("/b", fresh, 3600);
    Row("/b", live, 60);
    HistoryPruner pruner(*ctx);
    EXPECT_EQ(pruner.pass(store, kNow), 1);
    EXPECT_TRUE(store.contentPruned(old));
    EXPECT_FALSE(store.contentPruned(fresh));
}

TEST(ServerSchema, AJournalOfAnOlderServerGainsTheHistoryColumns)
{
    TempDir dir;
    {
        // The journal has only the shown columns and no history ones, and user_version is set to
        // 4.
        SqlDb db;
        ASSERT_EQ(db.open(dir.file("server.sqlite")), 0);
        ASSERT_EQ(db.exec("CREATE TABLE content(id INTEGER PRIMARY KEY, md4 TEXT NOT NULL, "
                          "sha256 TEXT UNIQUE NOT NULL, size INTEGER NOT NULL);"
                          "CREATE TABLE journal(sync_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "view_id INTEGER NOT NULL, path TEXT NOT NULL, is_dir INTEGER NOT "
                          "NULL, is_removed INTEGER NOT NULL, content_id INTEGER NOT NULL, "
                          "mtime INTEGER NOT NULL, origin TEXT NOT NULL, time INTEGER NOT NULL);"
                          "INSERT INTO content VALUES(1, 'm', 's', 5);"
                          "INSERT INTO journal VALUES(7, 1, '/old', 0, 0, 1, 3, 'user:1', 9);"
                          "PRAGMA user_version=4;"),
                  0);
    }
    Store store;
    ASSERT_EQ(store.open(dir.path()), 0);
    std::vector<Version> rows;
    // Reading the old row needs the columns Store::open added; size 5 comes from the content row
    // it names, and pruned starts false.
    ASSERT_EQ(store.versions(1, "/old", 0, 10, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sync_id, 7u);
    EXPECT_EQ(rows[0].size, 5u);
    EXPECT_EQ(rows[0].computer_name, "");
    EXPECT_FALSE(rows[0].pruned);
    // New rows carry their computer; a second opening changes nothing.
    Entry e;
    e.path = "/new";
    e.computer_name = "desk";
    ASSERT_NE(store.writeRow(1, e), 0u);
    Store again;
    ASSERT_EQ(again.open(dir.path()), 0);
    rows.clear();
    ASSERT_EQ(again.versions(1, "/new", 0, 10, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].computer_name, "desk");
}

} // namespace
