// SPDX-License-Identifier: MPL-2.0
// UploadLocal: sends the current state of a local file or directory to the server: the
// content as a delta against the last synced version or whole, only a reference when it did
// not change, resumably when the file is large; then commits the server's answer.
#include "client/core/connection.h"
#include "client/core/refused-name.h"
#include "client/core/transfer-util.h"
#include "client/core/upload.h"
#include "client/core/worker.h"

#include "black-list-v2.h"
#include "conflict-rename.h"
#include "error-code.h"
#include "file-op.h"
#include "log.h"

using transfer::kComponent;

namespace
{

// Selective-sync reasons: a local change they block is remembered, so that it can be synced
// when the user loosens the filter.
bool IsSelectiveSyncReason(int reason) { return reason <= -12 && reason >= -14; }
// Size-filter result that, like the selective-sync reasons, gets a filtered-event record, but only
// when the session's own black list returned it.
const int kSelectiveSyncSizeReason = -15;

// Request members that carry metadata; IsUploadLocalFakeRequest treats the request as a real
// change as soon as any present one lacks a true "refer".
const char *const kMetadataBlocks[] = {"mac_attribute", "exec_bit", "unix_perm", "zentora_acl",
                                       "share_priv"};

} // namespace

// Returns 1 when the event may be uploaded, 0 when it is filtered (notify_event_type set to
// NOTIFY_FILTERED), or an error code when the file is locked or cannot be examined. The common
// filter runs first; size rules apply only to existing regular files.
int Worker::TestUploadLocalFilter()
{
    const Event &ev = context.current_event;
    const int common = TestCommonFilter();
    if (common != 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] worker.cpp(%d): Filtered Event: '%s' (blocked: %d)\n", __LINE__,
                       ev.m_path.c_str_utf8(), common);
        // Only reasons -12 to -14 are stored; any other common-filter reason drops the event
        // without a record.
        if (IsSelectiveSyncReason(common)) {
            AddFilteredEventToDB(ev, common);
        }
        notify_event_type = NOTIFY_FILTERED;
        return 0;
    }
    if (TestFileLocked(GetFullPath(), FS_ACCESS_READ) != 0) {
        return ERR_LOCKED_FILE;
    }
    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Failed to get file status for '%s'.\n", __LINE__,
                       GetFullPath().c_str_utf8());
        return ERR_SYS;
    }
    // Directories have no content size; a size rule would block every one of them.
    if (!local.isExist || local.type == FT_DIR) {
        return 1;
    }
    // The global list is asked first and the session list only when the global one passes, so
    // session_list tells which list produced a non-zero reason. A global verdict equal to
    // kSelectiveSyncSizeReason is therefore not recorded.
    int reason = BlackList2::getInstance().TestFileSize(local.size);
    bool session_list = false;
    if (reason == 0 && GetBlackList() != nullptr) {
        reason = GetBlackList()->TestFileSize(local.size);
        session_list = true;
    }
    if (reason == 0) {
        return 1;
    }
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] worker.cpp(%d): Filtered Event: '%s' (blocked: %d)\n", __LINE__,
                   ev.m_path.c_str_utf8(), reason);
    if (session_list && reason == kSelectiveSyncSizeReason) {
        AddFilteredEventToDB(ev, reason);
    }
    notify_event_type = NOTIFY_FILTERED;
    return 0;
}

// True when there is nothing to upload: the path vanished since the event, or it is neither a
// regular file nor a directory. Only the second case marks the event filtered; a vanished path
// leaves notify_event_type as it was.
bool Worker::IsUploadLocalFakeEvent(const LocalFileInfo &local, const DBFileInfo &)
{
    if (!local.isExist) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n",
                       __LINE__, GetFullPath().c_str_utf8());
        return true;
    }
    if (local.type != FT_FILE && local.type != FT_DIR) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): UploadLocal: '%s' cannot be uploaded (unsupported "
                       "file)\n",
                       __LINE__, GetFullPath().c_str_utf8());
        notify_event_type = NOTIFY_FILTERED;
        return true;
    }
    return false;
}

