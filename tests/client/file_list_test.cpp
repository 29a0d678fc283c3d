// SPDX-License-Identifier: MPL-2.0
#include "client/file-list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Lists the entries in reverse iteration order as "D path" or "F path", so a test can check the
// whole order with one vector.
std::vector<std::string> walk(const FileList &list)
{
    std::vector<std::string> out;
    for (FileList::reverse_iterator it = list.rbegin(); it != list.rend(); ++it)
        out.push_back(std::string(it->is_dir() ? "D " : "F ") + it->path.c_str_utf8());
    return out;
}

} // namespace

TEST(FileList, AddingByPathAndNameClashes)
{
    StringBuffer buf;
    FileList list(buf);
    FileList::Attribute attr;
    attr.mtime = 5;
    attr.size = 7;
    // The missing parent "a" is created on the way and becomes directory 1.
    EXPECT_EQ(0, list.AddFile("a/b.txt", attr));
    EXPECT_EQ(ustring("a"), ustring(list.getDirectory(1)->name.str));
    // Each clash returns -1: the same file again, a directory over that file, a path below a file,
    // a trailing slash, and a file over an existing directory.
    EXPECT_EQ(-1, list.AddFile("a/b.txt", attr));
    EXPECT_EQ(-1, list.AddDirectory("a/b.txt", attr));
    EXPECT_EQ(-1, list.AddFile("a/b.txt/c", attr));
    EXPECT_EQ(-1, list.AddFile("a/", attr));
    EXPECT_EQ(-1, list.AddFile("a", attr)); // a directory of that name exists
    EXPECT_EQ(2, list.AddDirectory("/x//y", attr));
    // Leading and doubled slashes are ignored, and adding an existing directory again is not an
    // error, unlike adding an existing file.
    EXPECT_EQ(0, list.AddDirectory("x/y", attr));
    // By parent id, directory 1 already holds a file b.txt; a negative id gives -1, but an id past
    // the end throws std::out_of_range.
    EXPECT_EQ(-1, list.AddDirectory(1, "b.txt", attr));
    EXPECT_EQ(-1, list.AddFile(-1, "n", attr));
    EXPECT_EQ(-1, list.AddDirectory(-1, "n", attr));
    EXPECT_THROW(list.AddFile(99, "n", attr), std::out_of_range);
    // The root is 0 and a, x and y were made above, so the new directory z gets id 4.
    int id = list.AddDirectory(0, "z", 9, "acl");
    EXPECT_EQ(4, id);
    EXPECT_EQ(0, list.AddFile(id, "f", 1, 2, ""));
    EXPECT_EQ(0u, list.getDirectory(2)->attr.size); // a directory's size is always 0
    // A 5000-character path is rejected with -1.
    EXPECT_EQ(-1, list.AddFile(std::string(5000, 'p').c_str(), attr));
}

TEST(FileList, ReverseWalkOrder)
{
    StringBuffer buf;
    FileList empty(buf);
    EXPECT_TRUE(empty.rbegin() == empty.rend());

    FileList list(buf);
    FileList::Attribute attr;
    list.AddDirectory("/a", attr);
    list.AddFile("/a/x", attr);
    list.AddFile("/b", attr);
    EXPECT_EQ((std::vector<std::string>{"F /b", "F /a/x", "D /a"}), walk(list));

    FileList prefix(buf);
    prefix.AddFile("/a.txt", attr);
    prefix.AddDirectory("/a", attr);
    prefix.AddFile("/a/z", attr);
    prefix.AddDirectory("/a/m/n", attr);
    prefix.AddFile("/B", attr);
    // The forward order is by name component, so "a" and its contents come before "a.txt" even
    // though '.' sorts before '/'; "B" comes before "a" by byte value.
    EXPECT_EQ(
        (std::vector<std::string>{"F /a.txt", "F /a/z", "D /a/m/n", "D /a/m", "D /a", "F /B"}),
        walk(prefix));
}

TEST(FileList, AttributesTravelWithTheEntries)
{
    StringBuffer buf;
    FileList list(buf);
    // The file creates /d implicitly, and the later AddDirectory on /d still returns 0 and gives
    // it mtime 33 and acl hash "h2".
    EXPECT_EQ(0, list.AddFile("/d/f", 11, 22, "h1"));
    EXPECT_EQ(0, list.AddDirectory("/d", 33, "h2"));
    FileList::reverse_iterator it = list.rbegin();
    EXPECT_TRUE(it->is_file());
    EXPECT_EQ(11u, it->attr.mtime);
    EXPECT_EQ(22u, it->attr.size);
    ++it;
    EXPECT_TRUE(it->is_dir());
    EXPECT_EQ(33u, it->attr.mtime);
    EXPECT_EQ(ustring("h2"), it->attr.acl_hash);
    ++it;
    EXPECT_TRUE(it == list.rend());
    FileList::Attribute a = it->attr, b = a;
    b.size = 1;
    EXPECT_TRUE(a != b);
}

TEST(StringBuffer, InternsOnceAndGrowsInBlocks)
{
    StringBuffer buf;
    // Both lists share one buffer, so the same name is stored once and both entries point at the
    // same characters.
    FileList one(buf), two(buf);
    one.AddFile("/shared", 0, 0, "");
    two.AddFile("/shared", 0, 0, "");
    EXPECT_EQ(one.getRoot()->file.begin()->name.str, two.getRoot()->file.begin()->name.str);

    StringBuffer::String s;
    std::string big(3000, 'b');
    ASSERT_EQ(0, buf.insert(big.c_str(), s));
    EXPECT_EQ(big, s.str);
    // The 3000-character string does not fit in the first block, so two blocks are in use.
    EXPECT_EQ(2, buf.chunksUsed());
    std::vector<const char *> stored;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(0, buf.insert(("name-" + std::to_string(i)).c_str(), s));
        stored.push_back(s.str);
    }
    int chunks = buf.chunksUsed();
    EXPECT_GT(chunks, 2);
    // Only geometrically growing blocks keep 20000 distinct names under 12 blocks.
    EXPECT_LT(chunks, 12); // geometric growth: few blocks for many names
    // Inserting every 997th name again returns the pointer stored the first time and allocates no
    // new block.
    for (int i = 0; i < 20000; i += 997) {
        ASSERT_EQ(0, buf.insert(("name-" + std::to_string(i)).c_str(), s));
        EXPECT_EQ(stored[i], s.str);
    }
    EXPECT_EQ(chunks, buf.chunksUsed());
}
