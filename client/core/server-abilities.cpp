// SPDX-License-Identifier: MPL-2.0
#include "client/core/server-abilities.h"

namespace
{

uint64_t Unsigned(const PObject &item)
{
    // A missing or non-integer member reads as 0, the value the getters give for an ability not
    // offered.
    return item.isInteger() ? item.asUInt64() : 0;
}

} // namespace

ServerAbilities &ServerAbilities::getInstance()
{
    static ServerAbilities instance;
    return instance;
}

void ServerAbilities::Note(uint64_t conn_id, const PObject &connect_answer)
{
    const PObject &server = connect_answer["server"];
    Offer offer;
    offer.pull_hold_ms = Unsigned(server["pull_hold_ms"]);
    offer.history_days = Unsigned(server["history_days"]);
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces the whole previous offer of the connection, so any ability absent from the latest
    // answer drops to 0.
    m_offers[conn_id] = offer;
}

uint64_t ServerAbilities::PullHoldMs(uint64_t conn_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_offers.find(conn_id);
    // A connection never noted gives 0, the same as a server that offers nothing.
    return it == m_offers.end() ? 0 : it->second.pull_hold_ms;
}

uint64_t ServerAbilities::HistoryDays(uint64_t conn_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_offers.find(conn_id);
    return it == m_offers.end() ? 0 : it->second.history_days;
}
