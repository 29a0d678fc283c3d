// SPDX-License-Identifier: MPL-2.0
// The availability gate on made-up mount tables: which sub-folders of a session are away,
// what the status learns of it, and that rescans and the removal count leave them out.
#include "client/core/availability-gate.h"
#include "client/core/expand.h"
#include "client/core/folder-watch.h"
#include "client/core/health-board.h"
#include "client/core/mount-table.h"
#include "client/core/registry.h"
#include "client/core/removal-guard.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/task.h"
#include "error-code.h"
#include "support/local-session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{

const uint64_t kSess = 31;
const uint64_t kConn = 7;

typedef AvailabilityGate::Change Change;

// The events queued for the session: "rm /a" (local removal), "down /a" (download), "up /a".
std::vector<std::string> drain()
{
    Task worker;
    Event e;
    std::vector<std::string> seen;
    while (EventManager::getInstance().PullEvent(&worker, e) == 0) {
        std::string kind = e.isServerEvent()              ? "down "
                           : e.m_type == Event::EV_REMOVE ? "rm "
                                                          : "up ";
        seen.push_back(kind + e.m_path.c_str_utf8());
        while (EventManager::getInstance().DoneEvent(&worker, e) != 0) {
        }
    }
    return seen;
}

std::string kinds(const std::vector<Change> &changes)
{
    std::string out;
    for (const Change &c : changes) {
        out += (out.empty() ? "" : " ");
        out += c.kind == Change::WENT_AWAY    ? "away:"
               : c.kind == Change::OTHER_DISK ? "other:"
                                              : "back:";
        out += c.path;
    }
    return out;
}

TEST(MountTableTest, ParsesMountInfoAndFindsTheMountsInsideAFolder)
{
    const std::string text =
        "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:40 / /home/u/Sync/usb rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw\n"
        "41 22 8:1 /data /home/u/Sync/my\\040disk rw - ext4 /dev/sdc1 rw\n"
        "42 40 0:41 / /home/u/Sync/usb rw - fuse.x x rw\n" // stacked: hides mount 40
        "43 22 0:42 / /home/u/Sync2/other rw - tmpfs tmpfs rw\n"
        "44 22 0:43 / /home/u/Sync/.ZentoraWorkingDirectory/x rw - tmpfs tmpfs rw\n"
        "45 22 0:44 / /home/u/Sync rw - ext4 /dev/sdd1 rw\n"
        "garbage line\n"
        "46 22 0:45 / /no/dash rw ext4\n";
    std::vector<MountEntry> table = ParseMountInfo(text);
    ASSERT_EQ(7u, table.size());
    EXPECT_EQ("/home/u/Sync/my disk", table[2].mount_point);
    EXPECT_EQ("vfat", table[1].fs_type);

    std::vector<InnerMount> inner = MountsInside(table, "/home/u/Sync");
    ASSERT_EQ(2u, inner.size());
    EXPECT_EQ("/my disk", inner[0].path);
    EXPECT_EQ(41, inner[0].id);
    EXPECT_EQ("/usb", inner[1].path);
    EXPECT_EQ(42, inner[1].id);
    EXPECT_EQ("fuse.x", inner[1].fs_type);
    EXPECT_TRUE(IsFatType("vfat") && IsFatType("exfat") && !IsFatType("ext4"));
}

class AvailabilityGateTest : public ::testing::Test
{
protected:
    AvailabilityGateTest() : session(kSess)
    {
        char buf[PATH_MAX];
        root = realpath(session.folder().c_str(), buf);
        config = session.entry().config_path.c_str_utf8();
    }
    void SetUp() override
    {
        HealthBoard::getInstance().Clear();
        EventManager::getInstance().Clear();
        gate().AddSession(kSess, kConn, session.folder().c_str(), config.c_str());
    }
    void TearDown() override
    {
        gate().Clear();
        HealthBoard::getInstance().Clear();
        EventManager::getInstance().Clear();
    }
    static AvailabilityGate &gate() { return AvailabilityGate::getInstance(); }

