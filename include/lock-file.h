// SPDX-License-Identifier: MPL-2.0
// LockFile: an advisory lock (flock) on a file that names its holder. One process at a time
// holds it; the kernel lets it go with the process, also after kill -9, so a lock file left
// behind never blocks anyone. The holder writes its process id into the file, so that a
// process that finds the lock taken can say who has it. The file itself is created 0600
// and never removed (removing it would let a second holder lock a new file of that name).
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

class LockFile
{
public:
    enum Result {
        LOCKED = 0,         // this object holds the lock now
        HELD_ELSEWHERE = 1, // another process (or open file) holds it; see holder()
        UNAVAILABLE = -1,   // the file cannot be opened (errno kept in error())
    };

    LockFile() = default;
    ~LockFile() { release(); }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    Result acquire(const std::string &path);
    void release();

    bool locked() const { return m_fd >= 0; }
    // The descriptor holding the lock (-1 when none). A child process that inherits it
    // across exec holds the lock too, as long as either lives.
    int fd() const { return m_fd; }
    // After HELD_ELSEWHERE: the process id the holder wrote (0 when unknown).
    pid_t holder() const { return m_holder; }
    int error() const { return m_error; }
    const std::string &path() const { return m_path; }

    // The process id written in the lock file at `path`, 0 when none can be read.
    static pid_t ReadHolder(const std::string &path);

private:
    int m_fd = -1;
    pid_t m_holder = 0;
    int m_error = 0;
    std::string m_path;
};

// The lock on `path` shared by every user in this process: while some holder of the
// returned handle lives, acquiring the same file again (under any spelling of its
// directory) gives the same lock instead of a conflict with ourselves. Null unless the
// result is LOCKED; `holder` gets the other process's id after HELD_ELSEWHERE.
std::shared_ptr<LockFile> AcquireSharedLock(const std::string &path, LockFile::Result &result,
                                            pid_t &holder);

// "process 1234 (aerolith-daemon)": the id and, while the process runs, its command name;
// "process 1234 (no longer running)" when it has ended.
std::string DescribeProcess(pid_t pid);
// Whether a process of that id exists now.
bool ProcessAlive(pid_t pid);
