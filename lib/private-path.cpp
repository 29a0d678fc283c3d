// SPDX-License-Identifier: MPL-2.0
#include "private-path.h"

#include "file-op.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace
{

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int MakeOneDir(const std::string &dir)
{
    if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
        // mkdir applies the umask; an unusual one must not take the owner's bits away.
        return ::chmod(dir.c_str(), kPrivateDirMode);
    }
    struct stat st;
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        errno = ENOTDIR;
    }
    return -1;
}

} // namespace

std::string HomeDirectory()
{
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return std::string();
}

std::string ExpandHomePath(const std::string &path)
{
    std::string home = HomeDirectory();
    if (home.empty()) {
        return path;
    }
    std::string out;
    size_t i = 0;
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        out = home;
        i = 1;
    }
    while (i < path.size()) {
        if (path.compare(i, 7, "${HOME}") == 0) {
            out += home;
            i += 7;
        } else if (path.compare(i, 5, "$HOME") == 0) {
            out += home;
            i += 5;
        } else {
            out += path[i++];
        }
    }
    return out;
}

int OpenPrivateFile(const std::string &path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0 && (flags & O_CREAT) != 0) {
        // A file made just now under a narrow umask still gets its owner's bits; one that
        // was there keeps its mode unless others could read it.
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            (st.st_mode & 0777) != kPrivateFileMode && S_ISREG(st.st_mode)) {
            ::fchmod(fd, (st.st_mode & 0700) | kPrivateFileMode);
        }
    }
    return fd;
}

int MakePrivateFile(const std::string &path)
{
    int fd = OpenPrivateFile(path, O_RDONLY | O_CREAT);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    return 0;
}

int MakePrivateFile(const ustring &path)
{
    return MakePrivateFile(std::string(path.c_str_utf8(), path.length()));
}

int MakePrivateDirs(const std::string &path)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Most calls find the directory there already: one call instead of one per ancestor.
    if (MakeOneDir(path) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return -1;
    }
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        if (end > 0 && path[end - 1] != '/' && MakeOneDir(path.substr(0, end)) != 0) {
            return -1;
        }
    }
    return MakeOneDir(path);
}

int MakePrivateDir(const std::string &path)
{
    return MakeOneDir(path);
}

int MakePrivateDir(const ustring &path)
{
    return MakeOneDir(std::string(path.c_str_utf8(), path.length()));
}

int MakePrivateDirs(const ustring &path)
{
    return MakePrivateDirs(std::string(path.c_str_utf8(), path.length()));
}

int WritePrivateFileDurably(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    int fd = OpenPrivateFile(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        return -1;
    }
    bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    // FSRename replaces the file atomically and flushes the directory.
    if (!written || FSRename(ustring(tmp), ustring(path)) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}
