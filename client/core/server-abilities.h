// SPDX-License-Identifier: MPL-2.0
// What the server of each connection said it can do, from its last "connect" answer: for
// now whether it holds a "pull_event" until the view changes, and for how long at most, and
// how many days of history it keeps (0: none, and no history requests may be sent).
// Every channel that logs in notes the answer, so a connection whose server is replaced
// by one without the ability loses it at its next login.
#pragma once

#include "protocol/object.h"

#include <cstdint>
#include <map>
#include <mutex>

class ServerAbilities
{
public:
    static ServerAbilities &getInstance();

    // Takes what a successful "connect" answer of the connection offers.
    void Note(uint64_t conn_id, const PObject &connect_answer);
    // The longest hold of a pull the connection's server grants, in ms; 0 when it holds
    // none (or has not been met yet).
    uint64_t PullHoldMs(uint64_t conn_id);
    // Days the connection's server keeps every version and removal; 0 when it keeps no
    // history (or has not been met yet).
    uint64_t HistoryDays(uint64_t conn_id);

private:
    struct Offer {
        uint64_t pull_hold_ms = 0;
        uint64_t history_days = 0;
    };
    ServerAbilities() = default;
    std::mutex m_lock;
    std::map<uint64_t, Offer> m_offers;
};
