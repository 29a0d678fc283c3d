// SPDX-License-Identifier: MPL-2.0
// Control actions on a held burst of local removals: confirmed, the removals go to the
// server; discarded, every file and folder they would have removed is downloaded again.
#include "client/core/app.h"

#include "client/core/health-board.h"
#include "client/core/registry.h"
#include "client/core/removal-guard.h"
#include "client/event-manager.h"
#include "error-code.h"
#include "event.h"
#include "log-escape.h"
#include "log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const char kComponent[] = "client_debug";

bool findSession(const PObject &msg, PObject &response, Registry::Entry &entry)
{
    uint64_t sess_id = msg.hasMember("session_id") ? msg["session_id"].asUInt64() : 0;
    if (sess_id != 0 && Registry::getInstance().Find(sess_id, entry)) {
        return true;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] app.cpp(%d): invalid session id %llu\n",
                   __LINE__, static_cast<unsigned long long>(sess_id));
    response["error"] = "Invalid session.";
    return false;
}

// A server event that brings `path` back as it was synced: a forced download (or the
// folder made again).
Event bringBack(uint64_t sess_id, const ustring &path, bool is_dir)
{
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_mode = Event::F_SERVER | (is_dir ? Event::F_DIR : 0);
    e.m_path = path;
    e.m_sess_id = sess_id;
    e.m_sync_id = MAX_SYNC_ID;
    return e;
}

} // namespace

int AerolithApp::confirm_removals(const PObject &msg, PObject &response)
{
    Registry::Entry entry;
    if (!findSession(msg, response, entry)) {
        return -1;
    }
    if (!RemovalGuard::getInstance().Confirm(entry.sess_id)) {
        response["error"] = "No removals are held for this session.";
        return -1;
    }
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] app.cpp(%d): session %llu: the held removals are confirmed\n",
                   __LINE__, static_cast<unsigned long long>(entry.sess_id));
    HealthBoard::getInstance().EndEventCondition(entry.sess_id, ERR_REMOVALS_HELD);
    EventManager::getInstance().ReleaseParked(entry.sess_id, false);
    return 0;
}

int AerolithApp::discard_removals(const PObject &msg, PObject &response)
{
    Registry::Entry entry;
    if (!findSession(msg, response, entry)) {
        return -1;
    }
    const size_t held = RemovalGuard::getInstance().Discard(entry.sess_id);
    if (held == 0) {
        response["error"] = "No removals are held for this session.";
        return -1;
    }
    // Server events merged over the local removals take their place: what the burst would
    // have removed, held or not yet asked for, is what the folder is missing, and it is
    // downloaded again, parents first.
    std::vector<Event> back;
    RemovalGuard::MissingRows(*entry.event_db, entry.local_path,
                              [&](const ustring &path, bool is_dir) {
                                  back.push_back(bringBack(entry.sess_id, path, is_dir));
                              });
    std::sort(back.begin(), back.end(),
              [](const Event &a, const Event &b) { return a.m_path < b.m_path; });
    size_t queued = EventManager::getInstance().PushServerEvents(back);
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] app.cpp(%d): session %llu: %zu held removals discarded, %zu paths "
                   "brought back\n",
                   __LINE__, static_cast<unsigned long long>(entry.sess_id), held, queued);
    HealthBoard::getInstance().EndEventCondition(entry.sess_id, ERR_REMOVALS_HELD);
    EventManager::getInstance().ReleaseParked(entry.sess_id, false);
    return 0;
}
