// SPDX-License-Identifier: MPL-2.0
// Creating and placing below a folder held by a descriptor: the folder is followed where it
// was moved, a folder that is gone is never made again, and no link on the way is followed
// out of it. Every case runs both with the kernel's own resolution beneath a descriptor and
// with the walk one component at a time.
#include "root-dir.h"
#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace
{

bool isDir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class RootDirTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        RootDir::SetWalkOnly(GetParam());
        root = tmp.file("Sync");
        outside = tmp.file("outside");
        ASSERT_EQ(0, mkdir(root.c_str(), 0700));
        ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
        ASSERT_EQ(0, dir.Open(ustring(root.c_str())));
    }
    void TearDown() override { RootDir::SetWalkOnly(false); }

    TempDir tmp;
    std::string root, outside;
    RootDir dir;
};

TEST_P(RootDirTest, MakesMissingFoldersBelowTheRootAndPlacesByOneName)
{
    int fd = dir.MakeDirs("/a/b/c", 0777);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(isDir(root + "/a/b/c"));

    tmp.write("Sync/a/new", "v2");
    tmp.write("Sync/a/b/old", "v1");
    EXPECT_EQ(EEXIST, dir.Rename("/a/new", "/a/b/old", RENAME_NOREPLACE));
    EXPECT_EQ(0, dir.Rename("/a/new", "/a/b/old", RENAME_EXCHANGE));
    EXPECT_EQ("v2", readFile(root + "/a/b/old"));
    EXPECT_EQ("v1", readFile(root + "/a/new"));
    EXPECT_EQ(0, dir.Rename("/a/new", "/a/b/c/moved", RENAME_NOREPLACE));
    EXPECT_EQ("v1", readFile(root + "/a/b/c/moved"));

    std::string text;
    EXPECT_EQ(0, dir.ReadSmallFile("/a/b/old", text));
    EXPECT_EQ("v2", text);
}

// The user moved the folder away during a transfer: what is made goes into the folder
// where it is now, and nothing appears at its old path.
TEST_P(RootDirTest, FollowsAMovedRootAndNeverMakesItAgain)
{
    const std::string moved = tmp.file("Sync.old");
    ASSERT_EQ(0, rename(root.c_str(), moved.c_str()));
    int fd = dir.MakeDirs("/sub/deeper", 0777);
    ASSERT_GE(fd, 0);
    close(fd);
    tmp.write("Sync.old/file", "x");
    EXPECT_EQ(0, dir.Rename("/file", "/sub/deeper/file", RENAME_NOREPLACE));
    EXPECT_EQ("x", readFile(moved + "/sub/deeper/file"));
    EXPECT_FALSE(fileExists(root));

    // Removed altogether: every step fails, and still nothing is made at the old path.
    RootDir gone;
    const std::string other = tmp.file("Other");
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    ASSERT_EQ(0, gone.Open(ustring(other.c_str())));
    ASSERT_EQ(0, rmdir(other.c_str()));
    EXPECT_EQ(-1, gone.MakeDirs("/x/y", 0777));
    EXPECT_FALSE(fileExists(other));

    RootDir missing;
    EXPECT_EQ(-1, missing.Open(ustring(root.c_str())));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(fileExists(root));
}

// What stands on the way and must stop the step, and that nothing was made outside.
TEST_P(RootDirTest, RefusesLinksFilesAndDotDotOnTheWay)
{
    ASSERT_EQ(0, symlink(outside.c_str(), (root + "/link").c_str()));
    ASSERT_EQ(0, symlink("..", (root + "/up").c_str()));
    tmp.write("Sync/file", "f");
    tmp.write("outside/secret", "s");
    struct Case {
        const char *rel;
    } cases[] = {{"/link/x"}, {"/link"}, {"/up/x"}, {"/file/x"}, {"/../outside/x"}, {"/a/./b"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        errno = 0;
        EXPECT_EQ(-1, dir.MakeDirs(c.rel, 0777));
        EXPECT_NE(0, errno);
        EXPECT_EQ(-1, dir.OpenDir(c.rel));
    }
    EXPECT_FALSE(fileExists(outside + "/x"));
    EXPECT_FALSE(fileExists(tmp.file("x")));
    EXPECT_FALSE(fileExists(root + "/a"));
    EXPECT_NE(0, dir.Rename("/file", "/link/file", RENAME_NOREPLACE));
    EXPECT_NE(0, dir.Rename("/link/secret", "/stolen", RENAME_NOREPLACE));
    EXPECT_FALSE(fileExists(outside + "/file"));
    EXPECT_TRUE(fileExists(outside + "/secret"));
    std::string text;
    EXPECT_EQ(-1, dir.ReadSmallFile("/link/secret", text));

    // The root itself is never opened through a link either.
    RootDir through_link;
    EXPECT_EQ(-1, through_link.Open(ustring((root + "/link").c_str())));
}

INSTANTIATE_TEST_SUITE_P(Resolution, RootDirTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Walk" : "Openat2";
                         });

TEST(RootDirPaths, BelowRootAndSplit)
{
    std::string rel;
    EXPECT_TRUE(PathBelowRoot(ustring("/h/Sync"), ustring("/h/Sync/a/b"), rel));
    EXPECT_EQ("/a/b", rel);
    EXPECT_TRUE(PathBelowRoot(ustring("/h/Sync"), ustring("/h/Sync"), rel));
    EXPECT_EQ("/", rel);
    EXPECT_FALSE(PathBelowRoot(ustring("/h/Sync"), ustring("/h/Sync.old/a"), rel));
    EXPECT_FALSE(PathBelowRoot(ustring("/h/Sync"), ustring("/h"), rel));
    EXPECT_TRUE(PathBelowRoot(ustring("/h/Sync/"), ustring("/h/Sync/a"), rel));
    EXPECT_EQ("/a", rel);
    EXPECT_TRUE(PathBelowRoot(ustring("/"), ustring("/a/b"), rel));
    EXPECT_EQ("/a/b", rel);
    std::string parent, name;
    SplitBelowRoot("/a/b/c", parent, name);
    EXPECT_EQ("/a/b", parent);
    EXPECT_EQ("c", name);
    SplitBelowRoot("/top", parent, name);
    EXPECT_EQ("", parent);
    EXPECT_EQ("top", name);
}

} // namespace
