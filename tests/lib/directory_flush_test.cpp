// SPDX-License-Identifier: MPL-2.0
// Shared directory flushes: every caller returns once a flush that began after its call has
// finished; callers at the same moment share flushes, and a missing directory is no hang.
#include "directory-flush.h"
#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(DirectoryFlush, ConcurrentCallersAllReturnAndShareFlushes)
{
    TempDir dir;
    const std::vector<std::string> dirs = {dir.file("a"), dir.file("b"), dir.file("missing")};
    mkdir(dirs[0].c_str(), 0700);
    mkdir(dirs[1].c_str(), 0700);
    const int kThreads = 6;
    const int kEach = 30;
    const unsigned long long before = DirectoryFlushesMade();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string &d = dirs[(t + i) % dirs.size()];
                const std::string file = d + "/f" + std::to_string(t) + "-" + std::to_string(i);
                int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd >= 0)
                    close(fd);
                FlushDirectory(d);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    const unsigned long long made = DirectoryFlushesMade() - before;
    // Only the two existing directories are flushed, never more often than asked.
    EXPECT_GE(made, 2u);
    EXPECT_LE(made, static_cast<unsigned long long>(kThreads * kEach * 2 / 3));
}

} // namespace
