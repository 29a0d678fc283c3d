// SPDX-License-Identifier: MPL-2.0
#include "client/core/transfer-gate.h"

#include "error-code.h"
#include "log.h"

namespace
{
const char kComponent[] = "client_debug";
}

TransferGate &TransferGate::getInstance()
{
    static TransferGate instance;
    return instance;
}

// Caller must hold m_lock. DENY pauses on any metered link, ALLOW never does, and SETTING follows
// m_sync_on_metered. A metered pause is reported before a low battery, so when both hold the code
// is ERR_PAUSED_METERED.
int TransferGate::codeLocked() const
{
    bool metered_pauses = m_choice == MeteredChoice::DENY ||
                          (m_choice == MeteredChoice::SETTING && !m_sync_on_metered);
    if (m_metered && metered_pauses) {
        return ERR_PAUSED_METERED;
    }
    if (m_battery_low) {
        return ERR_PAUSED_BATTERY;
    }
    return 0;
}

void TransferGate::change(const std::function<void()> &apply)
{
    // Held across the whole change and the hook call, so hooks run one at a time and in the order
    // of the changes.
    std::lock_guard<std::mutex> serial(m_change_lock);
    int before = 0;
    int after = 0;
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        before = codeLocked();
        apply();
        after = codeLocked();
        // The hook is copied under m_lock and called after that lock is released, so it may call
        // PauseCode or the getters; calling a setter would block on m_change_lock.
        hook = m_hook;
    }
    // Only transitions are logged and hooked. For example, a battery going low while
    // metered-paused keeps ERR_PAUSED_METERED, so nothing is reported.
    if (before == after) {
        return;
    }
    if (after != 0) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] transfer-gate.cpp(%d): transfers paused: %s\n", __LINE__,
                       TransferPauseReason(after));
    } else {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] transfer-gate.cpp(%d): transfers resume\n", __LINE__);
    }
    if (hook) {
        hook(after);
    }
}

void TransferGate::SetMetered(bool metered)
{
    change([&] { m_metered = metered; });
}

void TransferGate::SetBatteryLow(bool low)
{
    change([&] { m_battery_low = low; });
}

void TransferGate::SetSyncOnMetered(bool sync)
{
    change([&] { m_sync_on_metered = sync; });
}

void TransferGate::SetMeteredChoice(MeteredChoice choice)
{
    change([&] { m_choice = choice; });
}

TransferGate::MeteredChoice TransferGate::GetMeteredChoice()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_choice;
}

bool TransferGate::IsMetered()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_metered;
}

bool TransferGate::IsBatteryLow()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_battery_low;
}

int TransferGate::PauseCode()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return codeLocked();
}

void TransferGate::SetChangeHook(std::function<void(int code)> hook)
{
    // Same lock order as change (m_change_lock, then m_lock), so a new hook never replaces one
    // that is mid-call.
    std::lock_guard<std::mutex> serial(m_change_lock);
    std::lock_guard<std::mutex> guard(m_lock);
    m_hook = std::move(hook);
}

void TransferGate::Reset()
{
    // m_sync_on_metered and m_choice are left as they are.
    change([&] {
        m_metered = false;
        m_battery_low = false;
    });
}

const char *TransferPauseReason(int code)
{
    switch (code) {
    case ERR_PAUSED_METERED:
        return "the network connection is metered; 'aerolithctl metered allow' syncs anyway";
    case ERR_PAUSED_BATTERY:
        return "the machine runs on battery below pause_on_battery_below";
    // Any other code, 0 included, gives an empty string.
    default:
        return "";
    }
}