    // A mount table with the root's own mount and one mount per (session path, id, type).
    std::vector<MountEntry> table(std::vector<MountEntry> inside)
    {
        std::vector<MountEntry> all{{1, "/", "ext4"}};
        for (MountEntry &m : inside) {
            m.mount_point = root + m.mount_point;
            all.push_back(m);
        }
        return all;
    }
    std::vector<Change> look(std::vector<MountEntry> inside, bool holds = true)
    {
        return gate().Look(kSess, table(std::move(inside)),
                           [holds](const std::string &) { return holds; });
    }
    std::vector<FailureInfo> away() { return HealthBoard::getInstance().AwaySubfolders(kSess); }

    LocalSession session;
    std::string root;
    std::string config;
};

// A disk's life inside a session: mounted after the start, unmounted, mounted again,
// replaced by another disk; what the gate answers and the status shows at each step.
TEST_F(AvailabilityGateTest, FollowsADiskThroughUnmountAndReturn)
{
    EXPECT_EQ("", kinds(look({})));
    EXPECT_EQ("back:/usb", kinds(look({{50, "/usb", "ext4"}}))); // new: watched and merged
    EXPECT_EQ("", kinds(look({{50, "/usb", "ext4"}})));
    EXPECT_FALSE(gate().IsAway(kSess, "/usb/a"));

    EXPECT_EQ("away:/usb", kinds(look({})));
    std::string top;
    EXPECT_TRUE(gate().IsAway(kSess, "/usb/a/b", &top));
    EXPECT_EQ("/usb", top);
    EXPECT_TRUE(gate().IsAway(kSess, "/usb"));
    EXPECT_FALSE(gate().IsAway(kSess, "/usbx"));
    EXPECT_FALSE(gate().IsAway(kSess, "/"));
    EXPECT_EQ((std::vector<std::string>{"/usb"}), gate().AwayTops(kSess));
    ASSERT_EQ(1u, away().size());
    EXPECT_EQ(ERR_SUBFOLDER_AWAY, away()[0].code);
    EXPECT_EQ(ustring("/usb"), away()[0].path);
    EXPECT_NE(std::string::npos, std::string(away()[0].detail.c_str_utf8()).find("unmounted"));
    EXPECT_EQ("", kinds(look({}))); // reported once

    // Another disk at the same point holds none of the synced files: it stays away.
    EXPECT_EQ("other:/usb", kinds(look({{51, "/usb", "ext4"}}, false)));
    EXPECT_TRUE(gate().IsAway(kSess, "/usb/a"));
    ASSERT_EQ(1u, away().size());
    EXPECT_NE(std::string::npos, std::string(away()[0].detail.c_str_utf8()).find("another disk"));

    // The right disk again, on a FAT file system.
    EXPECT_EQ("away:/usb", kinds(look({})));
    EXPECT_EQ("back:/usb", kinds(look({{52, "/usb", "vfat"}})));
    EXPECT_FALSE(gate().IsAway(kSess, "/usb/a"));
    EXPECT_TRUE(away().empty());
    EXPECT_TRUE(gate().HasFatMount(kSess));

    // Remounted between two looks: a new mount id is a return, checked like one.
    EXPECT_EQ("other:/usb", kinds(look({{53, "/usb", "ext4"}}, false)));
}

// The mount points outlive the daemon: after a restart one that is not mounted is away
// from the first look on, and before that look nothing below it is trusted either.
TEST_F(AvailabilityGateTest, RecordedMountPointsAreAwayAfterARestart)
{
    look({{60, "/disk", "ext4"}, {61, "/a/b", "ext4"}});
    gate().Clear();
    gate().AddSession(kSess, kConn, session.folder().c_str(), config.c_str());
    EXPECT_TRUE(gate().IsAway(kSess, "/disk/x"));
    EXPECT_TRUE(gate().IsAway(kSess, "/a/b"));
    EXPECT_FALSE(gate().IsAway(kSess, "/a/c"));

    EXPECT_EQ("back:/a/b away:/disk", kinds(look({{61, "/a/b", "ext4"}})));
    EXPECT_TRUE(gate().IsAway(kSess, "/disk/x"));
    EXPECT_FALSE(gate().IsAway(kSess, "/a/b/c"));
}

