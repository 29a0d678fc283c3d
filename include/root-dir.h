// SPDX-License-Identifier: MPL-2.0
// A synced folder held by a descriptor for the length of one event. Everything the daemon
// creates or moves inside the folder goes through it: the parent of a path is reached one
// component at a time from the descriptor, never through a symbolic link and never above
// it, and the last step is one mkdirat or renameat2 with a single name. So a folder that
// the user moved away while a transfer ran gets the file wherever it is now, and nothing
// the daemon does can make the folder itself, or any folder above it, appear at its old
// path (which would leave an empty skeleton without the folder's token there).
#pragma once

#include "ustring/ustring.h"

#include <sys/types.h>

#include <string>

class RootDir
{
public:
    RootDir() = default;
    ~RootDir();
    RootDir(const RootDir &) = delete;
    RootDir &operator=(const RootDir &) = delete;
    RootDir(RootDir &&other) noexcept;
    RootDir &operator=(RootDir &&other) noexcept;

    // Opens the directory `path` itself; a symbolic link there is refused (ELOOP). 0, or -1
    // with errno set (ENOENT when the folder is gone). Closes what was open before.
    int Open(const ustring &path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Paths below the root are session paths ("/a/b"; "" or "/" is the root itself). A
    // component "." or ".." is refused (EINVAL), a link on the way gives ELOOP (or EXDEV),
    // a file on the way ENOTDIR. Every descriptor returned is the caller's to close.

    // The directory `rel`. A descriptor, or -1 with errno set.
    int OpenDir(const std::string &rel) const;
    // The same, making every missing directory below the root on the way (mkdirat, one name
    // at a time, with `mode`; with `exact_mode` the umask is not applied). The root itself
    // is never made. A descriptor, or -1 with errno set.
    int MakeDirs(const std::string &rel, mode_t mode, bool exact_mode = false) const;
    // Reads the regular file `rel` whole when it has fewer than `limit` bytes. 0, or -1
    // with errno set.
    int ReadSmallFile(const std::string &rel, std::string &out, size_t limit = 4096) const;
    // Moves `from` to `to` (renameat2 with `flags`: 0, RENAME_NOREPLACE or
    // RENAME_EXCHANGE) between their parents, reached from the root, and flushes the
    // directories changed. 0, or the errno of the failed step.
    int Rename(const std::string &from, const std::string &to, unsigned flags) const;

    // Tests only: walk component by component even where the kernel resolves beneath a
    // descriptor itself, so that both ways are exercised.
    static void SetWalkOnly(bool on);

private:
    int m_fd = -1;
};

// The part of `full` below `root` ("/a/b"; "/" for the root itself) in `rel`. false when
// `full` does not lie below `root`.
bool PathBelowRoot(const ustring &root, const ustring &full, std::string &rel);

// Splits a session path into its parent ("" for a top-level name) and its last component.
void SplitBelowRoot(const std::string &rel, std::string &parent, std::string &name);
