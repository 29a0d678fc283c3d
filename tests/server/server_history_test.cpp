// SPDX-License-Identifier: MPL-2.0
// aerolith-server's history over the wire: versions of a path with the computer that made
// each, removals below a folder (with moved_to for contents live elsewhere), downloads of
// older versions, paging, pruning by age, and a server run without history.
#include "server-test-util.h"

#include <chrono>
#include <thread>

namespace
{

using namespace servertest;

// The codes these tests expect for history requests.
const uint32_t kNoHistory = 0xC001, kNoSuchPath = 0xC002, kNoSuchVersion = 0xC003,
               kPruned = 0xC004;

class ServerHistory : public ServerFixture
{
protected:
    // An upload that also names the computer it came from.
    PObject UploadFrom(const std::string &computer, const std::string &path,
                       const std::string &content, uint64_t sync_id)
    {
        PObject req = UploadRequest(path, Local(content), sync_id);
        req["computer_name"] = computer;
        return Send(23, "upload", req);
    }

    // Removes the version sync_id, sent as both sync_id and max_id, naming the computer.
    PObject RemoveFrom(const std::string &computer, const std::string &path, uint64_t sync_id)
    {
        PObject req = Base(path);
        req["sync_id"] = sync_id;
        req["max_id"] = sync_id;
        req["computer_name"] = computer;
        return Send(15, "remove", req);
    }

    // before_id is sent only when non-zero; without it the list starts at the newest version.
    PObject Versions(const std::string &path, uint64_t before_id = 0)
    {
        PObject req = Base(path);
        if (before_id != 0)
            req["before_id"] = before_id;
        return Send(28, "list_versions", req);
    }

    // Tests show since as seconds back from the server's clock: after the clock moves on 3600,
    // since 600 lists nothing and since 7200 lists all.
    PObject Removed(const std::string &path, uint64_t since, const std::string &after = "")
    {
        PObject req = Base(path);
        req["since"] = since;
        if (!after.empty())
            req["after"] = after;
        return Send(29, "list_removed", req);
    }

    // Asks for a version by its sync id alone, with no path.
    PObject DownloadVersion(uint64_t sync_id)
    {
        PObject req = Base();
        req["version_sync_id"] = sync_id;
        return Send(30, "download_version", req);
    }

