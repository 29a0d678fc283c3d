// SPDX-License-Identifier: MPL-2.0
#include "file-op.h"

#include "support/temp-dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace
{

ino_t InodeOf(const std::string &path)
{
    struct stat st;
    // lstat gives the link's own inode rather than its target's. A missing path gives 0.
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string LongName(size_t bytes)
{
    // 256 bytes is one more than the usual NAME_MAX of 255.
    return std::string(bytes, 'n');
}

// Writes t/name, creating its parent directories first.
std::string Put(const TempDir &t, const std::string &name, const std::string &content)
{
    // t.write does not create parent directories, so they are made first.
    std::filesystem::create_directories(std::filesystem::path(t.file(name)).parent_path());
    return t.write(name, content);
}

// Runs `body` (which answers a bit mask of failed checks, 0 when all held) without root's
// power over permissions: as is when not root, otherwise in a child process running as
// nobody, which is given the scratch directory first.
const int kCannotDropPrivileges = 255;
template <typename Body> int AsUnprivileged(const TempDir &t, Body body)
{
    // A non-root user already meets permission checks, so body runs in this process.
    if (geteuid() != 0)
        return body();
    const uid_t nobody = 65534;
    // A scratch tree nobody cannot be given is as good as privileges that cannot be dropped.
    if (lchown(t.path().c_str(), nobody, nobody) != 0)
        return kCannotDropPrivileges;
    // lchown changes the links themselves and never what they point to. Every entry must belong to
    // nobody, or the child could not change the tree.
    for (const auto &e : std::filesystem::recursive_directory_iterator(t.path())) {
        if (lchown(e.path().c_str(), nobody, nobody) != 0)
            return kCannotDropPrivileges;
    }
    // Once setuid drops root there is no way back, so the drop happens only in a forked child. The
    // test process keeps its privileges.
    pid_t pid = fork();
    if (pid == 0) {
        // Supplementary groups go first, and the group is set before the user, because after
        // setuid the process could no longer change either.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(kCannotDropPrivileges);
        // _exit skips atexit handlers and gtest's teardown in the child. Only body's mask reaches
        // the parent, through the exit status.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128. That value overlaps none of the mask bits the bodies
    // use and differs from kCannotDropPrivileges.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(FileOpStat, TypesSizesAndMissingPaths)
{
    TempDir t;
    t.write("report.txt", "12345");
    ASSERT_EQ(0, mkdir(t.file("dir").c_str(), 0755));
    ASSERT_EQ(0, symlink(t.file("dir").c_str(), t.file("dirlink").c_str()));
    ASSERT_EQ(0, symlink(t.file("nowhere").c_str(), t.file("dangling").c_str()));
    ASSERT_EQ(0, mkfifo(t.file("fifo").c_str(), 0600));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, t.file("report.txt").c_str(), times, 0));

    // With the third FSStat argument true, a missing path is still a success (0) and simply
    // reports isExist false. Links are described as links, not followed.
    struct Case {
        std::string path;
        bool exists;
        FILE_TYPE type;
        uint64_t size;
    } cases[] = {
        {t.file("report.txt"), true, FT_FILE, 5},
        {t.file("dir"), true, FT_DIR, 0},
        {t.file("dir/"), true, FT_DIR, 0},
        {t.file("dirlink"), true, FT_SLINK, 0},
        {t.file("dirlink/"), true, FT_SLINK, 0}, // a trailing slash does not follow the link
        {t.file("dangling"), true, FT_SLINK, 0},
        {t.file("fifo"), true, FT_FIFO, 0},
        {t.file("Report.TXT"), false, FT_ERR, 0},
        {t.file("missing"), false, FT_ERR, 0},
        {t.file("report.txt/inner"), false, FT_ERR, 0},
        {"", false, FT_ERR, 0},
    };
    for (const Case &c : cases) {
        FILE_INFO info;
        // isExist starts with the opposite of the expected value, so the check proves FSStat
        // actually wrote it.
        info.isExist = !c.exists;
        ASSERT_EQ(0, FSStat(c.path, info, true)) << c.path;
        EXPECT_EQ(c.exists, info.isExist) << c.path;
        EXPECT_EQ(c.exists, IsFileExist(c.path, true)) << c.path;
        if (c.exists) {
            EXPECT_EQ(c.type, info.type) << c.path;
            EXPECT_EQ(c.size, info.size) << c.path;
        }
    }
    FILE_INFO info;
    // With its default arguments, FSStat reports the modification time set above.
    ASSERT_EQ(0, FSStat(t.file("report.txt"), info));
    EXPECT_EQ(1600000000u, info.mtime);
}

TEST(FileOpStat, OverlongNamesAndPathsFailCleanly)
{
    TempDir t;
    std::string too_long_path = t.path();
    // Appends 201-byte components until the path is longer than PATH_MAX. No single component is
    // too long on its own.
    while (too_long_path.size() <= PATH_MAX)
        too_long_path += "/" + LongName(200);
    // Covers both ways of being too long: one component over NAME_MAX, and a whole path over
    // PATH_MAX.
    for (const std::string &p : {t.file(LongName(256)), too_long_path}) {
        FILE_INFO info;
        EXPECT_EQ(-1, FSStat(p, info));
        EXPECT_FALSE(info.isExist);
        EXPECT_FALSE(IsFileExist(p));
        EXPECT_EQ(-1, FSMKDirP(p));
        EXPECT_EQ(-1, FSRemove(p));
        EXPECT_EQ(-1, FSUTime(p, 0, 1));
        EXPECT_FALSE(isFileLocked(p, FS_ACCESS_READ));
    }
    // FSRename names the cause as FS_ERR_PATH_TOO_LONG rather than plain -1. An empty source gets
    // the same code.
    EXPECT_EQ(FS_ERR_PATH_TOO_LONG, FSRename(t.write("a", "x"), t.file(LongName(256))));
    EXPECT_EQ(FS_ERR_PATH_TOO_LONG, FSRename(t.file("a"), too_long_path));
    EXPECT_EQ(FS_ERR_PATH_TOO_LONG, FSRename("", t.file("b")));
    // None of the refused renames touched the source.
    EXPECT_TRUE(fileExists(t.file("a")));
}

TEST(FileOpMkdir, CreatesChainsAndReplacesFilesOnlyWhenForced)
{
    TempDir t;
    // The true argument creates every missing directory on the way.
    EXPECT_EQ(0, FSMKDir(t.file("a/b/c"), true));
    EXPECT_TRUE(IsValidSyncFolder(t.file("a/b/c")));
    EXPECT_EQ(0, FSMKDirP(t.file("a/b/c"))); // already there
    // A name without a separator has no parent to create, so the call does nothing and returns 0.
    EXPECT_EQ(0, FSMKDirP("no-separator"));  // nothing to create
    EXPECT_FALSE(fileExists("no-separator"));
    EXPECT_EQ(-1, FSMKDirP(""));

    // A file in the way: as the last component and as an inner one.
    Put(t, "a/b/c/f", "data");
    EXPECT_EQ(-1, FSMKDirP(t.file("a/b/c/f")));
    // errno tells the two cases apart. A file at the last component is EEXIST, and a file at an
    // inner component is ENOTDIR.
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, FSMKDirP(t.file("a/b/c/f/g")));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ("data", readFile(t.file("a/b/c/f")));
    // With the last argument true, the file in the way is replaced by a directory.
    EXPECT_EQ(0, FSMKDirP(t.file("a/b/c/f/g"), -1, true));
    EXPECT_TRUE(IsValidSyncFolder(t.file("a/b/c/f/g")));

    // A dangling link in the way is a non-directory too; forcing removes the link only.
    ASSERT_EQ(0, symlink(t.file("target").c_str(), t.file("link").c_str()));
    // The dangling link blocks creation as a non-directory would.
    EXPECT_EQ(-1, FSMKDirP(t.file("link/x")));
    EXPECT_EQ(0, FSMKDirP(t.file("link/x"), -1, true));
    // Forcing removed the link but never created its target.
    EXPECT_FALSE(fileExists(t.file("target")));

    // Single directory: an existing directory is fine, an existing file is not.
    EXPECT_EQ(0, FSMKDir(t.file("a"), false));
    // Without the chain option a missing parent makes the call fail.
    EXPECT_EQ(-1, FSMKDir(t.file("nope/x"), false)); // parent missing
    t.write("plain", "x");
    EXPECT_EQ(-1, FSMKDir(t.file("plain"), false));
}

TEST(FileOpRename, ReplacesAnExistingTargetAtomically)
{
    TempDir t;
    const std::string target = t.write("target", "old");
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    // Any failed open means there was a moment with no file at the target name. Every replacement
    // must swap the file in one step.
    std::thread reader([&] {
        while (!done) {
            int fd = open(target.c_str(), O_RDONLY);
            if (fd < 0) {
                ++missing;
            } else {
                close(fd);
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        const std::string src = t.write("src", "new" + std::to_string(i));
        // Comparing inodes proves the source file itself now sits at the target, rather than a
        // copy of it.
        ino_t src_inode = InodeOf(src);
        ASSERT_EQ(0, FSRename(src, target));
        ASSERT_EQ(src_inode, InodeOf(target));
    }
    done = true;
    reader.join();
    // The reader never found the target missing during the 200 replacements.
    EXPECT_EQ(0, missing.load());
    EXPECT_EQ("new199", readFile(target));
    EXPECT_FALSE(fileExists(t.file("src")));
    // The source was consumed by the last rename, so renaming it again fails.
    EXPECT_EQ(-1, FSRename(t.file("src"), target)); // source gone
}

// The renames that put a new version in place never destroy what lies at the target:
// one refuses when something is there, the other swaps the two objects.
TEST(FileOpRename, NoReplaceRefusesAndExchangeSwaps)
{
    TempDir t;
    const std::string a = t.write("a", "new");
    const std::string b = t.write("b", "user's");
    // The refusal returns its own code and leaves both files as they were.
    EXPECT_EQ(FS_ERR_TARGET_EXISTS, FSRenameNoReplace(a, b));
    EXPECT_EQ("new", readFile(a));
    EXPECT_EQ("user's", readFile(b));

    const ino_t a_inode = InodeOf(a);
    ASSERT_EQ(0, FSRenameExchange(a, b));
    EXPECT_EQ("user's", readFile(a));
    EXPECT_EQ("new", readFile(b));
    // The exchange moved the inodes themselves: a's old file now lives at b.
    EXPECT_EQ(a_inode, InodeOf(b));

    // An exchange needs an object on both sides. Here a missing target is refused and a is
    // untouched.
    EXPECT_EQ(FS_ERR_NO_TARGET, FSRenameExchange(a, t.file("missing")));
    EXPECT_EQ("user's", readFile(a));
    // Without anything at the target, the no-replace rename simply moves a there.
    ASSERT_EQ(0, FSRenameNoReplace(a, t.file("missing")));
    EXPECT_EQ("user's", readFile(t.file("missing")));
    EXPECT_FALSE(fileExists(a));
}

TEST(FileOpRemove, RemovesTreesWithoutFollowingLinksOut)
{
    TempDir t;
    Put(t, "outside/keep", "precious");
    Put(t, "tree/a/b/file", "x");
    t.write("tree/top", "y");
    // The tree holds a link to a directory outside it, a link to a file outside it, a dangling
    // link and a FIFO. The removal must delete the links as entries and never reach through them.
    ASSERT_EQ(0, symlink(t.file("outside").c_str(), t.file("tree/a/link-to-outside").c_str()));
    ASSERT_EQ(0, symlink(t.file("outside/keep").c_str(), t.file("tree/file-link").c_str()));
    ASSERT_EQ(0, symlink(t.file("nowhere").c_str(), t.file("tree/a/b/dangling").c_str()));
    ASSERT_EQ(0, mkfifo(t.file("tree/fifo").c_str(), 0600));

    // Removing the tree deletes the links themselves and leaves the outside file alone.
    EXPECT_EQ(0, FSRemove(t.file("tree"), false));
    EXPECT_FALSE(fileExists(t.file("tree")));
    EXPECT_EQ("precious", readFile(t.file("outside/keep")));

    // A link given directly (with or without a trailing slash) goes, its target stays.
    ASSERT_EQ(0, symlink(t.file("outside").c_str(), t.file("dirlink").c_str()));
    // The trailing slash in the removal below still names the link, not the directory it points
    // to.
    ASSERT_EQ(0, symlink(t.file("outside").c_str(), t.file("dirlink2").c_str()));
    ASSERT_EQ(0, symlink(t.file("nowhere").c_str(), t.file("dangling").c_str()));
    EXPECT_EQ(0, FSRemove(t.file("dirlink"), false));
    EXPECT_EQ(0, FSRemove(t.file("dirlink2") + "/", false));
    EXPECT_EQ(0, FSRemove(t.file("dangling"), false));
    EXPECT_FALSE(fileExists(t.file("dirlink")));
    EXPECT_FALSE(fileExists(t.file("dirlink2")));
    EXPECT_FALSE(fileExists(t.file("dangling")));
    EXPECT_EQ("precious", readFile(t.file("outside/keep")));

    // A path that does not exist counts as already removed.
    EXPECT_EQ(0, FSRemove(t.file("missing"), false));
    EXPECT_EQ(-1, FSRemove("", false));
    // Paths ending in ".." or "." are refused and remove nothing, even though they lead to real
    // directories.
    EXPECT_EQ(-1, FSRemove(t.file("outside/.."), false));
    EXPECT_EQ(-1, FSRemove(t.file("outside/."), false));
    EXPECT_TRUE(fileExists(t.file("outside/keep")));
    EXPECT_EQ(0, FSRemove(t.file("outside/keep"), false));
    EXPECT_FALSE(fileExists(t.file("outside/keep")));
}

TEST(FileOpRemove, NeverCrossesIntoAnotherMountedFileSystem)
{
    TempDir t;
    Put(t, "tree/mnt/.keep", "");
    Put(t, "tree/file", "x");
    // Mounts a tmpfs at the directory and detaches it in the destructor. The mount goes away even
    // when an expectation fails.
    struct Mount {
        std::string at;
        bool ok;
        explicit Mount(const std::string &dir)
            : at(dir), ok(mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) == 0)
        {
        }
        ~Mount()
        {
            if (ok)
                umount2(at.c_str(), MNT_DETACH);
        }
    } mnt(t.file("tree/mnt"));
    // Mounting needs privileges, so the test is skipped where it cannot mount.
    if (!mnt.ok)
        GTEST_SKIP() << "cannot mount here";
    Put(t, "tree/mnt/on-other-fs", "precious");
    // The removal reports failure at the mount point. The file on the mounted file system
    // survives, but the file on the tree's own file system is still removed.
    EXPECT_EQ(-1, FSRemove(t.file("tree"), false));
    EXPECT_EQ("precious", readFile(t.file("tree/mnt/on-other-fs")));
    EXPECT_FALSE(fileExists(t.file("tree/file")));
}

TEST(FileOpRemove, FailureInsideTreeIsReportedAndKeepsTheRest)
{
    TempDir t;
    Put(t, "tree/locked/file", "x");
    // Mode 0500 lets the owner list the directory but not remove entries from it, for anyone
    // without root's override.
    ASSERT_EQ(0, chmod(t.file("tree/locked").c_str(), 0500));
    // Bit 1 is set if the removal claims success, and bit 2 if the protected file is gone.
    int failed = AsUnprivileged(t, [&] {
        return (FSRemove(t.file("tree"), false) == -1 ? 0 : 1) |
               (fileExists(t.file("tree/locked/file")) ? 0 : 2);
    });
    if (failed == kCannotDropPrivileges)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(0, failed);
}

TEST(FileOpUTime, SetsModificationTimeOnlyAndNeverFollowsLinks)
{
    TempDir t;
    const std::string f = t.write("f", "x");
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, f.c_str(), times, 0));
    // Only the modification time changes; the access time stays at 1500000000.
    ASSERT_EQ(0, FSUTime(f, 1, 1700000000));
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(1700000000, st.st_mtime);
    EXPECT_EQ(1500000000, st.st_atime);

    ASSERT_EQ(0, symlink(f.c_str(), t.file("link").c_str()));
    // The call acts on the link itself, and the target's modification time stays 1700000000.
    ASSERT_EQ(0, FSUTime(t.file("link"), 0, 1600000000));
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(1700000000, st.st_mtime);

    EXPECT_EQ(-1, FSUTime(t.file("missing"), 0, 1));
    // An empty path fails like a missing one.
    EXPECT_EQ(-1, FSUTime("", 0, 1));
}

// A child process that holds an fcntl lock of `type` on `path` until killed.
class LockHolder
{
public:
    // fcntl locks held by the same process never conflict with each other. The lock is therefore
    // taken in a child, so isFileLocked in this process sees a conflicting holder.
    LockHolder(const std::string &path, short type)
    {
        // The pipe makes the constructor wait until the child has tried to take the lock and
        // reported the outcome.
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // A write lock needs the file open for writing and a read lock needs it open for
            // reading, or F_SETLK fails.
            int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            // l_start and l_len are 0, which locks the whole file, however long it grows.
            struct flock fl = {};
            fl.l_type = type;
            fl.l_whence = SEEK_SET;
            // F_SETLK does not wait. If the lock is unavailable, the child reports failure at
            // once.
            char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            // The child sleeps forever so the lock stays held until the destructor kills it.
            for (;;)
                pause();
        }
        char ok = '0';
        (void)!read(ready[0], &ok, 1);
        // If the pipe or the fork failed, this stays false, and the tests assert on it.
        m_locked = ok == '1';
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder()
    {
        if (m_pid > 0) {
            // The kernel releases the child's lock when it dies. waitpid reaps it so no zombie
            // remains.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

TEST(FileOpLock, ConflictingLocksOfOtherProcessesMeanLocked)
{
    TempDir t;
    const std::string f = t.write("f", "content");
    const uint32_t kRead = FS_ACCESS_READ;
    const uint32_t kReadWriteDelete = FS_ACCESS_READ | FS_ACCESS_WRITE | FS_ACCESS_DELETE;
    const uint32_t kWriteDelete = FS_ACCESS_WRITE | FS_ACCESS_DELETE;

    // With no lock held, both a read check and a full read, write and delete check succeed.
    EXPECT_FALSE(isFileLocked(f, kRead));
    EXPECT_FALSE(isFileLocked(f, kReadWriteDelete));
    {
        LockHolder holder(f, F_WRLCK);
        ASSERT_TRUE(holder.locked());
        // A write lock held elsewhere blocks even reading.
        EXPECT_TRUE(isFileLocked(f, kRead));
        EXPECT_TRUE(isFileLocked(f, kReadWriteDelete));
    }
    {
        LockHolder holder(f, F_RDLCK);
        ASSERT_TRUE(holder.locked());
        // A read lock held elsewhere allows reading, but writing or deleting conflicts with it.
        EXPECT_FALSE(isFileLocked(f, kRead));
        EXPECT_TRUE(isFileLocked(f, kWriteDelete));
    }
    // The holders are gone, so their locks were released.
    EXPECT_FALSE(isFileLocked(f, kReadWriteDelete));
    EXPECT_EQ("content", readFile(f)); // a write test must not truncate
    // A missing or empty path is reported as not locked.
    EXPECT_FALSE(isFileLocked(t.file("missing"), kRead));
    EXPECT_FALSE(isFileLocked("", kRead));
}

TEST(FileOpLock, DeniedAccessMeansLocked)
{
    TempDir t;
    const std::string f = t.write("f", "content");
    const std::string g = Put(t, "ro/g", "content");
    // f is readable only by its owner. Reading succeeds (bit 1 must stay clear) while writing is
    // denied (bit 2 must be set).
    ASSERT_EQ(0, chmod(f.c_str(), 0400));
    // g itself stays readable and writable (bit 4), but its directory's mode 0500 forbids
    // unlinking it (bit 8).
    ASSERT_EQ(0, chmod(t.file("ro").c_str(), 0500));
    int failed = AsUnprivileged(t, [&] {
        return (isFileLocked(f, FS_ACCESS_READ) ? 1 : 0) |
               (isFileLocked(f, FS_ACCESS_READ | FS_ACCESS_WRITE) ? 0 : 2) |
               (isFileLocked(g, FS_ACCESS_READ | FS_ACCESS_WRITE) ? 4 : 0) |
               (isFileLocked(g, FS_ACCESS_WRITE | FS_ACCESS_DELETE) ? 0 : 8); // cannot unlink
    });
    if (failed == kCannotDropPrivileges)
        GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(0, failed);
}

TEST(FileOpTemp, MktempCreatesFreshFilesAndTempPathOnlyNames)
{
    TempDir t;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        ustring path;
        // Every call creates a new file directly inside the given directory.
        ASSERT_EQ(0, FSMktemp(t.path(), path));
        std::string p = path.c_str_utf8();
        ASSERT_EQ(t.path() + "/", p.substr(0, t.path().size() + 1));
        // The created name is 8 characters long.
        EXPECT_EQ(8u, p.size() - t.path().size() - 1);
        EXPECT_TRUE(fileExists(p));
        // All 50 files have distinct names.
        EXPECT_TRUE(seen.insert(p).second);
    }
    ustring untouched("keep");
    // On failure the output argument keeps its old value.
    EXPECT_EQ(-1, FSMktemp(t.file("missing-dir"), untouched));
    EXPECT_EQ(ustring("keep"), untouched);
    EXPECT_EQ(-1, FSMktemp("", untouched)); // never at the root of the file system
    EXPECT_EQ(ustring("keep"), untouched);

    ustring name;
    // With an empty directory the result is "/" plus an 8-character name, 9 characters in all.
    ASSERT_EQ(0, FSCreateTempPath("", name));
    EXPECT_EQ(9u, name.length());
    EXPECT_EQ('/', name[0]);
    ASSERT_EQ(0, FSCreateTempPath(t.path(), name));
    // FSCreateTempPath only builds a name; no file is created there.
    EXPECT_FALSE(fileExists(name.c_str_utf8()));
}

TEST(FileOpDir, EnumeratesEntriesWithOptionalTimesAndSizes)
{
    TempDir t;
    Put(t, "d/file", "12345");
    ASSERT_EQ(0, mkdir(t.file("d/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink("file", t.file("d/link").c_str()));

    // Flag 0 fills in only names and types. Flag 1 also reads each entry's size and modification
    // time.
    for (int flag : {0, 1}) {
        DIR_HANDLE dh;
        ASSERT_EQ(0, FSOpenDir(t.file("d"), flag, dh));
        std::map<std::string, DIR_ENTRY> entries;
        DIR_ENTRY e;
        int rc;
        // FSReadDir returns 1 for each entry, 0 at the end and -1 on an error.
        while ((rc = FSReadDir(dh, e)) == 1)
            entries[e.name.c_str_utf8()] = e;
        EXPECT_EQ(0, rc);
        FSCloseDir(dh);
        // "." and ".." are reported along with the three real entries.
        ASSERT_EQ(5u, entries.size());
        EXPECT_EQ(FT_DIR, entries["."].type);
        EXPECT_EQ(FT_DIR, entries[".."].type);
        EXPECT_EQ(FT_DIR, entries["sub"].type);
        // The link is reported as a link, not as the file it names.
        EXPECT_EQ(FT_SLINK, entries["link"].type);
        EXPECT_EQ(FT_FILE, entries["file"].type);
        EXPECT_EQ(flag ? 5u : 0u, entries["file"].size);
        EXPECT_EQ(0u, entries["sub"].size);
        EXPECT_EQ(flag != 0, entries["file"].mtime != 0);
    }
    DIR_HANDLE missing;
    // The open result is not checked. Reading from a handle for a missing directory must then fail
    // with -1.
    FSOpenDir(t.file("missing"), 0, missing);
    DIR_ENTRY e;
    EXPECT_EQ(-1, FSReadDir(missing, e));
    DIR_HANDLE file;
    // A regular file cannot be read as a directory.
    FSOpenDir(t.file("d/file"), 0, file);
    EXPECT_EQ(-1, FSReadDir(file, e));
}

TEST(FileOpPolicy, OnlyRealDirectoriesAreSyncFolders)
{
    TempDir t;
    ASSERT_EQ(0, mkdir(t.file("dir").c_str(), 0755));
    ASSERT_EQ(0, symlink(t.file("dir").c_str(), t.file("link").c_str()));
    t.write("file", "x");
    const struct {
        // Only a real directory qualifies. A link to one, a file, a missing path, an empty path
        // and a device all do not.
        std::string path;
        bool valid;
    } cases[] = {
        {t.file("dir"), true},
        {t.file("dir/"), true},
        {t.file("link"), false},
        {t.file("link/"), false},
        {t.file("file"), false},
        {t.file("missing"), false},
        {"", false},
        {"/dev/null", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.valid, IsValidSyncFolder(c.path)) << c.path;
    }
    // IsMSDOS is false for a relative path and for a path that does not exist.
    EXPECT_FALSE(IsMSDOS("relative/path"));
    EXPECT_FALSE(IsMSDOS(t.file("missing")));
}

} // namespace
