// SPDX-License-Identifier: MPL-2.0
// Worker: the last look before a local removal goes to the server. The removal waits
// while files of the folder are still being removed, is held with its burst when that
// would take most of the session's files, and is dropped when the folder is no longer the
// session's, or its path lies on a disk that is not mounted: what is missing from a folder
// that is away was not removed by anybody.
#include "client/core/worker.h"

#include "client/core/availability-gate.h"
#include "client/core/folder-guard.h"
#include "client/core/folder-watch.h"
#include "client/core/removal-guard.h"
#include "error-code.h"
#include "log-escape.h"
#include "log.h"

namespace
{
const char kComponent[] = "worker_debug";
}

int Worker::AdmitLocalRemoval(bool is_dir)
{
    const Registry::Entry &entry = context.root_entry;
    FileEventDB *db = GetEventDatabase();
    if (db == nullptr) {
        return ERR_SYS;
    }
    // The folder is looked at before the burst is measured (a folder that is away would
    // count as every file removed) and again right before the removal is sent.
    if (!FolderStillTheSessions(entry)) {
        return 0;
    }
    ustring words;
    switch (RemovalGuard::getInstance().Admit(entry.sess_id, *db, entry.local_path, GetPath(),
                                              is_dir, words)) {
    case RemovalGuard::REMOVAL_WAITS:
        // Parked for a moment without counting as a failure, and asked again.
        m_failure_words = words;
        return ERR_REMOVAL_WAITS;
    case RemovalGuard::REMOVAL_HELD:
        m_failure_words = words;
        return ERR_REMOVALS_HELD;
    case RemovalGuard::REMOVAL_GOES:
        break;
    }
    if (!FolderStillTheSessions(entry)) {
        return 0;
    }
    // A mount point emptied by an unmount a moment ago may not be known as away yet: the
    // mount table is read again for a path below a disk's mount point.
    if (AvailabilityGate::getInstance().IsAwayNow(entry.sess_id, GetPath())) {
        FolderGuardWatcher::getInstance().Suspect(entry.sess_id, false);
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): Worker (%d): the removal of '%s' is dropped: "
                       "its disk is not mounted\n",
                       __LINE__, GetId(), EscapedPath(GetPath()).c_str());
        return 0;
    }
    return 1;
}

bool Worker::FolderStillTheSessions(const Registry::Entry &entry)
{
    if (entry.folder_token.empty()) {
        return true;
    }
    FolderGuard::Verdict verdict = FolderGuard::HoldsToken(entry.local_path, entry.folder_token);
    if (verdict == FolderGuard::GUARD_OK) {
        return true;
    }
    FolderGuardWatcher::getInstance().MarkUnavailable(entry, verdict);
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] worker.cpp(%d): Worker (%d): the removal of '%s' is dropped: "
                   "the folder is not the session's now\n",
                   __LINE__, GetId(), EscapedPath(GetPath()).c_str());
    return false;
}
