// SPDX-License-Identifier: MPL-2.0
#include "server-path.h"

#include <gtest/gtest.h>

#include <string>

TEST(ServerPathTest, AcceptsSessionPathsAndRefusesUnsafeOnes)
{
    // A 1023-byte name is accepted and a 1024-byte one refused, which pins the limit on a single
    // component.
    const std::string long_name(1024, 'n');
    const std::string fits_name(1023, 'n');
    std::string long_path;
    // Each step adds 201 bytes: after 20 steps the size is 4020, so one more makes 4221. Every
    // component is only 200 bytes, so the total length alone is what is refused.
    while (long_path.size() <= 4095)
        long_path += "/" + std::string(200, 'p');
    struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"/", true},
        {"/a.txt", true},
        {"/dir/sub/file name ä", true},
        {"/.hidden/x", true},
        {"/a/.ZentoraWorkingDirectory", true}, // only the top-level one is the daemon's
        {"/" + fits_name, true},
        {"", false},
        {"a/b", false},
        {"/a/../b", false},
        {"/..", false},
        {"/a/./b", false},
        {"/.", false},
        {"/a\\b", false},
        {"/a//b", false},
        {"//", false},
        {"/a/", false},
        {"/" + long_name, false},
        {long_path, false},
        {"/.ZentoraWorkingDirectory", false},
        {"/.ZentoraWorkingDirectory/#ZentRecycle/x", false},
        {"/.zentoraworkingdirectory/x", false},
        {"/\xff\xfe", false},
        {"/.Trash-1000/files/x", false}, // a file system's trash at the top of the folder
        {"/.Trash", false},
        {"/a/.Trash-1000", true},
        {"/.Trashy", true},
    };
    for (const auto &c : cases) {
        ustring path(c.path);
        // The message keeps only the first 60 characters so the long paths do not flood the
        // output.
        EXPECT_EQ(c.ok, IsValidServerPath(path)) << c.path.substr(0, 60);
        if (!c.ok) {
            // Every refused path must also come with a problem text.
            EXPECT_NE(nullptr, ServerPathProblem(path));
        }
    }
}
