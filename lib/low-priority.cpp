// SPDX-License-Identifier: MPL-2.0
#include "low-priority.h"

#include <atomic>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// From linux/ioprio.h, which C libraries do not wrap.
const int kWhoProcess = 1; // IOPRIO_WHO_PROCESS: with a thread id, that thread alone
const int kClassShift = 13;
const int kClassBestEffort = 2;
const int kLowestLevel = 7;
const int kLowNice = 10;

std::atomic<bool> g_low_priority{true};

int setThreadIoPriority(int value)
{
    return static_cast<int>(syscall(SYS_ioprio_set, kWhoProcess, 0, value));
}

} // namespace

void SetLowPriorityWork(bool on)
{
    g_low_priority.store(on);
}

bool LowPriorityWork()
{
    return g_low_priority.load();
}

int ThreadIoPriority()
{
    return static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, 0));
}

int LowIoPriorityValue()
{
    return (kClassBestEffort << kClassShift) | kLowestLevel;
}

void LowerThreadForGood()
{
    if (!LowPriorityWork()) {
        return;
    }
    setThreadIoPriority(LowIoPriorityValue());
    // On Linux the nice value belongs to the thread named by its id, not to the process.
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int current = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current < kLowNice) {
        setpriority(PRIO_PROCESS, tid, kLowNice);
    }
}

LowIoPriorityScope::LowIoPriorityScope() : m_saved(-1)
{
    if (LowPriorityWork()) {
        m_saved = ThreadIoPriority();
        if (m_saved >= 0 && setThreadIoPriority(LowIoPriorityValue()) != 0) {
            m_saved = -1;
        }
    }
}

LowIoPriorityScope::~LowIoPriorityScope()
{
    if (m_saved >= 0) {
        setThreadIoPriority(m_saved);
    }
}
