// SPDX-License-Identifier: MPL-2.0
// Worker: the table that turns a result code into done, retry or give-back, the reports
// that go with it, and the bookkeeping of interrupted transfers.
#include "client/core/worker.h"

#include "client/core/health-board.h"
#include "client/core/resume-mgr.h"
#include "client/core/ui-ipc.h"
#include "error-code.h"
#include "file-op.h"
#include "log.h"

namespace
{
const char kComponent[] = "worker_debug";

// A code the table does not expect; retried like ACTION_RETRY after a CRIT log.
const int kUnexpected = -1;

struct ErrorEntry {
    int action;
    Worker::ErrorType type;
};

// Indexed by -code.
const ErrorEntry kErrorTable[] = {
    {Worker::ACTION_DONE, Worker::ERR_NONE},               // ERR_OK
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_NONE},       // ERR_INT
    {Worker::ACTION_RETRY, Worker::ERR_NONE},              // ERR_IO
    {Worker::ACTION_RETRY, Worker::ERR_NONE},              // ERR_SYS
    {kUnexpected, Worker::ERR_NONE},                       // ERR_INVAL
    {kUnexpected, Worker::ERR_NONE},                       // ERR_PROTO
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_CONNECTION}, // ERR_AUTH
    {Worker::ACTION_RETRY, Worker::ERR_NONE},              // ERR_SERVER
    {kUnexpected, Worker::ERR_NONE},                       // ERR_CONFLICT
    {Worker::ACTION_RETRY, Worker::ERR_NONE},              // ERR_TIMEOUT
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_CONNECTION}, // ERR_VERSION
    {kUnexpected, Worker::ERR_NONE},                       // ERR_NOENT
    {kUnexpected, Worker::ERR_NONE},                       // ERR_USER
    {kUnexpected, Worker::ERR_NONE},                       // ERR_PASSWORD
    {kUnexpected, Worker::ERR_NONE},                       // ERR_ZentOSDISABLE
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_SESSION},    // ERR_QUOTA
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_SESSION},    // ERR_DISKFULL
    {kUnexpected, Worker::ERR_NONE},                       // ERR_SYNCFOLDER_MISS
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_SESSION},    // ERR_VIEW
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_SESSION},    // ERR_PERMISS
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_SESSION},    // ERR_VIEW_PATH
    {Worker::ACTION_RETRY, Worker::ERR_NONE},              // ERR_CH_CONNECTION_ABORT
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_SESSION},    // ERR_LOCAL_DISKFULL
    {Worker::ACTION_RETURN_EVENT, Worker::ERR_FILE},       // ERR_LOCKED_FILE
    // A refused certificate fails the connection until the user settles it; treated as
    // unexpected it would end in the event being dropped.
    {Worker::ACTION_RETRY, Worker::ERR_CONNECTION},        // ERR_SSL_VERIFY_FAIL
    {Worker::ACTION_DONE, Worker::ERR_SESSION},            // ERR_PERMISS_READ_ONLY
};
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == 26, "one entry per code");

bool keepsTransfer(int code)
{
    return code == ERR_IO || code == ERR_TIMEOUT || code == ERR_CH_CONNECTION_ABORT;
}

} // namespace

const char *Worker::GetErrorString(int code) { return ::GetErrorString(code); }

