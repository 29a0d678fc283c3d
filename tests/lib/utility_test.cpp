// SPDX-License-Identifier: MPL-2.0
#include "utility.h"

#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace
{

std::string PathOf(const TempFile &f)
{
    // getPath returns a path object; c_str_utf8 turns it into a std::string for comparisons.
    return f.getPath().c_str_utf8();
}

TEST(TempFileTest, FileLivesAsLongAsItsOwner)
{
    TempDir t;
    std::string path;
    {
        TempFile f(t.path());
        // Construction alone creates no file, so the path stays empty until create.
        EXPECT_TRUE(PathOf(f).empty());
        ASSERT_EQ(0, f.create());
        path = PathOf(f);
        // The file is created inside the given prefix directory, so its path starts with that
        // directory followed by "/".
        EXPECT_EQ(t.path() + "/", path.substr(0, t.path().size() + 1));
        EXPECT_TRUE(fileExists(path));
        // A second create on the same object returns -1 and leaves the existing path unchanged.
        EXPECT_EQ(-1, f.create()); // one file per object
        EXPECT_EQ(path, PathOf(f));
    }
    // Destroying the owner removed the file.
    EXPECT_FALSE(fileExists(path));

    {
        TempFile kept(t.path());
        ASSERT_EQ(0, kept.create());
        path = PathOf(kept);
        // After convert_permanent, the destructor leaves the file on disk.
        kept.convert_permanent();
    }
    EXPECT_TRUE(fileExists(path));

    {
        TempFile unused(t.path());
    }
    // Only the kept file remains: the discarded file was deleted, and the unused object never made
    // one.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(t.path()),
                               std::filesystem::directory_iterator()));
}

TEST(TempFileTest, RemoveAllowsANewFileAndFailuresLeaveNoPath)
{
    TempDir t;
    TempFile f(t.path());
    ASSERT_EQ(0, f.create());
    const std::string first = PathOf(f);
    // remove deletes the file and clears the path. Calling it again with nothing held still
    // returns 0.
    EXPECT_EQ(0, f.remove());
    EXPECT_FALSE(fileExists(first));
    EXPECT_TRUE(PathOf(f).empty());
    EXPECT_EQ(0, f.remove());
    // After remove, the same object may create a fresh file.
    ASSERT_EQ(0, f.create());
    EXPECT_TRUE(fileExists(PathOf(f)));

    TempFile nowhere(t.file("missing-dir"));
    // With a prefix inside a directory that does not exist, create fails with -1 and no path is
    // recorded.
    EXPECT_EQ(-1, nowhere.create());
    EXPECT_TRUE(PathOf(nowhere).empty());
}

TEST(TempFileTest, DefaultPrefixAndMovesKeepOneOwner)
{
    TempDir t;
    // initialize sets the prefix used by default-constructed objects. Changing it after a's create
    // does not move a's existing file.
    TempFile::initialize(t.path());
    TempFile a;
    ASSERT_EQ(0, a.create());
    TempFile::initialize("/tmp");
    const std::string path = PathOf(a);
    EXPECT_EQ(t.path() + "/", path.substr(0, t.path().size() + 1));
    {
        TempFile b(std::move(a));
        EXPECT_EQ(path, PathOf(b));
        TempFile c(t.path());
        ASSERT_EQ(0, c.create());
        const std::string replaced = PathOf(c);
        // Move assignment first deletes c's own file, then takes over b's file, so only one object
        // ever owns a path.
        c = std::move(b); // c's own file goes, b's file now belongs to c
        EXPECT_FALSE(fileExists(replaced));
        EXPECT_TRUE(fileExists(path));
    }
    // c's destructor removed the file it took over from b, which b had taken from a.
    EXPECT_FALSE(fileExists(path));
    // The moved-from a no longer holds a file, so create succeeds. It uses the prefix a had at
    // construction, not the later /tmp default.
    EXPECT_EQ(0, a.create()); // the moved-from object holds nothing but keeps its prefix
    EXPECT_EQ(t.path() + "/", PathOf(a).substr(0, t.path().size() + 1));
    TempFile d;
    ASSERT_EQ(0, d.create());
    // d is built after the re-initialize, so it takes the /tmp prefix.
    EXPECT_EQ("/tmp/", PathOf(d).substr(0, 5));
}

} // namespace
