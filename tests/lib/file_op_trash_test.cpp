// SPDX-License-Identifier: MPL-2.0
#include "file-op.h"

#include "support/temp-dir.h"
#include "support/text-shape.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

// A scratch directory whose "data" sub-directory is the user's XDG_DATA_HOME.
class TrashTest : public ::testing::Test
{
protected:
    // Points XDG_DATA_HOME at the scratch "data" directory so the home trash ends up at data/Trash
    // inside the scratch directory, and creates docs/sub so tests can write at two depths.
    void SetUp() override
    {
        // The overwrite flag 1 replaces any XDG_DATA_HOME inherited from the shell running the
        // tests.
        setenv("XDG_DATA_HOME", t.file("data").c_str(), 1);
        std::filesystem::create_directories(t.file("docs/sub"));
    }
    // Unsetting here keeps the scratch path from reaching later tests in the same process.
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    // Where an object trashed under the given name sits in the home trash's files directory.
    std::string trashed(const std::string &name) const
    {
        return t.file("data/Trash/files/" + name);
    }
    // Reads the record kept for the trashed name, which is the name plus ".trashinfo" in the info
    // directory.
    std::string info(const std::string &name) const
    {
        return readFile(t.file("data/Trash/info/" + name + ".trashinfo"));
    }

    TempDir t;
};

TEST_F(TrashTest, FileGoesToTrashWithItsOrigin)
{
    // The name holds a space and a '%'. The trashed file keeps the raw name, but the Path line
    // must percent-encode both: a space becomes %20 and '%' becomes %25.
    const std::string f = t.write("docs/my report%.txt", "content");
    ASSERT_EQ(0, FSRemove(f, true));
    EXPECT_FALSE(fileExists(f));
    EXPECT_EQ("content", readFile(trashed("my report%.txt")));
    const std::string text = info("my report%.txt");
    const std::string head =
        "[Trash Info]\nPath=" + t.file("docs/my%20report%25.txt") + "\nDeletionDate=";
    ASSERT_EQ(head, text.substr(0, head.size())) << text;
    // The deletion date depends on when the test runs, so only its shape is compared.
    EXPECT_TRUE(MatchesShape(text.substr(head.size()), "9999-99-99T99:99:99\n")) << text;
}

TEST_F(TrashTest, NameCollisionsGetNumberedNames)
{
    const std::string a = t.write("docs/report.txt", "first");
    const std::string b = t.write("docs/sub/report.txt", "second");
    ASSERT_EQ(0, FSRemove(a, true));
    // Both objects have the base name report.txt, so the second one goes to report.txt.2 while its
    // info still records its own full path.
    ASSERT_EQ(0, FSRemove(b, true));
    EXPECT_EQ("first", readFile(trashed("report.txt")));
    EXPECT_EQ("second", readFile(trashed("report.txt.2")));
    EXPECT_NE(std::string::npos, info("report.txt.2").find("Path=" + b + "\n"));

    // An orphan in files/ without an info file is not replaced either.
    t.write("data/Trash/files/orphan", "old");
    // A name already taken in files/ counts as taken even when it has no info file, so the new
    // object gets orphan.2.
    ASSERT_EQ(0, FSRemove(t.write("docs/orphan", "new"), true));
    EXPECT_EQ("old", readFile(trashed("orphan")));
    EXPECT_EQ("new", readFile(trashed("orphan.2")));
}

TEST_F(TrashTest, DirectoriesAndOverlongNamesAreTrashedWhole)
{
    t.write("outside", "precious");
    t.write("docs/sub/inner", "x");
    // The link inside the directory points outside it. Trashing the directory moves the link
    // itself, and the file it points to must stay untouched.
    ASSERT_EQ(0, symlink(t.file("outside").c_str(), t.file("docs/sub/link").c_str()));
    ASSERT_EQ(0, FSRemove(t.file("docs/sub"), true));
    EXPECT_FALSE(fileExists(t.file("docs/sub")));
    EXPECT_EQ("x", readFile(trashed("sub/inner")));
    EXPECT_TRUE(fileExists(trashed("sub/link")));
    EXPECT_EQ("precious", readFile(t.file("outside")));

    // 255 bytes is the usual NAME_MAX. With ".trashinfo" added, the info name would be 265 bytes,
    // so the trash cannot keep this name as is. Only the content is checked, whatever name was
    // chosen.
    const std::string long_name(255, 'L');
    const std::string f = t.write("docs/" + long_name, "long");
    ASSERT_EQ(0, FSRemove(f, true));
    EXPECT_FALSE(fileExists(f));
    int found = 0;
    for (const auto &e : std::filesystem::directory_iterator(t.file("data/Trash/files"))) {
        if (readFile(e.path().string()) == "long")
            ++found;
    }
    EXPECT_EQ(1, found);
}