// Rescans, in both modes, and the removal count pass over an away sub-folder: its empty
// mount point is neither a removal of its rows nor a place to download them to.
TEST_F(AvailabilityGateTest, RescansAndTheRemovalCountLeaveAnAwaySubfolderOut)
{
    ASSERT_EQ(0, mkdir(session.full("/usb").c_str(), 0755));
    session.synced("/usb", true);
    session.synced("/usb/photo", false, 1600000000, 3);
    session.synced("/usb/deep/file", false, 1600000000, 3);
    session.synced("/gone", false, 1600000000, 3);
    std::ofstream(session.full("/usb/stray")) << "x"; // written into the empty mount point
    look({{70, "/usb", "ext4"}});
    look({});
    ASSERT_TRUE(gate().IsAway(kSess, "/usb"));

    std::atomic<int> abort_flag{0};
    Expander expander(session.entry(), 1, &abort_flag);
    ASSERT_EQ(0, expander.RescanTree("/", false));
    EXPECT_EQ((std::vector<std::string>{"rm /gone"}), drain());
    ASSERT_EQ(0, expander.RescanTree("/", true));
    EXPECT_EQ((std::vector<std::string>{"down /gone"}), drain());

    std::vector<std::string> missing;
    uint64_t files = RemovalGuard::MissingRows(
        session.db(), session.folder().c_str(),
        [&missing](const ustring &path, bool) { missing.push_back(path.c_str_utf8()); });
    EXPECT_EQ(1u, files);
    EXPECT_EQ((std::vector<std::string>{"/gone"}), missing);
}

// A disk mounted over a synced folder hides its rows: until the disk's own merge scan has
// run, a plain rescan (a lost event queue) downloads what the disk lacks instead of
// removing it.
TEST_F(AvailabilityGateTest, ADiskMountedOverASyncedFolderIsMergedBeforeAnythingIsRemoved)
{
    ASSERT_EQ(0, mkdir(session.full("/usb").c_str(), 0755));
    session.synced("/usb", true);
    session.synced("/usb/hidden", false, 1600000000, 3);
    EXPECT_EQ("back:/usb", kinds(look({{80, "/usb", "ext4"}})));

    std::atomic<int> abort_flag{0};
    Expander expander(session.entry(), 1, &abort_flag);
    ASSERT_EQ(0, expander.RescanTree("/", false));
    EXPECT_EQ((std::vector<std::string>{"down /usb/hidden"}), drain());
    ASSERT_EQ(0, expander.RescanTree("/usb", true));
    drain();
    // Merged: from now on what is missing on the disk was removed there.
    ASSERT_EQ(0, expander.RescanTree("/", false));
    EXPECT_EQ((std::vector<std::string>{"rm /usb/hidden"}), drain());
}

// A real FAT disk mounted inside the session: times are compared in two-second steps while
// it is there, and a mount point left by an unmount a moment ago is away even before the
// next look at the table.
TEST_F(AvailabilityGateTest, AFatDiskInsideDecidesTheTimeRoundingAgain)
{
    const std::string image = session.scratch().file("fat.img");
    const std::string point = session.full("/usb");
    ASSERT_EQ(0, mkdir(point.c_str(), 0755));
    if (std::system(("mkfs.vfat -C '" + image + "' 1024 >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mount -o loop '" + image + "' '" + point + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot make or loop-mount a vfat image here";
    }
    struct Unmount {
        std::string path;
        // A mount left behind is said; a destructor has no other way to report it.
        ~Unmount()
        {
            if (std::system(("umount '" + path + "' 2>/dev/null").c_str()) != 0) {
                ADD_FAILURE() << "cannot unmount " << path;
            }
        }
    } unmount{point};
    auto fatTime = [] {
        Registry::Entry entry;
        return Registry::getInstance().Find(kSess, entry) && entry.isMSDOS;
    };
    ASSERT_FALSE(fatTime());
    FolderGuardWatcher::getInstance().LookAtMounts(session.entry());
    EXPECT_TRUE(fatTime());
    EXPECT_FALSE(gate().IsAwayNow(kSess, "/usb/file"));

    ASSERT_EQ(0, std::system(("umount '" + point + "'").c_str()));
    EXPECT_TRUE(gate().IsAwayNow(kSess, "/usb/file"));
    EXPECT_FALSE(gate().IsAwayNow(kSess, "/other"));
    FolderGuardWatcher::getInstance().LookAtMounts(session.entry());
    EXPECT_TRUE(gate().IsAway(kSess, "/usb/file"));
    EXPECT_FALSE(fatTime());
}

} // namespace
