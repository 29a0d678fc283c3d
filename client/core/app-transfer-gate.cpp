// SPDX-License-Identifier: MPL-2.0
// The daemon-wide pause of transfers on a metered network or a low battery: the power
// watcher's thread from link to unlink, the gate's hook that stops transfers in flight,
// and the "metered" control action.
#include "client/core/app.h"

#include "client/core/power-watch.h"
#include "client/core/settings.h"
#include "client/core/transfer-gate.h"
#include "client/event-manager.h"
#include "error-code.h"
#include "log.h"

namespace
{

const char kComponent[] = "client_debug";

const char *choiceWord(TransferGate::MeteredChoice choice)
{
    switch (choice) {
    case TransferGate::MeteredChoice::ALLOW:
        return "allow";
    case TransferGate::MeteredChoice::DENY:
        return "deny";
    case TransferGate::MeteredChoice::SETTING:
        break;
    }
    return "auto";
}

} // namespace

void AerolithApp::start_transfer_gate()
{
    Settings &settings = Settings::getInstance();
    TransferGate &gate = TransferGate::getInstance();
    gate.SetSyncOnMetered(settings.isSyncOnMetered());
    // The watcher runs only while the workers exist (it is stopped before they are
    // deleted), so the hook may reach them from the watcher's thread.
    gate.SetChangeHook([this](int code) {
        if (code == 0) {
            EventManager::getInstance().WakeWorkers();
            return;
        }
        // Transfers in flight are broken off and taken up again once the pause ends. Every
        // worker's flag is set, also one that is only starting an event: it clears the flag
        // before it looks at the gate, so either it sees the pause or its transfer sees
        // the flag.
        for (Worker *w : workers()) {
            w->SetAbort(true);
        }
    });
    m_power_watch.reset(new PowerWatch(settings.getPauseOnBatteryBelow()));
    if (m_power_watch->Start() != 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] app.cpp(%d): cannot start following metered networks and "
                       "the battery\n",
                       __LINE__);
    }
}

void AerolithApp::stop_transfer_gate()
{
    if (m_power_watch) {
        m_power_watch->Stop();
        m_power_watch.reset();
    }
    TransferGate &gate = TransferGate::getInstance();
    gate.SetChangeHook(nullptr);
    gate.Reset();
}

int AerolithApp::metered_choice(const PObject &msg, PObject &response)
{
    TransferGate &gate = TransferGate::getInstance();
    if (msg.hasMember("choice")) {
        ustring word = msg["choice"].asString();
        if (word == "allow") {
            gate.SetMeteredChoice(TransferGate::MeteredChoice::ALLOW);
        } else if (word == "deny") {
            gate.SetMeteredChoice(TransferGate::MeteredChoice::DENY);
        } else if (word == "auto") {
            gate.SetMeteredChoice(TransferGate::MeteredChoice::SETTING);
        } else {
            response["error"] = "choice must be allow, deny or auto";
            return -1;
        }
    }
    response["choice"] = choiceWord(gate.GetMeteredChoice());
    response["metered"] = gate.IsMetered();
    response["on_metered"] = Settings::getInstance().isSyncOnMetered() ? "sync" : "pause";
    int code = gate.PauseCode();
    response["paused"] = code != 0;
    if (code != 0) {
        response["pause_code"] = code;
    }
    return 0;
}