// Returns 1 when the name may be uploaded as is. A name ending in a space or a dot is renamed
// locally into a conflict name using the computer name, giving 0 on success or ERR_SYS, and the
// caller stops the upload. Example: "notes " takes the whitespace rename, "notes." the
// tail-character rename, and an empty name passes.
int Worker::TestBaseNameConflict(const ustring &basename)
{
    const std::string name(basename.c_str_utf8(), basename.length());
    if (name.empty()) {
        return 1;
    }
    const ustring computer = GetComputerName();
    if (name.back() == ' ') {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] worker.cpp(%d): TestBaseNameConflict : WhiteSpaceConflict "
                       "'%s'.\n",
                       __LINE__, GetFullPath().c_str_utf8());
        return WhiteSpaceConflictRename(GetFullPath(), basename, computer) == 0 ? 0 : ERR_SYS;
    }
    if (name.back() == '.') {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] worker.cpp(%d): TestBaseNameConflict : TailCharacterConflict "
                       "'%s'.\n",
                       __LINE__, GetFullPath().c_str_utf8());
        return ConflictRename(GetFullPath(), computer, TAIL_CHARACTER_CONFLICT_REASON) == 0
                   ? 0
                   : ERR_SYS;
    }
    return 1;
}

// Sets refer only when a synced basis exists (syncID non-zero) and its recorded mtime equals the
// local one; a cleared basis always sends the local mtime. Always returns 0.
int Worker::PrepareMtime(const LocalFileInfo &local, const DBFileInfo &basis, PObject &request)
{
    if (basis.syncID != 0 && local.mtime == basis.fileModTime) {
        request["mtime"]["refer"] = true;
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): modify time: same as the base version\n",
                       __LINE__);
        return 0;
    }
    request["mtime"]["refer"] = false;
    request["mtime"]["mtime"] = local.mtime;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): modify time: %u\n",
                   __LINE__, local.mtime);
    return 0;
}

// True when the request would change nothing: a directory, or content that is absent or referring,
// and every present metadata block referring. A missing block counts as unchanged. Example: a file
// whose "file" refers but whose "exec_bit" has refer false is a real request.
bool Worker::IsUploadLocalFakeRequest(const DBFileInfo &, const PObject &request)
{
    const bool content_unchanged = request["is_dir"].asBool() || !request.hasMember("file") ||
                                   request["file"]["refer"].asBool();
    if (!content_unchanged) {
        return false;
    }
    for (const char *block : kMetadataBlocks) {
        if (request.hasMember(block) && !request[block]["refer"].asBool()) {
            return false;
        }
    }
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] worker.cpp(%d): upload fake request\n",
                   __LINE__);
    return true;
}

// Re-reads the path after the transfer; if it disappeared meanwhile, a remove event is queued so
// the deletion is synced next. Returns -1 only when the status cannot be read; a vanished path
// still gives 0.
int Worker::CheckLocalModification(const PObject &request, const PObject &)
{
    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Failed to get local file info at '%s'.\n",
                       __LINE__, GetFullPath().c_str_utf8());
        return -1;
    }
    if (!local.isExist) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): File removed during upload progress, add event "
                       "remove for '%s'\n",
                       __LINE__, GetFullPath().c_str_utf8());
        PushRemoveEvent(GetPath(), request["is_dir"].asBool());
    }
    return 0;
}

// Steps run in order: register the transfer, refuse unacceptable names, examine the path, rule out
// fake events and name conflicts, then hand over to UploadToServer. A refused name or a fake event
// ends with 0 and no transfer.
int Worker::UploadLocal()
{
    const ustring &full_path = GetFullPath();
    const ustring basename = transfer::BaseNameOf(GetPath());
    int result = 0;
    if (!transfer::BeginTransfer(*this, transfer::TransferKind::UPLOAD, result)) {
        return result;
    }
    if (!AcceptLocalName(context.root_entry, GetPath())) {
        return 0;
    }
    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): UploadLocal: failed to get local file system info "
                       "of '%s'\n",
                       __LINE__, full_path.c_str_utf8());
        return ERR_SYS;
    }
    // Works on a copy of the stored row; a row without a sync id is no synced version, so it is
    // cleared and the later steps see no basis.
    DBFileInfo basis = context.database_record;
    if (basis.syncID == 0) {
        basis.Clear();
    }
    if (IsUploadLocalFakeEvent(local, basis)) {
        return 0;
    }
    // 1 means go on; 0 after a successful conflict rename, or ERR_SYS, is returned unchanged.
    const int name_ok = TestBaseNameConflict(basename);
    if (name_ok != 1) {
        return name_ok;
    }
    return UploadToServer(*this, local, basis);
}
