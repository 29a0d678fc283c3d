#include "client/core/server-abilities.h"

ServerAbilities &ServerAbilities::getInstance()
{
    static ServerAbilities instance;
    return instance;
}

void ServerAbilities::Note(uint64_t conn_id, const PObject &connect_answer)
{
    const PObject &hold = connect_answer["server"]["pull_hold_ms"];
    uint64_t ms = hold.isInteger() ? hold.asUInt64() : 0;
    std::lock_guard<std::mutex> guard(m_lock);
    m_pull_hold_ms[conn_id] = ms;
}

uint64_t ServerAbilities::PullHoldMs(uint64_t conn_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_pull_hold_ms.find(conn_id);
    return it == m_pull_hold_ms.end() ? 0 : it->second;
}
