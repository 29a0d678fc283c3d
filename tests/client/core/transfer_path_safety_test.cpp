// SPDX-License-Identifier: MPL-2.0
// Paths announced by the server are not trusted: whatever they name, nothing outside the
// session folder (and nothing of the daemon's own working directory) changes.
#include "transfer_fixture.h"

#include <map>

namespace
{

using namespace transfer_test;

// Every object below `root` with its content (files) and modification time.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        lstat(e.path().c_str(), &st);
        std::string value = std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + ":";
        if (S_ISREG(st.st_mode)) {
            value += readFile(e.path().string());
        }
        out[e.path().string()] = value;
    }
    return out;
}

class PathSafetyTest : public TransferTest
{
};

TEST_F(PathSafetyTest, ServerPathsNeverReachOutsideTheFolder)
{
    const std::string outside = tmp.file("outside");
    WriteFile(outside + "/x", "sentinel x\n");
    WriteFile(outside + "/evil", "sentinel evil\n");
    WriteFile(outside + "/sub/y", "sentinel y\n");
    WriteFile(tmp.file("x"), "next to the folder\n");
    ASSERT_EQ(0, symlink(outside.c_str(), (local + "/link").c_str()));
    WriteFile(local + "/.ZentoraWorkingDirectory/#ZentRecycle/kept", "bin item\n");
    serverPut("/link/evil", "from the server\n");
    serverPut("/link/sub/y", "from the server\n");
    const auto before_outside = Snapshot(tmp.path() + "/outside");
    const auto before_bin = Snapshot(local + "/.ZentoraWorkingDirectory");

    struct Case {
        const char *path;
        Event::Type type;
        bool is_dir;
        int expected;
    };
    const Case cases[] = {
        {"/../x", Event::EV_MODIFY, false, ERR_OK},
        {"/a/../../x", Event::EV_MODIFY, false, ERR_OK},
        {"/../x", Event::EV_REMOVE, false, ERR_OK},
        {"/x\\..\\..\\x", Event::EV_MODIFY, false, ERR_OK},
        {"/", Event::EV_REMOVE, true, ERR_OK},
        {"/.ZentoraWorkingDirectory/#ZentRecycle/kept", Event::EV_REMOVE, false, ERR_OK},
        {"/.ZentoraWorkingDirectory/#ZentRecycle/kept", Event::EV_MODIFY, false, ERR_OK},
        {"/link/evil", Event::EV_MODIFY, false, ERR_LOCKED_FILE},
        {"/link/evil", Event::EV_REMOVE, false, ERR_LOCKED_FILE},
        {"/link/sub", Event::EV_REMOVE, true, ERR_LOCKED_FILE},
        {"/link/sub/y", Event::EV_MODIFY, false, ERR_LOCKED_FILE},
    };
    for (const Case &c : cases) {
        Event ev = serverEvent(c.path);
        ev.m_path = c.path;
        ev.m_type = c.type;
        ev.m_mode = Event::F_SERVER | (c.is_dir ? Event::F_DIR : 0);
        if (ev.m_sync_id == 0) {
            ev.m_sync_id = ev.m_max_id = 1000;
        }
        EXPECT_EQ(c.expected, run(ev)) << c.path << " type " << c.type;
    }
    // An absolute-looking path is a path inside the folder like any other.
    serverPut("/etc/passwd", "root:x:0:0\n");
    ASSERT_EQ(0, run(serverEvent("/etc/passwd")));
    EXPECT_EQ("root:x:0:0\n", readFile(local + "/etc/passwd"));

    EXPECT_EQ(before_outside, Snapshot(tmp.path() + "/outside"));
    EXPECT_EQ("next to the folder\n", readFile(tmp.file("x")));
    EXPECT_EQ(before_bin, Snapshot(local + "/.ZentoraWorkingDirectory"));
    struct stat st;
    ASSERT_EQ(0, lstat((local + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(fileExists(local));
}

// A named pipe put where a synced file was counts as a change that cannot be synced: no
// step opens it (which would block the worker until someone writes to it), none uploads
// or removes it. A server removal leaves it where it is; a new version from the server
// keeps it under a conflict name.
TEST_F(PathSafetyTest, PipeInPlaceOfSyncedFileIsNeverOpenedSentOrRemoved)
{
    for (const std::string path : {"/pipe-upload", "/pipe-removed", "/pipe-downloaded"}) {
        serverPut(path, "synced\n");
        ASSERT_EQ(0, run(serverEvent(path)));
        ASSERT_EQ(0, unlink((local + path).c_str()));
        ASSERT_EQ(0, mkfifo((local + path).c_str(), 0600));
    }
    const auto isPipe = [this](const std::string &path) {
        struct stat st;
        return lstat((local + path).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };

    ASSERT_EQ(0, run(localEvent("/pipe-upload", Event::EV_CREATE)));
    EXPECT_TRUE(isPipe("/pipe-upload"));
    EXPECT_EQ("synced\n", serverFile("/pipe-upload"));

    server.admin({"rm", std::to_string(account.view_id), "/pipe-removed"});
    ASSERT_EQ(0, run(serverEvent("/pipe-removed")));
    EXPECT_TRUE(isPipe("/pipe-removed"));
    EXPECT_EQ(0u, row("/pipe-removed").syncID);

    serverPut("/pipe-downloaded", "server v2\n", 1700000300);
    ASSERT_EQ(0, run(serverEvent("/pipe-downloaded")));
    EXPECT_EQ("server v2\n", readFile(local + "/pipe-downloaded"));
    const auto copies = ConflictCopiesOf(local, "pipe-downloaded");
    ASSERT_EQ(1u, copies.size());
    EXPECT_TRUE(isPipe(copies[0].substr(local.size())));
}

// Between the transfer and the placement the folder is moved away, removed, or a link to
// another folder appears on the way. The new file lands in the folder wherever it is, or
// nowhere: the folder is never made again at its path (a skeleton without its token would
// take the folder's place), and nothing is written through the link.
TEST_F(PathSafetyTest, FolderMovedRemovedOrLinkedBeforePlacementIsNeverMadeAgain)
{
    const std::string moved = tmp.file("moved");
    const std::string outside = tmp.file("outside");
    std::filesystem::create_directories(outside);
    enum Change { MOVED, LINKED, REMOVED };
    struct Case {
        const char *path;
        Change change;
    };
    // The folder is gone for good after the last case.
    for (const Case &c : {Case{"/new/deeper/f.txt", MOVED}, Case{"/sub/f.txt", LINKED},
                          Case{"/gone/f.txt", REMOVED}}) {
        SCOPED_TRACE(c.path);
        // Content of its own: none can be copied from an earlier case's file.
        const std::string content = std::string("from the server for ") + c.path + "\n";
        serverPut(c.path, content);
        transfer::SetBeforePlaceHook([&](const ustring &) {
            if (c.change == LINKED) {
                EXPECT_EQ(0, symlink(outside.c_str(), (local + "/sub").c_str()));
                return;
            }
            EXPECT_EQ(0, rename(local.c_str(), moved.c_str()));
            if (c.change == REMOVED) {
                std::filesystem::remove_all(moved);
            }
        });
        const int rc = run(serverEvent(c.path));
        transfer::SetBeforePlaceHook(nullptr);
        switch (c.change) {
        case MOVED:
            EXPECT_EQ(0, rc);
            EXPECT_FALSE(fileExists(local));
            EXPECT_EQ(content, readFile(moved + c.path));
            ASSERT_EQ(0, rename(moved.c_str(), local.c_str()));
            break;
        case LINKED:
            EXPECT_NE(0, rc);
            EXPECT_TRUE(std::filesystem::is_empty(outside));
            break;
        case REMOVED:
            EXPECT_NE(0, rc);
            EXPECT_FALSE(fileExists(local));
            EXPECT_FALSE(fileExists(moved));
            break;
        }
    }
}

} // namespace
