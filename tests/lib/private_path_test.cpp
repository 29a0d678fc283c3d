// SPDX-License-Identifier: MPL-2.0
// The daemon's own files and directories get owner-only modes whatever the umask, paths
// may start from the home directory, and a lock file admits one process at a time.
#include "lock-file.h"
#include "private-path.h"
#include "utility.h"

#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace
{

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs body in a child process; its exit status.
int InChild(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PrivatePathTest, HomeIsExpandedWhereAPathStartsFromIt)
{
    const char *saved = std::getenv("HOME");
    std::string old_home = saved != nullptr ? saved : "";
    ::setenv("HOME", "/home/u", 1);
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"~", "/home/u"},
        {"~/state/db", "/home/u/state/db"},
        {"$HOME/db", "/home/u/db"},
        {"${HOME}/db", "/home/u/db"},
        {"/data/$HOME/x", "/data//home/u/x"},
        {"~other/db", "~other/db"},
        {"/tmp/a~b", "/tmp/a~b"},
        {"$HOMEWARD", "/home/uWARD"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.out, ExpandHomePath(c.in)) << c.in;
    }
    ::setenv("HOME", old_home.c_str(), 1);
}

// Under a permissive umask the modes are still owner-only; under a narrow one they keep
// the owner's bits. Existing directories (they may be shared) keep theirs.
TEST(PrivatePathTest, ModesAreExplicitWhateverTheUmask)
{
    TempDir dir;
    for (mode_t mask : {mode_t(0), mode_t(0777)}) {
        mode_t old = ::umask(mask);
        std::string base = dir.file("m" + std::to_string(mask));
        ASSERT_EQ(0, MakePrivateDirs(base + "/a/b"));
        EXPECT_EQ(0700u, ModeOf(base));
        EXPECT_EQ(0700u, ModeOf(base + "/a/b"));
        ASSERT_EQ(0, MakePrivateFile(base + "/a/b/db"));
        EXPECT_EQ(0600u, ModeOf(base + "/a/b/db"));
        TempFile scratch = TempFile::Private(ustring(base));
        ASSERT_EQ(0, scratch.create());
        EXPECT_EQ(0600u, ModeOf(scratch.getPath().c_str_utf8()));
        ::umask(old);
    }
    mode_t old = ::umask(022);
    // A synced file's temporary keeps the mode the umask gives, as before.
    TempFile synced(ustring(dir.path()));
    ASSERT_EQ(0, synced.create());
    EXPECT_EQ(0644u, ModeOf(synced.getPath().c_str_utf8()));
    // A file of ours that others could read is tightened; a shared directory is not.
    std::string loose = dir.write("loose", "x");
    ::chmod(loose.c_str(), 0644);
    ASSERT_EQ(0, MakePrivateFile(loose));
    EXPECT_EQ(0600u, ModeOf(loose));
    ::mkdir(dir.file("shared").c_str(), 0755);
    ASSERT_EQ(0, MakePrivateDirs(dir.file("shared")));
    EXPECT_EQ(0755u, ModeOf(dir.file("shared")));
    EXPECT_NE(0, MakePrivateDir(ustring(dir.file("no/parent"))));
    ::umask(old);
}

TEST(LockFileTest, OneProcessHoldsItAndItGoesWithTheProcess)
{
    TempDir dir;
    std::string path = dir.file("daemon.lock");
    {
        LockFile lock;
        ASSERT_EQ(LockFile::LOCKED, lock.acquire(path));
        EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(path));
        EXPECT_EQ(0600u, ModeOf(path));
        pid_t parent = getpid();
        EXPECT_EQ(0, InChild([&] {
                      LockFile other;
                      return other.acquire(path) == LockFile::HELD_ELSEWHERE &&
                                     other.holder() == parent
                                 ? 0
                                 : 1;
                  }));
    }
    // Released with its holder: another process takes it.
    EXPECT_EQ(0, InChild([&] {
                  LockFile other;
                  return other.acquire(path) == LockFile::LOCKED ? 0 : 1;
              }));
    LockFile missing;
    EXPECT_EQ(LockFile::UNAVAILABLE, missing.acquire(dir.file("no/dir/x.lock")));
}

// Within one process the lock is shared, also under another spelling of its directory, and
// it goes when the last holder lets it go.
TEST(LockFileTest, SharedLocksJoinWithinAProcess)
{
    TempDir dir;
    ::mkdir(dir.file("db").c_str(), 0700);
    LockFile::Result result = LockFile::UNAVAILABLE;
    pid_t holder = 0;
    auto first = AcquireSharedLock(dir.file("db/x.lock"), result, holder);
    ASSERT_EQ(LockFile::LOCKED, result);
    auto second = AcquireSharedLock(dir.path() + "/./db/x.lock", result, holder);
    EXPECT_EQ(LockFile::LOCKED, result);
    EXPECT_EQ(first.get(), second.get());
    first.reset();
    EXPECT_EQ(1, InChild([&] {
                  LockFile other;
                  return other.acquire(dir.file("db/x.lock")) == LockFile::HELD_ELSEWHERE ? 1 : 0;
              }));
    second.reset();
    EXPECT_EQ(0, InChild([&] {
                  LockFile other;
                  return other.acquire(dir.file("db/x.lock")) == LockFile::LOCKED ? 0 : 1;
              }));
}

} // namespace
