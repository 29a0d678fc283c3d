// SPDX-License-Identifier: MPL-2.0
#include "lock-file.h"

#include "private-path.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace
{

// Leading digits only: "1234\n" gives 1234. Text with no digits, zero, a negative number or one
// above INT_MAX gives 0, meaning no known holder.
pid_t ParsePid(const std::string &text)
{
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    return (end != text.c_str() && value > 0 && value <= INT_MAX) ? static_cast<pid_t>(value) : 0;
}

// Truncates before writing so a longer id left by an earlier holder cannot trail the new one:
// "12345\n" replaced by 99 reads "99\n", not "99\n45\n".
void WritePid(int fd)
{
    std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
        (void)n; // the lock holds without its note; only a refusal's message would lack the id
    }
}

// The lock file's key in the shared table: its directory resolved, so that two spellings of
// one directory name one lock.
std::string CanonicalLockPath(const std::string &path)
{
    // "locks/a.lock" splits into "locks" and "a.lock", "/a.lock" keeps "/" as its directory, and a
    // bare name uses "." as its directory. If the directory cannot be resolved, the path as given
    // is the key.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) {
        return path;
    }
    std::string out = resolved;
    return (out == "/" ? out : out + "/") + name;
}

} // namespace

// Any lock this object held is given up first. LOCKED keeps the descriptor open; HELD_ELSEWHERE
// and UNAVAILABLE leave the errno in m_error.
LockFile::Result LockFile::acquire(const std::string &path)
{
    release();
    m_path = path;
    m_holder = 0;
    int fd = OpenPrivateFile(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        m_error = errno;
        return UNAVAILABLE;
    }
    // flock locks belong to the open file description, so a second open of the same file, even in
    // this process, is refused with EWOULDBLOCK.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_error = errno;
        ::close(fd);
        if (m_error != EWOULDBLOCK) {
            return UNAVAILABLE;
        }
        // Read after closing our descriptor; gives 0 when the holder's id cannot be read.
        m_holder = ReadHolder(path);
        return HELD_ELSEWHERE;
    }
    WritePid(fd);
    m_fd = fd;
    m_error = 0;
    return LOCKED;
}

void LockFile::release()
{
    if (m_fd >= 0) {
        ::close(m_fd); // closing the last descriptor of the open file lets the lock go
        m_fd = -1;
    }
}

pid_t LockFile::ReadHolder(const std::string &path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return ParsePid(text);
}

// Shares one LockFile per canonical path within the process, since a second flock on a new
// descriptor would be refused. The table holds weak pointers: the lock is released once the last
// returned pointer goes, and the dead entry is pruned on a later call.
std::shared_ptr<LockFile> AcquireSharedLock(const std::string &path, LockFile::Result &result,
                                            pid_t &holder)
{
    static std::mutex table_lock;
    static std::map<std::string, std::weak_ptr<LockFile>> table;
    std::string key = CanonicalLockPath(path);
    std::lock_guard<std::mutex> guard(table_lock);
    holder = 0;
    for (auto it = table.begin(); it != table.end();) {
        it = it->second.expired() ? table.erase(it) : std::next(it);
    }
    // table[key] inserts an empty entry when none exists; it is erased again on failure.
    std::shared_ptr<LockFile> lock = table[key].lock();
    if (lock) {
        result = LockFile::LOCKED;
        return lock;
    }
    lock = std::make_shared<LockFile>();
    result = lock->acquire(path);
    if (result != LockFile::LOCKED) {
        holder = lock->holder();
        table.erase(key);
        return nullptr;
    }
    table[key] = lock;
    return lock;
}

bool ProcessAlive(pid_t pid)
{
    // EPERM means the process exists but belongs to another user, so it still counts as alive.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) {
        return false;
    }
    // A process that has ended but was not reaped yet (a zombie) still answers kill(0).
    std::ifstream stat("/proc/" + std::to_string(static_cast<long>(pid)) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state letter follows the last ')' and a space, since the command name inside the
    // parentheses may itself contain ')' or spaces. Example: "42 (a) b) S ..." gives 'S'. An
    // unreadable stat file gives '?', which counts as alive.
    size_t close = text.rfind(')');
    char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
    return state != 'Z' && state != 'X';
}

// Example results: "process 42 (name)", "process 42 (no longer running)", and "another process"
// when the id is 0 or less.
std::string DescribeProcess(pid_t pid)
{
    std::string text = "process " + std::to_string(static_cast<long>(pid));
    if (pid <= 0) {
        return "another process";
    }
    if (!ProcessAlive(pid)) {
        return text + " (no longer running)";
    }
    std::ifstream comm("/proc/" + std::to_string(static_cast<long>(pid)) + "/comm");
    std::string name;
    return std::getline(comm, name) && !name.empty() ? text + " (" + name + ")" : text;
}
