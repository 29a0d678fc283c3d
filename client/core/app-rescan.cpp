// SPDX-License-Identifier: MPL-2.0
// "rescan_session": the user asks for a session's folder to be compared with what was last
// synced, as the folder watcher does when it may have missed changes. The rescan is the
// ordinary one: the folder guard, sub-trees that are away and the hold on removal bursts
// apply to what it finds.
#include "client/core/app.h"

#include "client/core/health-board.h"
#include "client/core/registry.h"
#include "client/event-manager.h"
#include "log.h"

#include <list>
#include <string>

namespace
{

const char kComponent[] = "client_debug";

} // namespace

int AerolithApp::rescan_session(const PObject &msg, PObject &response)
{
    if (!msg.hasMember("session_id")) {
        response["error"] = "Invalid parameter";
        return -1;
    }
    uint64_t sess_id = msg["session_id"].asUInt64();
    std::list<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    PObject rescanned;
    rescanned = PObject::array_type();
    PObject held;
    held = PObject::array_type();
    FailureInfo first_hold;
    for (const Registry::Entry &entry : entries) {
        if (sess_id != 0 && entry.sess_id != sess_id) {
            continue;
        }
        // A held session drops directory-wide work until the hold ends (an unavailable
        // folder is looked at again by itself once it is back): say so instead of
        // queueing a rescan that would be dropped.
        FailureInfo hold;
        if (HealthBoard::getInstance().IsHeld(entry.sess_id, &hold)) {
            PObject item;
            item["session_id"] = entry.sess_id;
            item["last_error"] = hold.toObject();
            held.asArray().push_back(item);
            if (!first_hold.isSet()) {
                first_hold = hold;
            }
            continue;
        }
        EventManager::getInstance().IssueRescan(entry.sess_id, "/", false);
        rescanned.asArray().push_back(PObject(entry.sess_id));
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] app.cpp(%d): session %llu is rescanned at the user's request\n",
                       __LINE__, static_cast<unsigned long long>(entry.sess_id));
    }
    response["rescanned"] = rescanned;
    response["held"] = held;
    if (sess_id != 0 && rescanned.asArray().empty() && held.asArray().empty()) {
        response["error"] = "Invalid session.";
        return -1;
    }
    if (sess_id != 0 && !held.asArray().empty()) {
        response["error"] = ustring(std::string("The session cannot be rescanned now: ") +
                                    first_hold.text.c_str_utf8() + ".");
        return -1;
    }
    return 0;
}
