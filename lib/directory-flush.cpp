#include "directory-flush.h"

#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace
{

const char kComponent[] = "file_op_debug";

std::atomic<unsigned long long> g_flushes{0};

void FlushDirectoryNow(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (fsync(fd) != 0 && errno != EINVAL) {
        Logger::LogMsg(
            Logger::L_WARNING, kComponent,
            "[WARNING] directory-flush.cpp(%d): FSRename: fsync of '%s' failed, error code %d\n",
            __LINE__, dir.c_str(), errno);
    }
    close(fd);
    g_flushes.fetch_add(1);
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

    void flush(const std::string &dir)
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
            FlushDirectoryNow(dir);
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
    DirectoryFlushes::getInstance().flush(dir);
}

unsigned long long DirectoryFlushesMade()
{
    return g_flushes.load();
}