TEST_F(TrashTest, WithoutUsableTrashTheObjectIsDeleted)
{
    t.write("blocker", "x");
    // "blocker" is a regular file, so no trash can be created below it. FSRemove with trashing
    // asked for still returns 0 and deletes, first a file and then a whole directory.
    setenv("XDG_DATA_HOME", t.file("blocker/data").c_str(), 1);
    const std::string f = t.write("docs/f", "x");
    EXPECT_EQ(0, FSRemove(f, true));
    EXPECT_FALSE(fileExists(f));
    EXPECT_EQ(0, FSRemove(t.file("docs"), true));
    EXPECT_FALSE(fileExists(t.file("docs")));
}

// An object on another file system than the home Trash goes to the trash at the top of its
// own file system: the one an administrator prepared ($top/.Trash, sticky) or else the
// user's own ($top/.Trash-$uid), recording its path below the top. Where neither can be
// made (a read-only file system), FSMoveToTrash leaves it in place.
TEST_F(TrashTest, ObjectOnAnotherFileSystemGoesToThatFileSystemsTrash)
{
    const std::string top = t.file("mnt");
    std::filesystem::create_directories(top);
    // A tmpfs mount makes "mnt" a separate file system from the home trash.
    if (mount("tmpfs", top.c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "mount is refused here (it needs CAP_SYS_ADMIN): " << strerror(errno);
    }
    // The destructor detaches the mount even when an ASSERT returns early. MNT_DETACH unmounts
    // lazily, so open handles do not block it.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{top};
    const std::string uid = std::to_string(getuid());
    std::filesystem::create_directories(t.file("mnt/dir"));
    t.write("mnt/dir/f", "on tmpfs");
    // No $top/.Trash exists yet, so the per-user $top/.Trash-$uid is used and Path is recorded
    // relative to the top: "dir/f".
    ASSERT_EQ(0, FSMoveToTrash(t.file("mnt/dir/f")));
    EXPECT_EQ("on tmpfs", readFile(top + "/.Trash-" + uid + "/files/f"));
    EXPECT_NE(std::string::npos,
              readFile(top + "/.Trash-" + uid + "/info/f.trashinfo").find("\nPath=dir/f\n"));
    EXPECT_FALSE(fileExists(trashed("f")));

    // mkdir's mode is masked by the umask, so chmod sets the sticky, world-writable mode
    // explicitly.
    ASSERT_EQ(0, mkdir((top + "/.Trash").c_str(), 01777));
    ASSERT_EQ(0, chmod((top + "/.Trash").c_str(), 01777));
    t.write("mnt/g", "admin trash");
    ASSERT_EQ(0, FSRemove(t.file("mnt/g"), true));
    // The administrator's trash holds a per-user subdirectory named after the uid.
    EXPECT_EQ("admin trash", readFile(top + "/.Trash/" + uid + "/files/g"));

    t.write("mnt/h", "kept");
    // Read-only after the remount, nothing can be written in either trash, so the move fails and h
    // stays.
    ASSERT_EQ(0, mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
    EXPECT_NE(0, FSMoveToTrash(t.file("mnt/h")));
    EXPECT_EQ("kept", readFile(t.file("mnt/h")));
}

TEST_F(TrashTest, RefusedMoveKeepsTheObjectAndLeavesNoInfo)
{
    // The trash lies inside the directory to delete: it cannot move into itself.
    std::filesystem::create_directories(t.file("data"));
    t.write("data/precious", "x");
    // The trash would lie inside the directory being moved. The call reports FS_ERR_TRASH, keeps
    // the data and leaves no .trashinfo behind.
    EXPECT_EQ(FS_ERR_TRASH, FSRemove(t.file("data"), true));
    EXPECT_EQ("x", readFile(t.file("data/precious")));
    EXPECT_TRUE(std::filesystem::is_empty(t.file("data/Trash/info")));
}

} // namespace
