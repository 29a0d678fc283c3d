// SPDX-License-Identifier: MPL-2.0
#include "client/core/app.h"

#include "log.h"

namespace
{

// Log component name whose configured level decides which of the dispatcher's lines are written.
const char kComponent[] = "client_debug";

// Matched in this order. Actions whose handlers are not built yet are answered like any
// unknown action.
const AerolithApp::Action kActions[] = {
    {"link", &AerolithApp::do_link},
    {"unlink", &AerolithApp::do_unlink},
    {"link_connection", &AerolithApp::add_connection},
    {"reload_connection", &AerolithApp::reload_connection},
    {"unlink_connection", &AerolithApp::remove_connection},
    {"get_status", &AerolithApp::get_status},
    {"add_session", &AerolithApp::add_session},
    {"remove_session", &AerolithApp::remove_session},
    {"pause", &AerolithApp::pause_session},
    {"resume", &AerolithApp::resume_session},
    {"add_event", &AerolithApp::add_event},
    {"reload_session", &AerolithApp::reload_session},
    {"confirm_removals", &AerolithApp::confirm_removals},
    {"discard_removals", &AerolithApp::discard_removals},
    {"set_limits", &AerolithApp::set_limits},
    {"metered", &AerolithApp::metered_choice},
    {"rescan_session", &AerolithApp::rescan_session},
    {"list_versions", &AerolithApp::list_versions},
    {"list_removed", &AerolithApp::list_removed},
    {"list_bin", &AerolithApp::list_bin},
    {"restore_bin", &AerolithApp::restore_bin},
};

} // namespace

const AerolithApp::Action *AerolithApp::actions(size_t &count)
{
    // The sizeof division gives the entry count (21 for the table above), so adding a row needs no
    // other change.
    count = sizeof(kActions) / sizeof(kActions[0]);
    return kActions;
}

// Adapts the argument-free do_unlink to the handler signature so "unlink" can sit in the table;
// msg is ignored and response is left untouched.
int AerolithApp::do_unlink(const PObject &msg, PObject &response)
{
    (void)msg;
    (void)response;
    return do_unlink();
}

void AerolithApp::handle_control(const PObject &msg, PObject &response)
{
    // Checked first so the message is turned into a string only when debug lines will be written.
    if (Logger::IsEnabled(Logger::L_DEBUG, kComponent)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): >>> %s\n", __LINE__,
                       msg.toString().c_str_utf8());
    }
    // A message without "action" gets an empty reply and no error line.
    if (!msg.hasMember("action")) {
        return;
    }
    ustring action = msg["action"].asString();
    // "stop" bypasses the table: it clears app_running, unlinks, and returns before the reply is
    // logged.
    if (action == "stop") {
        app_running = 0;
        do_unlink();
        return;
    }
    size_t count = 0;
    const Action *table = actions(count);
    const Action *found = nullptr;
    // The first matching row wins, so a later row with a duplicate name is never reached.
    for (size_t i = 0; i < count && found == nullptr; ++i) {
        if (action == table[i].name) {
            found = &table[i];
        }
    }
    // The handler's return value is dropped; failures reach the caller only through the reply's
    // "error" member.
    if (found != nullptr) {
        (this->*(found->handler))(msg, response);
    } else {
        // An unknown action leaves the reply empty.
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): <<< Unknown IPC action: %s\n", __LINE__,
                       action.c_str_utf8());
    }
    if (Logger::IsEnabled(Logger::L_DEBUG, kComponent)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): <<< %s\n", __LINE__,
                       response.toString().c_str_utf8());
    }
}
