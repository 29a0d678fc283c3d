// SPDX-License-Identifier: MPL-2.0
// What a stop leaves half done in the working directory and the recycle bin is settled
// when the session is added again: nothing the server may not have is deleted, and
// nothing stays in the bin without a row unless it is reported.
#include "client/core/app-session-env.h"
#include "client/core/bin-settle.h"
#include "transfer_fixture.h"

#include <set>

namespace
{

using namespace transfer_test;

class BinSettleTest : public TransferTest
{
protected:
    std::string work() const { return local + "/.ZentoraWorkingDirectory"; }
    std::string bin() const { return work() + "/#ZentRecycle"; }

    void sync(const std::string &path, const std::string &content)
    {
        serverPut(path, content);
        ASSERT_EQ(0, run(serverEvent(path)));
    }
    // Rewrites a file with content of the same size and its old modification time.
    static void editKeepingStamp(const std::string &file, const std::string &content)
    {
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        WriteFile(file, content);
        SetMtime(file, st.st_mtime);
    }
    std::vector<std::pair<ustring, ustring>> intents()
    {
        std::vector<std::pair<ustring, ustring>> out;
        EXPECT_EQ(0, db->getRecycleIntents(out));
        return out;
    }
};

// A stop while a folder removed on the server was checked in the bin: the folder's edited
// file goes back out as a conflict copy, the rest gets its rows in the bin's table.
TEST_F(BinSettleTest, FolderMovedIntoTheBinIsCheckedAtStart)
{
    sync("/d/same.txt", "synced\n");
    sync("/d/edited.txt", "version one\n");
    editKeepingStamp(local + "/d/edited.txt", "VERSION ONE\n");
    ASSERT_EQ(0, db->addRecycleIntent(ustring("/item0001"), ustring("/d")));
    std::filesystem::create_directories(bin());
    ASSERT_EQ(0, rename((local + "/d").c_str(), (bin() + "/item0001").c_str()));

    SettleLeftoversAtStart(entry);

    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(1, db->hasRecycleItem(ustring("/item0001")));
    EXPECT_EQ(1, db->hasRecycleItem(ustring("/item0001/same.txt")));
    const auto copies = ConflictCopiesOf(local + "/d", "edited.txt");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("VERSION ONE\n", readFile(copies[0]));
    EXPECT_EQ("synced\n", readFile(bin() + "/item0001/same.txt"));

    // An intent whose folder never moved is dropped; the next start finds nothing to do.
    ASSERT_EQ(0, db->addRecycleIntent(ustring("/item0002"), ustring("/never")));
    SettleLeftoversAtStart(entry);
    EXPECT_TRUE(intents().empty());
}

// Bin items without a row: one whose content the session knows gets a row and ages out,
// one with unknown content stays where it is, without a row, and is never deleted.
TEST_F(BinSettleTest, BinItemsWithoutARowAreKeptOrRecorded)
{
    sync("/known.txt", "the server has this\n");
    WriteFile(bin() + "/knownitm", "the server has this\n");
    WriteFile(bin() + "/unknownd/inner.txt", "only here\n");

    SettleLeftoversAtStart(entry);

    EXPECT_EQ(1, db->hasRecycleItem(ustring("/knownitm")));
    EXPECT_EQ(0, db->hasRecycleItem(ustring("/unknownd")));
    EXPECT_EQ("only here\n", readFile(bin() + "/unknownd/inner.txt"));
}

// An object a placement swapped out (or a type change moved away) and its record: the
// synced version and the never placed new version go, anything else comes back beside its
// path as a conflict copy. The clean-up of the working directory at add keeps them for this.
TEST_F(BinSettleTest, ObjectsMovedAsideForAMomentAreSettled)
{
    sync("/a.txt", "synced a\n");
    sync("/b.txt", "synced b\n");
    struct Case {
        const char *item;
        const char *path;
        const char *content;
        bool placed; // the record names this file as the new version
        bool kept;
    } cases[] = {
        {"swapsync", "/a.txt", "synced a\n", false, false},
        {"swapedit", "/b.txt", "edited b\n", false, true},
        {"swapnewv", "/b.txt", "new version\n", true, false},
    };
    for (const Case &c : cases) {
        const std::string item = work() + "/" + c.item;
        WriteFile(item, c.content);
        struct stat st;
        ASSERT_EQ(0, stat(item.c_str(), &st));
        std::string record = std::string("path=") + c.path + "\n";
        if (c.placed) {
            record += "placed=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
                      "\n";
        }
        WriteFile(item + ".pending", record);
    }
    WriteFile(work() + "/stale-temp", "a received file of an earlier run\n");
    ASSERT_EQ(0, CreateSessionEnvironment(ustring(local.c_str()), ustring(config.c_str())));
    EXPECT_FALSE(fileExists(work() + "/stale-temp"));

    SettleLeftoversAtStart(entry);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_FALSE(fileExists(work() + "/" + c.item));
        EXPECT_FALSE(fileExists(work() + "/" + c.item + ".pending"));
    }
    const auto copies = ConflictCopiesOf(local, "b.txt");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("edited b\n", readFile(copies[0]));
    EXPECT_TRUE(ConflictCopiesOf(local, "a.txt").empty());
}

} // namespace
