// SPDX-License-Identifier: MPL-2.0
// Low-priority work: the I/O priority a scope lowers comes back when it ends, also for a
// user without privileges, and lowering a thread for good touches that thread alone.
#include "low-priority.h"

#include "support/other-user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{

int threadNice()
{
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Runs `body` on a thread of its own, so that what it lowers for good dies with it.
template <typename F> void onThread(F body)
{
    std::thread t(body);
    t.join();
}

// 0 when a scope lowers the calling thread and gives its priority back, else which step
// failed.
int scopeLowersAndRestores()
{
    const int before = ThreadIoPriority();
    if (before < 0) {
        return 1;
    }
    {
        LowIoPriorityScope low;
        if (ThreadIoPriority() != LowIoPriorityValue()) {
            return 2;
        }
        {
            LowIoPriorityScope nested;
            if (ThreadIoPriority() != LowIoPriorityValue()) {
                return 3;
            }
        }
        if (ThreadIoPriority() != LowIoPriorityValue()) {
            return 4;
        }
    }
    return ThreadIoPriority() == before ? 0 : 5;
}

TEST(LowPriorityTest, ScopeLowersIoAndGivesItBack)
{
    SetLowPriorityWork(true);
    EXPECT_EQ(0, scopeLowersAndRestores());
    // A worker hashes and then sends on one thread: without privilege too, the send must
    // get its priority back.
    std::string why = otherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << "as another user: " << why;
    }
    EXPECT_EQ(0, runAsNobody([] { return scopeLowersAndRestores(); }));
}

TEST(LowPriorityTest, LowerForGoodTouchesTheCallingThreadOnly)
{
    SetLowPriorityWork(true);
    const int main_io = ThreadIoPriority();
    const int main_nice = threadNice();
    int io = -1;
    int nice_value = -100;
    onThread([&] {
        LowerThreadForGood();
        io = ThreadIoPriority();
        nice_value = threadNice();
    });
    EXPECT_EQ(LowIoPriorityValue(), io);
    EXPECT_EQ(std::max(10, main_nice), nice_value);
    EXPECT_EQ(main_io, ThreadIoPriority());
    EXPECT_EQ(main_nice, threadNice());
}

TEST(LowPriorityTest, OffLeavesThreadsAsTheyAre)
{
    SetLowPriorityWork(false);
    onThread([] {
        const int io = ThreadIoPriority();
        const int nice_value = threadNice();
        {
            LowIoPriorityScope low;
            EXPECT_EQ(io, ThreadIoPriority());
        }
        LowerThreadForGood();
        EXPECT_EQ(io, ThreadIoPriority());
        EXPECT_EQ(nice_value, threadNice());
    });
    SetLowPriorityWork(true);
}

} // namespace
