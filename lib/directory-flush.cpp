// SPDX-License-Identifier: MPL-2.0
#include "directory-flush.h"

#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace
{

const char kComponent[] = "file_op_debug";

std::atomic<unsigned long long> g_flushes{0};

void FlushOpenDirectory(int fd, const std::string &name)
{
    if (fsync(fd) != 0 && errno != EINVAL) {
        Logger::LogMsg(
            Logger::L_WARNING, kComponent,
            "[WARNING] directory-flush.cpp(%d): FSRename: fsync of '%s' failed, error code %d\n",
            __LINE__, name.c_str(), errno);
    }
    g_flushes.fetch_add(1);
}

// With `held_fd` that descriptor is flushed (`target` only names it in the log); else the
// path `target` is opened.
void FlushDirectoryNow(const std::string &target, int held_fd)
{
    if (held_fd >= 0) {
        FlushOpenDirectory(held_fd, target);
        return;
    }
    int fd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    FlushOpenDirectory(fd, target);
    close(fd);
}

class DirectoryFlushes
{
public:
    // Never destroyed: workers of other singletons may still place files while the
    // process exits.
    static DirectoryFlushes &getInstance()
    {
        static DirectoryFlushes *instance = new DirectoryFlushes;
        return *instance;
    }

    // `dir` names the directory (a path, or its device and inode); `fd`, when not -1, is
    // a descriptor of it that the caller holds open.
    void flush(const std::string &dir, int fd)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Map nodes stay where they are while others are added; a directory's node goes
        // only when nobody uses it.
        State &state = m_dirs[dir];
        ++state.users;
        const uint64_t mine = ++state.asked;
        while (state.flushed < mine) {
            if (state.busy) {
                m_finished.wait(lock);
                continue;
            }
            state.busy = true;
            const uint64_t covered = state.asked;
            lock.unlock();
            FlushDirectoryNow(dir, fd);
            lock.lock();
            state.busy = false;
            state.flushed = covered;
            m_finished.notify_all();
        }
        if (--state.users == 0) {
            m_dirs.erase(dir);
        }
    }

private:
    struct State {
        uint64_t asked = 0;   // requests so far
        uint64_t flushed = 0; // requests covered by a finished flush
        bool busy = false;
        unsigned users = 0;
    };
    std::mutex m_lock;
    std::condition_variable m_finished;
    std::map<std::string, State> m_dirs;
};

} // namespace

void FlushDirectory(const std::string &dir)
{
    DirectoryFlushes::getInstance().flush(dir, -1);
}

void FlushDirectoryAt(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    // Keyed by identity: the directory may have been moved since it was opened.
    const std::string key = "dir:" + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                            ":" + std::to_string(static_cast<unsigned long long>(st.st_ino));
    DirectoryFlushes::getInstance().flush(key, fd);
}

unsigned long long DirectoryFlushesMade()
{
    return g_flushes.load();
}