int Worker::HandleError(int code)
{
    if (code == ERR_FOLDER_NOT_WRITABLE || code == ERR_REMOVALS_HELD) {
        // The daemon's own condition: the event goes back to wait, the folder is named once.
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): Worker (%d): HandleError: %s.\n", __LINE__, GetId(),
                       GetStatusErrorText(code));
        sys_err_count = 0;
        ClearCache();
        ReportError(code, ERR_SESSION);
        return ACTION_RETURN_EVENT;
    }
    if (code == ERR_UNEXPECTED_ANSWER) {
        // An upload the server refused: it stays pending (SettleRefusedUpload says how);
        // nothing of this attempt is resumed.
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): Worker (%d): HandleError: %s.\n", __LINE__, GetId(),
                       GetStatusErrorText(code));
        sys_err_count = 0;
        ClearCache();
        return ACTION_RETURN_EVENT;
    }
    if (code == ERR_REMOVAL_WAITS) {
        // Shown in the status while it lasts (the first removal that goes ends it); not
        // notified, as every removal waits a moment.
        const Registry::Entry &reg = context.root_entry;
        HealthBoard::getInstance().EventFailed(reg.sess_id, reg.conn_id, code, ustring(),
                                               m_failure_words, HealthBoard::REPORT_NOTHING);
        return ACTION_RETURN_EVENT;
    }
    if (code > 0 || code < ERR_PERMISS_READ_ONLY) {
        Logger::LogMsg(Logger::L_CRIT, kComponent,
                       "[CRIT] worker.cpp(%d): worker: unknown error code [%d].\n", __LINE__, code);
        return -1;
    }
    const ErrorEntry &entry = kErrorTable[-code];
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] worker.cpp(%d): Worker (%d): HandleError: %s.\n",
                   __LINE__, GetId(), GetErrorString(code));
    if (entry.action < 0) {
        Logger::LogMsg(Logger::L_CRIT, kComponent,
                       "[CRIT] worker.cpp(%d): Worker (%d): unexpected error code [%d].\n", __LINE__,
                       GetId(), code);
        // The next attempt starts afresh: the delta, signature and received files of this
        // one would otherwise be left behind at every attempt.
        ClearCache();
        return entry.action;
    }

    int action = entry.action;
    if (code == ERR_SYS) {
        ClearCache();
        if (++sys_err_count > 3) {
            sys_err_count = 0;
            action = ACTION_RETURN_EVENT;
        }
        if (patch_err_count > 2) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): Worker (%d): patch error count has reached "
                           "limit, event will be dropped.\n",
                           __LINE__, GetId());
            patch_err_count = 0;
            action = ACTION_DONE;
        }
    } else {
        sys_err_count = 0;
        patch_err_count = 0;
    }

    if (keepsTransfer(code)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): cached_request: '%s'\n",
                       __LINE__, cached_request.toString().c_str_utf8());
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): cached_response: '%s'\n",
                       __LINE__, cached_response.toString().c_str_utf8());
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): upload_sign_file: '%s'\n",
                       __LINE__, upload_sign_file.c_str_utf8());
        if (!resume_token.empty()) {
            ResumeTransMgr::CachedJob job;
            ResumeTransMgr::InitialCachedJob(resume_token, upload_sign_file,
                                             context.working_directory, cached_request,
                                             cached_response, job);
            ResumeTransMgr::GetInstance().Push(job);
        } else {
            // Nothing names the transfer, so nobody could take it back: drop its files now.
            ClearCache();
        }
        // The cache owns the files now; forget them without deleting.
        ResetResumeInfo();
    } else {
        if (code == ERR_LOCAL_DISKFULL) {
            Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] worker.cpp(%d): get disk full\n",
                           __LINE__);
        } else if (code == ERR_PERMISS_READ_ONLY) {
            notify_event_type = NOTIFY_READ_ONLY;
        }
        // No later attempt resumes this transfer: its received files and signature go now
        // instead of lingering in the working directory.
        ClearCache();
    }

    ReportError(code, entry.type);
    return action;
}

// Reports go through the health board, which tells the user interface once when a
// condition begins instead of at every retry.
void Worker::ReportError(int code, ErrorType type)
{
    const Registry::Entry &reg = context.root_entry;
    HealthBoard &board = HealthBoard::getInstance();
    switch (type) {
    case ERR_SESSION:
        board.EventFailed(reg.sess_id, reg.conn_id, code, FailurePath(code), ErrorWords(code),
                          HealthBoard::REPORT_SESSION_ERROR);
        break;
    case ERR_CONNECTION:
        board.ConnectionFailed(reg.conn_id, reg.sess_id, code,
                               code == ERR_SSL_VERIFY_FAIL ? m_channel_failure
                                                           : RefusalWords(code, reg.view_id));
        break;
    case ERR_FILE:
        board.EventFailed(reg.sess_id, reg.conn_id, code, context.current_event.m_path, ustring(),
                          HealthBoard::REPORT_LOCKED_FILE);
        break;
    case ERR_NONE:
    default:
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): No type for error: %d\n",
                       __LINE__, code);
        break;
    }
}

// Conditions of the whole session (a full disk, a quota, a refused view) are kept once for
// the session; any other failure is kept for its file.
ustring Worker::FailurePath(int code) const
{
    switch (code) {
    case ERR_QUOTA:
    case ERR_DISKFULL:
    case ERR_VIEW:
    case ERR_PERMISS:
    case ERR_VIEW_PATH:
    case ERR_LOCAL_DISKFULL:
    case ERR_PERMISS_READ_ONLY:
    case ERR_REMOVALS_HELD:
        return ustring();
    case ERR_FOLDER_NOT_WRITABLE:
        return m_failure_folder;
    default:
        return context.current_event.m_path;
    }
}

ustring Worker::ErrorWords(int code) const
{
    if (code == ERR_FOLDER_NOT_WRITABLE || code == ERR_LOCAL_DISKFULL || code == ERR_REMOVALS_HELD) {
        return m_failure_words;
    }
    return RefusalWords(code, context.root_entry.view_id);
}

void Worker::ResetResumeInfo()
{
    cached_request.clear();
    cached_response.clear();
    resume_token.clear();
    upload_sign_file.clear();
}

void Worker::ClearPObject(PObject &p)
{
    ResumeTransMgr::CachedJob owner;
    owner.working_dir = context.working_directory;
    owner.ClearPObject(p);
}

void Worker::ClearCache()
{
    ClearPObject(cached_response);
    ClearPObject(cached_request);
    if (!upload_sign_file.empty()) {
        FSRemove(upload_sign_file);
        upload_sign_file.clear();
    }
}
