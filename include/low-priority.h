// SPDX-License-Identifier: MPL-2.0
// Low-priority work: hashing, scanning and signatures yield the disk (and, on threads that
// never transfer, the processor) to the person using the machine, so that a large first
// sync does not make the desktop stutter. Transfers keep their normal priority.
#pragma once

// Whether work is lowered at all (`low_priority`, on by default); set once at start.
void SetLowPriorityWork(bool on);
bool LowPriorityWork();

// I/O priority of the calling thread as ioprio_get returns it (class << 13 | level), or
// -1 when the system refuses to tell.
int ThreadIoPriority();
// The best-effort class at its lowest level (7): the value the lowered threads carry.
int LowIoPriorityValue();

// Lowers the calling thread for good: best-effort 7 for its I/O and nice 10 for the
// processor. A thread's nice cannot be raised again without privilege, so only threads that
// never transfer call it. Does nothing when low-priority work is off.
void LowerThreadForGood();

// Lowers the calling thread's I/O priority while it lives and gives the former one back;
// the I/O priority of a thread can be raised back without privilege, so a worker that
// hashes and then sends on the same thread sends at its normal priority.
class LowIoPriorityScope
{
public:
    LowIoPriorityScope();
    ~LowIoPriorityScope();
    LowIoPriorityScope(const LowIoPriorityScope &) = delete;
    LowIoPriorityScope &operator=(const LowIoPriorityScope &) = delete;

private:
    int m_saved;
};
