// SPDX-License-Identifier: MPL-2.0
// PowerWatch: a thread that follows, on the system bus, whether the primary network
// connection is metered (NetworkManager's `Metered`) and whether the machine runs on
// battery below `pause_on_battery_below` percent (UPower), and tells the TransferGate.
// Without a system bus, NetworkManager or UPower nothing changes: a missing service reads
// as "not metered" and "on mains", and none of it is an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class PowerWatch
{
public:
    // `battery_below`: percent under which running on battery pauses transfers (0: never).
    explicit PowerWatch(uint32_t battery_below);
    // Stops the thread.
    ~PowerWatch();
    PowerWatch(const PowerWatch &) = delete;
    PowerWatch &operator=(const PowerWatch &) = delete;

    // Starts the thread. 0, or -1 when it already runs or cannot be created.
    int Start();
    // Ends the thread within about the bus wait (half a second) and joins it.
    void Stop();

    // How many times the thread read the state from the bus; tests wait on it.
    uint64_t Reads() const { return m_reads.load(); }

    // NetworkManager's metered values that count as metered: yes (1) and guess-yes (3).
    static bool IsMeteredValue(uint32_t value);
    // On battery below the threshold (a threshold of 0 never pauses).
    static bool IsBatteryLow(bool on_battery, double percent, uint32_t threshold);

private:
    void run();
    // One connection to the bus, watched until it fails or the thread is stopped.
    void watchBus(void *bus);
    void readState(void *bus);
    // Waits up to `ms` or until Stop; true when stopped.
    bool rest(int ms);

    uint32_t m_battery_below;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_reads{0};
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::thread m_thread;
};