    // The bytes a version download answered.
    static std::string Bytes(const PObject &answer)
    {
        // The data is either held in memory, cut by offset and length, or in a file received into
        // tmp.
        const PObject::binary_type &bin = answer["file"]["data"].asBinary();
        if (bin.bytes)
            return bin.bytes->substr(bin.offset, bin.length);
        return readFile(bin.path.c_str_utf8());
    }
};

TEST_F(ServerHistory, VersionsListNewestFirstWithTheComputerThatMadeEach)
{
    // A fresh connection, so the connect answer and its server section can be read.
    std::unique_ptr<ServerClient> fresh(new ServerClient(server.port()));
    ASSERT_EQ(fresh->open(), 0);
    PObject hello;
    ASSERT_EQ(fresh->request(14, "connect", Base(), hello), 0);
    // Without a history option the server offers 30 days.
    EXPECT_EQ(hello["server"]["history_days"].asUInt64(), 30u);

    uint64_t v1 = UploadFrom("desk", "/f.txt", "one", 0)["sync_id"].asUInt64();
    uint64_t v2 = UploadFrom("laptop", "/f.txt", "two!", v1)["sync_id"].asUInt64();
    // A client that does not name its computer (a server without history before).
    uint64_t v3 = Upload("/f.txt", "three", v2)["sync_id"].asUInt64();
    // The removal gets its own sync id, newer than v3.
    uint64_t gone = RemoveFrom("laptop", "/f.txt", v3)["sync_id"].asUInt64();
    ASSERT_GT(gone, v3);

    PObject ans = Versions("/f.txt");
    const PObject::array_type &list = ans["versions"].asArray();
    // The removal and the three uploads, newest first.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(ans["more"].asBool());
    struct Row {
        uint64_t sync_id;
        bool removed;
        uint64_t size;
        const char *computer;
        std::string content;
    } rows[] = {{gone, true, 0, "laptop", ""},
                {v3, false, 5, "", "three"},
                {v2, false, 4, "laptop", "two!"},
                {v1, false, 3, "desk", "one"}};
    for (size_t i = 0; i < 4; ++i) {
        const PObject &v = list[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(v["sync_id"].asUInt64(), rows[i].sync_id);
        EXPECT_EQ(v["removed"].asBool(), rows[i].removed);
        EXPECT_EQ(v["size"].asUInt64(), rows[i].size);
        EXPECT_EQ(Text(v["computer_name"]), rows[i].computer);
        EXPECT_GT(v["time"].asUInt64(), 1700000000u);
        if (rows[i].removed)
            continue;
        EXPECT_EQ(v["mtime"].asUInt64(), 1700000000u);
        // The hash is checked against the MD4 of a new local copy of the same content.
        EXPECT_EQ(Text(v["hash"]), Md4Of(Local(rows[i].content)));
        // Each live version downloads whole, and the answer echoes its path and sync id.
        PObject got = DownloadVersion(rows[i].sync_id);
        EXPECT_EQ(Bytes(got), rows[i].content);
        EXPECT_EQ(Text(got["path"]), "/f.txt");
        EXPECT_EQ(got["sync_id"].asUInt64(), rows[i].sync_id);
    }
    EXPECT_EQ(AnswerCode(Versions("/never.txt")), kNoSuchPath);
}

TEST_F(ServerHistory, VersionDownloadsAreWholeFromEveryKindOfStoredContent)
{
    // A large version kept as a blob, its successor kept as a delta over it, and a third
    // version: the first two are not current and come back whole.
    std::string big = RandomBytes(300 * 1024, 1);
    // edited differs from big in the 10 bytes at offset 1000.
    std::string edited = big;
    edited.replace(1000, 10, "0123456789");
    uint64_t v1 = Upload("/big.bin", big, 0)["sync_id"].asUInt64();
    std::string basis = Local(big), target = Local(edited);
    // The delta is taken against big; the upload carries the delta with the size and hash of
    // edited.
    std::string delta = EngineDelta(tmp, basis, target, "big");
    uint64_t v2 = Send(23, "upload", UploadRequest("/big.bin", target, v1, delta))["sync_id"]
                      .asUInt64();
    ASSERT_GT(v2, v1);
    // A third version makes v2 not current, so its download must be rebuilt whole.
    Upload("/big.bin", "small now", v2);

    EXPECT_EQ(Bytes(DownloadVersion(v1)), big);
    PObject got = DownloadVersion(v2);
    // v2 was stored as a delta, yet it comes back whole and not marked as a delta.
    EXPECT_FALSE(got["file"]["is_delta"].asBool());
    EXPECT_EQ(Bytes(got), edited);

    // Removals, folders, other views' rows and requests without a version are no versions.
    uint64_t dir = Mkdir("/dir")["sync_id"].asUInt64();
    uint64_t tomb = Remove("/dir", dir, dir)["sync_id"].asUInt64();
    ServerAccount bob = server.createAccount("bob", "other");
    std::unique_ptr<ServerClient> other = NewClient(&bob);
    ASSERT_TRUE(other);
    PObject theirs = UploadRequest("/x", Local("x"), 0);
    theirs["session"] = bob.token;
    theirs["view_id"] = bob.view_id;
    uint64_t foreign = Send(23, "upload", theirs, other.get())["sync_id"].asUInt64();
    ASSERT_GT(foreign, 0u);
    // 999999 stands for a sync id the server never issued.
    for (uint64_t id : {dir, tomb, foreign, uint64_t(999999)})
        EXPECT_EQ(AnswerCode(DownloadVersion(id)), kNoSuchVersion) << id;
    // A request with no version_sync_id at all.
    EXPECT_EQ(AnswerCode(Send(30, "download_version", Base())), kNoSuchVersion);
}

TEST_F(ServerHistory, RemovedListsWhatLeftBelowAFolderWithItsLastVersion)
{
    Mkdir("/d");
    // a's 13 bytes are uploaded again at /e.txt below, which makes its removal a move.
    uint64_t a = Upload("/d/a.txt", "moved content", 0)["sync_id"].asUInt64();
    uint64_t b1 = Upload("/d/b.txt", "b1", 0)["sync_id"].asUInt64();
    uint64_t b2 = Upload("/d/b.txt", "b2", b1)["sync_id"].asUInt64();
    uint64_t c = Upload("/d/sub/c.txt", "c", 0)["sync_id"].asUInt64();
    Upload("/keep/x.txt", "outside", 0);
    // A move: the content uploaded at its new place, then the old name removed.
    Upload("/e.txt", "moved content", 0);
    Remove("/d/a.txt", a, a);
    Remove("/d/b.txt", b2, b2);
    // /d/sub goes through the admin rm, not the protocol, and still lists with its file.
    ASSERT_EQ(server.admin({"rm", std::to_string(acct.view_id), "/d/sub"}), 0);

    PObject ans = Removed("/d", 600);
    const PObject::array_type &list = ans["removed"].asArray();
    // Rows come in path order, a folder before what was in it.
    ASSERT_EQ(list.size(), 4u);
    struct Row {
        const char *path;
        bool is_dir;
        uint64_t sync_id;
        uint64_t size;
        const char *moved_to;
    } rows[] = {{"/d/a.txt", false, a, 13, "/e.txt"},
                {"/d/b.txt", false, b2, 2, ""},
                {"/d/sub", true, 0, 0, ""},
                {"/d/sub/c.txt", false, c, 1, ""}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(Text(list[i]["path"]), rows[i].path);
        EXPECT_EQ(list[i]["is_dir"].asBool(), rows[i].is_dir);
        // A folder row's sync_id is not checked.
        if (!rows[i].is_dir) {
            EXPECT_EQ(list[i]["sync_id"].asUInt64(), rows[i].sync_id);
        }
        EXPECT_EQ(list[i]["size"].asUInt64(), rows[i].size);
        EXPECT_EQ(Text(list[i]["moved_to"]), rows[i].moved_to);
        EXPECT_GT(list[i]["time"].asUInt64(), 1700000000u);
    }
    // From the root the list is the same four rows, as nothing else was removed.
    EXPECT_EQ(Removed("/", 600)["removed"].asArray().size(), 4u);
    // The last version of a removed file still downloads.
    EXPECT_EQ(Bytes(DownloadVersion(b2)), "b2");

    // Removals older than `since` are left out: the server's clock, moved an hour on.
    ASSERT_EQ(server.admin({"fault", "add", "clock", "3600", "--count", "-1"}), 0);
    EXPECT_TRUE(Removed("/d", 600)["removed"].asArray().empty());
    EXPECT_EQ(Removed("/d", 7200)["removed"].asArray().size(), 4u);
    EXPECT_EQ(AnswerCode(Removed("/nothing", 600)), kNoSuchPath);
    EXPECT_EQ(AnswerCode(Removed("/e.txt", 600)), kNoSuchPath);
}

class ServerHistoryPaged : public ServerHistory
{
protected:
    ServerProcess::Options ServerOptions() override
    {
        ServerProcess::Options o;
        // Pages of two entries.
        o.extra_args = {"--page", "2"};
        return o;
    }
};

TEST_F(ServerHistoryPaged, LongListsComeInPagesThatFollowEachOther)
{
    std::vector<uint64_t> ids;
    uint64_t head = 0;
    for (int i = 0; i < 5; ++i) {
        // Each upload follows the previous head; ids is kept newest first, as the list returns
        // them.
        head = Upload("/p.txt", "v" + std::to_string(i), head)["sync_id"].asUInt64();
        ids.insert(ids.begin(), head);
    }
    std::vector<uint64_t> seen;
    uint64_t before = 0;
    // Five versions in pages of two take three pages, [v4 v3], [v2 v1], [v0]; the ten-page cap
    // only stops a list that never ends.
    for (int page = 0; page < 10; ++page) {
        PObject ans = Versions("/p.txt", before);
        EXPECT_LE(ans["versions"].asArray().size(), 2u);
        for (const PObject &v : ans["versions"].asArray())
            seen.push_back(v["sync_id"].asUInt64());
        if (!ans["more"].asBool())
            break;
        before = ans["next_before_id"].asUInt64();
    }
    EXPECT_EQ(seen, ids);

    const char *names[] = {"/r/1", "/r/2", "/r/3", "/r/4", "/r/5"};
    for (const char *n : names) {
        // Each file's content is its own name.
        uint64_t id = Upload(n, n, 0)["sync_id"].asUInt64();
        Remove(n, id, id);
    }
    std::vector<std::string> paths;
    std::string after;
    for (int page = 0; page < 10; ++page) {
        PObject ans = Removed("/r", 600, after);
        for (const PObject &e : ans["removed"].asArray())
            paths.push_back(Text(e["path"]));
        if (!ans["more"].asBool())
            break;
        // next_after names where the next page starts.
        after = Text(ans["next_after"]);
    }
    EXPECT_EQ(paths, std::vector<std::string>(std::begin(names), std::end(names)));
}

class ServerHistoryShort : public ServerHistory
{
protected:
    ServerProcess::Options ServerOptions() override
    {
        ServerProcess::Options o;
        // One day of history, with a pruning pass every second.
        o.extra_args = {"--history-days", "1", "--prune-interval", "1"};
        return o;
    }

    // Waits until the version download answers code (a pass runs every second).
    bool WaitForCode(uint64_t sync_id, uint32_t code)
    {
        // Gives the pruning pass 20 seconds before failing.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (AnswerCode(DownloadVersion(sync_id)) == code)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

TEST_F(ServerHistoryShort, PruningTakesOnlyContentsOlderThanTheHistoryKept)
{
    std::string old_big = RandomBytes(100 * 1024, 7);
    uint64_t v1 = Upload("/f.bin", old_big, 0)["sync_id"].asUInt64();
    uint64_t v2 = Upload("/f.bin", "small old", v1)["sync_id"].asUInt64();
    uint64_t v3 = Upload("/f.bin", "current", v2)["sync_id"].asUInt64();
    uint64_t r = Upload("/gone.txt", "removed long ago", 0)["sync_id"].asUInt64();
    Remove("/gone.txt", r, r);
    // The journal row count before pruning, which must not change.
    size_t rows_before = server.adminJson({"journal", std::to_string(acct.view_id)})["entries"]
                             .size();

    // Two days on, everything but the current version goes.
    ASSERT_EQ(server.admin({"fault", "add", "clock", "172800", "--count", "-1"}), 0);
    // Pruning runs on its own schedule, so the test waits for v1 first, then checks v2 and the
    // removal.
    ASSERT_TRUE(WaitForCode(v1, kPruned));
    for (uint64_t id : {v2, r})
        EXPECT_EQ(AnswerCode(DownloadVersion(id)), kPruned) << id;
    EXPECT_EQ(Bytes(DownloadVersion(v3)), "current");
    // The current version survives, both by sync id and as a plain download.
    EXPECT_EQ(Bytes(Download("/f.bin", 0)), "current");

    // Rows stay, marked; the blob file is gone.
    EXPECT_EQ(server.adminJson({"journal", std::to_string(acct.view_id)})["entries"].size(),
              rows_before);
    PObject versions = Versions("/f.bin");
    const PObject::array_type &list = versions["versions"].asArray();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FALSE(list[0]["pruned"].asBool());
    EXPECT_TRUE(list[1]["pruned"].asBool());
    EXPECT_TRUE(list[2]["pruned"].asBool());
    // grep exits non-zero here only when find lists no regular file under the content directory.
    EXPECT_NE(Shell("find " + server.root() + "/content -type f | grep -q ."), 0);

    // The same bytes uploaded again make the content whole, and a dry run no longer offers
    // a pruned content to refer to.
    PObject dry = UploadRequest("/again.bin", Local(old_big), 0);
    dry["dry_run"] = true;
    dry["file"].asMap().erase("data");
    EXPECT_EQ(Send(23, "upload", dry)["file"]["file_id"].asUInt64(), 0u);
    // Uploading the same bytes again makes v1 downloadable once more.
    Upload("/again.bin", old_big, 0);
    EXPECT_EQ(Bytes(DownloadVersion(v1)), old_big);
}

class ServerNoHistory : public ServerHistory
{
protected:
    ServerProcess::Options ServerOptions() override
    {
        ServerProcess::Options o;
        o.extra_args = {"--history-days", "0"};
        return o;
    }
};

TEST_F(ServerNoHistory, OffersNoHistoryAndRefusesItsRequests)
{
    std::unique_ptr<ServerClient> fresh(new ServerClient(server.port()));
    ASSERT_EQ(fresh->open(), 0);
    PObject hello;
    ASSERT_EQ(fresh->request(14, "connect", Base(), hello), 0);
    // The connect answer leaves out history_days entirely.
    EXPECT_FALSE(hello["server"].hasMember("history_days"));

    uint64_t v1 = Upload("/f.txt", "one", 0)["sync_id"].asUInt64();
    EXPECT_EQ(AnswerCode(Versions("/f.txt")), kNoHistory);
    EXPECT_EQ(AnswerCode(Removed("/", 60)), kNoHistory);
    EXPECT_EQ(AnswerCode(DownloadVersion(v1)), kNoHistory);
    // The refusals keep the connection; an action on a command that does not carry it
    // still ends it.
    EXPECT_GT(Upload("/f.txt", "two", v1)["sync_id"].asUInt64(), v1);
    PObject ans;
    // download_version on command 28, which carries list_versions, is refused with 0x5003.
    client->request(28, "download_version", Base(), ans);
    EXPECT_EQ(AnswerCode(ans), 0x5003u);
    // Either the channel is closed already or the next request on it fails.
    EXPECT_TRUE(client->channel().IsClosed() || client->request(28, "list_versions",
                                                                Base("/f.txt"), ans) != 0);
}

} // namespace
