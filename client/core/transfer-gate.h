// SPDX-License-Identifier: MPL-2.0
// TransferGate: whether the machine's situation lets transfers run. While the primary
// network connection is metered or the battery runs low, transfers pause daemon-wide;
// watching the folders and pulling the server's changes go on, so that the status still
// says what waits. This pause is the machine's, never a pause the user gave a session.
#pragma once

#include <functional>
#include <mutex>

class TransferGate
{
public:
    // What the user said about metered networks at run time; SETTING leaves it to
    // `on_metered`.
    enum class MeteredChoice { SETTING, ALLOW, DENY };

    static TransferGate &getInstance();

    // What the system reports (the power watcher).
    void SetMetered(bool metered);
    void SetBatteryLow(bool low);
    // `on_metered = sync`: metered networks do not pause transfers.
    void SetSyncOnMetered(bool sync);
    void SetMeteredChoice(MeteredChoice choice);
    MeteredChoice GetMeteredChoice();
    bool IsMetered();
    bool IsBatteryLow();

    // 0 while transfers may run, else why not: ERR_PAUSED_METERED or ERR_PAUSED_BATTERY.
    int PauseCode();

    // Runs with the new pause code whenever it changes (outside the state's lock, one call
    // at a time, in the order of the changes).
    void SetChangeHook(std::function<void(int code)> hook);
    // Forgets what the system reported (unlink); the user's choice stays.
    void Reset();

    TransferGate(const TransferGate &) = delete;
    TransferGate &operator=(const TransferGate &) = delete;

private:
    TransferGate() = default;
    int codeLocked() const;
    // Applies a change of state and tells the hook when the pause code moved.
    void change(const std::function<void()> &apply);

    std::mutex m_change_lock; // taken first: serialises changes and hook calls
    std::mutex m_lock;
    bool m_metered = false;
    bool m_battery_low = false;
    bool m_sync_on_metered = false;
    MeteredChoice m_choice = MeteredChoice::SETTING;
    std::function<void(int)> m_hook;
};

// The pause code in words for the status ("on a metered network", "on battery below 20 %").
const char *TransferPauseReason(int code);
