// SPDX-License-Identifier: MPL-2.0
#include "root-dir.h"

#include "directory-flush.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace
{

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether openat2 may be asked: unknown until tried, then kept (a kernel before 5.6, or a
// sandbox that filters the call, answers ENOSYS or EPERM).
enum { OPENAT2_UNKNOWN, OPENAT2_WORKS, OPENAT2_MISSING };
std::atomic<int> g_openat2{OPENAT2_UNKNOWN};
std::atomic<bool> g_walk_only{false};

// Closes a descriptor when it goes out of scope, unless released.
class FdOwner
{
public:
    explicit FdOwner(int fd = -1) : m_fd(fd) {}
    ~FdOwner() { reset(-1); }
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
    int get() const { return m_fd; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (m_fd >= 0) {
            const int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

// The components of a session path; false (EINVAL) for "." or "..".
bool SplitComponents(const std::string &rel, std::vector<std::string> &parts)
{
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t end = rel.find('/', pos);
        if (end == std::string::npos) {
            end = rel.size();
        }
        if (end > pos) {
            std::string part = rel.substr(pos, end - pos);
            if (part == "." || part == "..") {
                errno = EINVAL;
                return false;
            }
            parts.push_back(part);
        }
        pos = end + 1;
    }
    return true;
}

std::string JoinComponents(const std::vector<std::string> &parts)
{
    std::string joined;
    for (const std::string &part : parts) {
        joined += joined.empty() ? part : "/" + part;
    }
    return joined;
}

// openat2 below `root` without following any link and without leaving it. The descriptor;
// -1 with errno; -2 when the kernel cannot do it (then the walk does).
int OpenBeneathAtOnce(int root, const std::string &joined, int flags)
{
    if (g_walk_only.load() || g_openat2.load() == OPENAT2_MISSING) {
        return -2;
    }
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root, joined.c_str(), &how, sizeof(how));
    if (fd >= 0) {
        g_openat2.store(OPENAT2_WORKS);
        return static_cast<int>(fd);
    }
    if (errno == ENOSYS || (errno == EPERM && g_openat2.load() == OPENAT2_UNKNOWN)) {
        g_openat2.store(OPENAT2_MISSING);
        return -2;
    }
    return -1;
}

// One step down: the sub-directory `name` of `dir`, never through a link. With `make`, it
// is made first when missing.
int StepDown(int dir, const std::string &name, bool make, mode_t mode, bool exact_mode)
{
    int fd = ::openat(dir, name.c_str(), kDirFlags);
    if (fd >= 0 || errno != ENOENT || !make) {
        return fd;
    }
    if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) {
        return -1;
    }
    fd = ::openat(dir, name.c_str(), kDirFlags);
    if (fd >= 0 && exact_mode) {
        ::fchmod(fd, mode); // mkdirat applied the umask
    }
    return fd;
}

// The walk from `root` through `parts`, one component at a time.
int Walk(int root, const std::vector<std::string> &parts, bool make, mode_t mode,
         bool exact_mode)
{
    FdOwner dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) {
        return -1;
    }
    for (const std::string &part : parts) {
        int next = StepDown(dir.get(), part, make, mode, exact_mode);
        if (next < 0) {
            return -1;
        }
        dir.reset(next);
    }
    return dir.release();
}

int OpenBelow(int root, const std::string &rel, bool make, mode_t mode, bool exact_mode)
{
    if (root < 0) {
        errno = EBADF;
        return -1;
    }
    std::vector<std::string> parts;
    if (!SplitComponents(rel, parts)) {
        return -1;
    }
    if (parts.empty()) {
        return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    }
    // The common case, a directory that is there, in one call where the kernel can.
    const int fd = OpenBeneathAtOnce(root, JoinComponents(parts), kDirFlags);
    if (fd >= 0 || (fd == -1 && !(make && errno == ENOENT))) {
        return fd;
    }
    return Walk(root, parts, make, mode, exact_mode);
}

} // namespace

RootDir::~RootDir()
{
    Close();
}

RootDir::RootDir(RootDir &&other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

RootDir &RootDir::operator=(RootDir &&other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int RootDir::Open(const ustring &path)
{
    Close();
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    m_fd = ::open(path.c_str_utf8(), kDirFlags);
    return m_fd >= 0 ? 0 : -1;
}

void RootDir::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int RootDir::OpenDir(const std::string &rel) const
{
    return OpenBelow(m_fd, rel, false, 0, false);
}

int RootDir::MakeDirs(const std::string &rel, mode_t mode, bool exact_mode) const
{
    return OpenBelow(m_fd, rel, true, mode, exact_mode);
}

int RootDir::ReadSmallFile(const std::string &rel, std::string &out, size_t limit) const
{
    std::string parent, name;
    SplitBelowRoot(rel, parent, name);
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    FdOwner dir(OpenDir(parent));
    if (dir.get() < 0) {
        return -1;
    }
    FdOwner file(::openat(dir.get(), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) >= limit) {
        errno = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        return -1;
    }
    std::vector<char> buf(limit);
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= limit) {
        return -1;
    }
    out.assign(buf.data(), static_cast<size_t>(n));
    return 0;
}

int RootDir::Rename(const std::string &from, const std::string &to, unsigned flags) const
{
    std::string from_parent, from_name, to_parent, to_name;
    SplitBelowRoot(from, from_parent, from_name);
    SplitBelowRoot(to, to_parent, to_name);
    if (from_name.empty() || to_name.empty()) {
        return EINVAL; // the root itself is never moved
    }
    FdOwner src(OpenDir(from_parent));
    if (src.get() < 0) {
        return errno;
    }
    FdOwner dst(from_parent == to_parent ? ::fcntl(src.get(), F_DUPFD_CLOEXEC, 0)
                                         : OpenDir(to_parent));
    if (dst.get() < 0) {
        return errno;
    }
    if (::renameat2(src.get(), from_name.c_str(), dst.get(), to_name.c_str(), flags) != 0) {
        return errno;
    }
    // Write-through, as every rename of the daemon: the entries reach the disk first. A
    // move into an empty place leaves nothing in its source directory that must stay.
    FlushDirectoryAt(dst.get());
    if (from_parent != to_parent && flags != RENAME_NOREPLACE) {
        FlushDirectoryAt(src.get());
    }
    return 0;
}

void RootDir::SetWalkOnly(bool on)
{
    g_walk_only.store(on);
}

bool PathBelowRoot(const ustring &root, const ustring &full, std::string &rel)
{
    std::string r(root.c_str_utf8(), root.length());
    const std::string f(full.c_str_utf8(), full.length());
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    if (r.empty() || f.compare(0, r.size(), r) != 0) {
        return false;
    }
    if (r == "/") {
        rel = f;
        return true;
    }
    if (f.size() == r.size()) {
        rel = "/";
        return true;
    }
    if (f[r.size()] != '/') {
        return false;
    }
    rel = f.substr(r.size());
    return true;
}

void SplitBelowRoot(const std::string &rel, std::string &parent, std::string &name)
{
    std::string trimmed = rel;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        parent.clear();
        name = trimmed;
        return;
    }
    parent = trimmed.substr(0, slash);
    name = trimmed.substr(slash + 1);
}
