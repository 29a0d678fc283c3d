// SPDX-License-Identifier: MPL-2.0
// The transfer half of an upload: the file block (hash, new signature and a delta against
// the basis signature, in one pass), the resume state of large files, the exchanges and the
// handling of the server's answer.
#include "client/core/connection.h"
#include "client/core/resume-mgr.h"
#include "client/core/transfer-place.h"
#include "client/core/transfer-util.h"
#include "client/core/upload.h"
#include "client/core/worker.h"

#include "conflict-rename.h"
#include "error-code.h"
#include "file-op.h"
#include "log.h"
#include "private-path.h"
#include "proto-common.h"
#include "utility.h"

using transfer::kComponent;

namespace
{

// The first three codes are compared with the server's code exactly. The class values are compared
// with the code masked by 0xF000.
const uint32_t kErrBasisRemoved = 0x9001;
const uint32_t kErrChangedOnServer = 0x9002;
const uint32_t kErrBelowFile = 0x6001;
const uint32_t kErrClassPathname = 0x6000;
const uint32_t kErrClassBadContent = 0x7000;
const uint32_t kErrClassResume = 0xB000;

bool SameState(const LocalFileInfo &a, const LocalFileInfo &b)
{
    // Every field must match, including path and name, so a rename during the read also counts as
    // a change.
    return a.isExist == b.isExist && a.size == b.size && a.mtime == b.mtime && a.type == b.type &&
           a.path == b.path && a.name == b.name;
}

// A cached request no longer describes the file when its size or time changed meanwhile.
bool IsStaleRequest(const PObject &request, const LocalFileInfo &local, const DBFileInfo &basis)
{
    // A request whose mtime is marked "refer" carries the basis time. Example: refer is true,
    // basis.fileModTime is 100 and local.mtime is 120, so the request is stale.
    const uint32_t mtime = request["mtime"]["refer"].asBool() ? basis.fileModTime
                                                              : request["mtime"]["mtime"].asUInt32();
    // A directory request has no "file" member, so only its time is compared.
    const bool size_differs = request.hasMember("file") && request["file"]["size"].asUInt64() != local.size;
    return mtime != local.mtime || size_differs;
}

// Takes an interrupted transfer of this path from the resume cache, unless the file has
// changed since, in which case it is dropped with its files.
void TakeCachedUpload(Worker &w, const LocalFileInfo &local, const DBFileInfo &basis)
{
    ResumeTransMgr::CachedJob job;
    // A nonzero answer means no cached job for this token; UploadToServer then builds a fresh
    // request.
    if (ResumeTransMgr::GetInstance().Take(w.resume_token, job) != 0) {
        return;
    }
    if (IsStaleRequest(job.cached_req, local, basis)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): cached_request is differ from local file system "
                       "for file '%s', just clear cache\n",
                       __LINE__, w.GetFullPath().c_str_utf8());
        job.Clear();
        return;
    }
    // These three fields are what UploadToServer reads back. A non-empty cached_request replaces
    // building a request, and upload_sign_file is the signature committed for a resumable upload.
    w.cached_request = job.cached_req;
    w.cached_response = job.cached_resp;
    w.upload_sign_file = job.upload_sign_file;
}

// Builds a fresh request. `resumable` tells whether it goes through the resumable protocol.
int BuildUploadRequest(Worker &w, const LocalFileInfo &local, const DBFileInfo &basis,
                       TempFile &sign, PObject &request, bool &resumable)
{
    const Registry::Entry &reg = w.GetEntry();
    // The preamble ("_action", "_agent") first; the action is settled below.
    InitRequest(request, "upload");
    request["session"] = w.GetConnection()->getConnectionInfo().session;
    request["view_id"] = reg.view_id;
    request["node_id"] = reg.node_id;
    request["sync_id"] = basis.syncID;
    request["max_id"] = basis.maxSyncID;
    request["path"] = transfer::ServerPathOf(reg, w.GetPath());
    // Directories are never resumable. For files, 0x80000 is 524288 bytes: a file of exactly
    // 524288 bytes goes in one exchange, and one of 524289 bytes goes resumable.
    resumable = false;
    if (local.type == FT_DIR) {
        request["is_dir"] = true;
    } else {
        request["is_dir"] = false;
        resumable = local.size > transfer::kResumableUploadSize;
        // No signature file is created for files of kSignedFileMinSize bytes or fewer.
        if (transfer::KeepsSignature(local.size)) {
            MakePrivateDirs(w.GetSignDirectory());
            if (sign.create() != 0) {
                Logger::LogMsg(Logger::L_ERR, kComponent,
                               "[ERROR] worker.cpp(%d): PrepareFileBlock: Failed to create "
                               "signature \n",
                               __LINE__);
                return ERR_SYS;
            }
        }
        const int rc = w.PrepareFileBlock(request, sign.getPath());
        if (rc == ERR_INT) {
            // Broken off on purpose (a pause, a removal of the session, the file changed
            // while it was read): the upload is made again later.
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): UploadLocal: failed to prepare file block for "
                           "'%s'. %s\n",
                           __LINE__, w.GetFullPath().c_str_utf8(), Worker::GetErrorString(rc));
            return rc;
        }
        if (rc != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): UploadLocal: failed to prepare file block for "
                           "'%s'. %s\n",
                           __LINE__, w.GetFullPath().c_str_utf8(), Worker::GetErrorString(rc));
            return rc;
        }
    }
    // The mtime is settled after the file block, so it describes the same file state that was just
    // read.
    w.PrepareMtime(local, basis, request);
    // Only resumable requests are cached, with their signature kept past this call and its path
    // recorded. That is why UploadToServer can assume a cached request is resumable.
    if (resumable) {
        request["_action"] = "resume_upload";
        w.cached_request = request;
        sign.convert_permanent();
        w.upload_sign_file = sign.getPath();
    } else {
        request["_action"] = "upload";
    }
    return 0;
}

int HandleUploadError(Worker &w, const PObject &response)
{
    // Every server error drops the cached request, so the next attempt builds a fresh one with a
    // new token.
    w.ClearCache();
    const uint32_t code = response["error"]["code"].asUInt32();
    const ustring &full_path = w.GetFullPath();
    if (code == kErrBasisRemoved) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): UploadFile: file is removed during transfer, try it "
                       "again.\n",
                       __LINE__);
        w.RemoveDatabaseInfo();
        return ERR_INT;
    }
    if (code == kErrChangedOnServer) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): UploadFile: '%s' is changed on the server side, "
                       "wait \n",
                       __LINE__, full_path.c_str_utf8());
        // The server does not hold this content: the upload stays pending until the
        // server's change arrives, and goes again when none does.
        return w.RefuseUpload(Worker::REFUSAL_AWAIT_SERVER);
    }
    // kErrBelowFile falls in the same masked class as kErrClassPathname. It must be tested before
    // the class check, or it would end in a conflict rename.
    if (code == kErrBelowFile) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): UploadFile: wait until '%s' is synced with server "
                       "... \n",
                       __LINE__, full_path.c_str_utf8());
        return w.RefuseUpload(Worker::REFUSAL_AWAIT_SERVER);
    }
    if ((code & 0xF000) == kErrClassPathname) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): UploadFile: Pathname '%s' conflict.\n", __LINE__,
                       full_path.c_str_utf8());
        // A successful conflict rename ends the event with ERR_INT so it runs again later; a
        // failed rename gives ERR_SYS.
        return ConflictRename(full_path, w.GetComputerName(),
                              CONFLICT_REASON) == 0
                   ? ERR_INT
                   : ERR_SYS;
    }
    if ((code & 0xF000) == kErrClassResume) {
        // The transfer's token or data was refused: it starts again from the beginning,
        // and a path refused again and again is reported instead of going round unseen.
        return w.RefuseUpload(Worker::REFUSAL_CONTENT);
    }
    // The code is mapped and logged for every remaining class. For the bad-content class, however,
    // the RefuseUpload result is returned instead of the mapped code.
    const int rc = w.ProtoResp2ErrorCode(code);
    Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] worker.cpp(%d): UploadFile: Bad response: %s\n",
                   __LINE__, Worker::GetErrorString(rc));
    if ((code & 0xF000) == kErrClassBadContent) {
        // The delta (or reference) did not rebuild the declared content on the server: the
        // cached signature is not the server's version. The row stays, so that the file
        // goes again whole as a change of that very version; without the row the server
        // would take it for a new file where one exists, and never get it.
        const ustring &signature = w.context.database_record.signaturePath;
        // With the signature gone, the IsFileExist test in PrepareFileBlock fails on the next try,
        // so no delta is made and the file goes whole.
        if (!signature.empty()) {
            FSRemove(signature);
        }
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] worker.cpp(%d): Worker (%d): the server refused the content "
                       "of '%s'; it is sent again whole\n",
                       __LINE__, w.GetId(), full_path.c_str_utf8());
        return w.RefuseUpload(Worker::REFUSAL_CONTENT);
    }
    return rc;
}

} // namespace

int UploadToServer(Worker &w, const LocalFileInfo &local, const DBFileInfo &basis)
{
    const ustring &full_path = w.GetFullPath();
    // The cache is consulted first; a stale cached job is discarded there and leaves
    // cached_request empty.
    TakeCachedUpload(w, local, basis);
    TempFile sign = TempFile::Private(w.GetSignDirectory());
    PObject request;
    // The flag starts true because a cached request exists only for resumable uploads.
    // BuildUploadRequest sets it for fresh requests.
    bool resumable = true;
    if (!w.cached_request.isNull() && !w.cached_request.isEmpty()) {
        request = w.cached_request;
    } else {
        const int rc = BuildUploadRequest(w, local, basis, sign, request, resumable);
        if (rc != 0) {
            return rc;
        }
    }
    // When the basis has a sync id and IsUploadLocalFakeRequest holds, nothing is sent. For a file
    // whose request carries an explicit mtime, the local time is set back to the basis time first.
    if (basis.syncID != 0 && w.IsUploadLocalFakeRequest(basis, request)) {
        if (!request["is_dir"].asBool() && request.hasMember("mtime") &&
            !request["mtime"]["refer"].asBool()) {
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): UploadLocal: Dir attr of '%s' is not changed, "
                           "adjust mtime back\n",
                           __LINE__, full_path.c_str_utf8());
            // Only on the content just compared: a file written since keeps its own time.
            const transfer::PathSeen &seen = w.context.examined;
            // With no examined state, or when SetTimeIfUnchanged returns 1, the event ends with
            // ERR_INT and is retried. Any other answer falls through to a successful end.
            if (!seen.present ||
                transfer::SetTimeIfUnchanged(full_path, seen.stamp, basis.fileModTime) == 1) {
                Logger::LogMsg(Logger::L_INFO, kComponent,
                               "[INFO] worker.cpp(%d): Worker (%d): '%s' changed since it was "
                               "compared, try again later\n",
                               __LINE__, w.GetId(), full_path.c_str_utf8());
                w.ClearPObject(request);
                return ERR_INT;
            }
        }
        w.ClearPObject(request);
        return 0;
    }
    // Only local events on a read-only entry are ignored. They end with 0 and the read-only
    // notification type, after the request has already been built.
    if (w.GetEntry().read_only && w.GetCurrentEvent().isLocalEvent()) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): UploadLocal: File '%s' in registry entry (with "
                       "session id %llu) is read-only, ignore event\n",
                       __LINE__, full_path.c_str_utf8(),
                       static_cast<unsigned long long>(w.GetEntry().sess_id));
        w.notify_event_type = Worker::NOTIFY_READ_ONLY;
        w.ClearPObject(request);
        return 0;
    }
    PObject response;
    int rc = w.ProtoUpload(resumable, request, response);
    if (rc < 0) {
        // A resumable request stays in cached_request for the next attempt; only a one-shot
        // request is cleared here.
        if (!resumable) {
            // Only resumable transfers are taken up again; a delta made for this attempt goes.
            w.ClearPObject(request);
        }
        return rc;
    }
    // Any error member goes to HandleUploadError, and both objects are cleared whatever the
    // result.
    if (response.hasMember("error")) {
        rc = HandleUploadError(w, response);
        w.ClearPObject(response);
        w.ClearPObject(request);
        return rc;
    }
    // A resumable upload commits the signature recorded with its cached request, which may come
    // from an earlier attempt; otherwise the fresh temporary one is used. An unsigned small file
    // has size 0 here, so the commit gets an empty path.
    const ustring sign_file = resumable ? w.upload_sign_file : sign.getPath();
    rc = 0;
    if (w.CommitDatabaseUpload(request, response, basis,
                               transfer::FileSizeOf(sign_file) > 0 ? sign_file : ustring()) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): UploadLocal: Failed to update local event "
                       "database.\n",
                       __LINE__);
        rc = ERR_SYS;
    } else {
        // A failure here is only logged; the upload still ends with 0 and the client-modify
        // notification.
        if (w.CheckLocalModification(request, response) != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): UploadLocal: Failed to "
                           "CheckLocalModification.\n",
                           __LINE__);
        }
        w.notify_event_type = Worker::NOTIFY_CLIENT_MODIFY;
    }
    w.ClearPObject(response);
    w.ClearPObject(request);
    return rc;
}

int Worker::PrepareFileBlock(PObject &request, const ustring &sign_file)
{
    const ustring &full_path = GetFullPath();
    const DBFileInfo &basis = context.database_record;
    LocalFileInfo before;
    // The examined state is recorded first. UploadToServer later hands it to SetTimeIfUnchanged.
    if (transfer::LookAt(full_path, context.examined) != 0 || GetFilesystemInfo(before) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): PrepareFileBlock: Failed to get file status for "
                       "'%s', redo\n",
                       __LINE__, full_path.c_str_utf8());
        return ERR_SYS;
    }
    ustring hash;
    bool refer = false;
    TempFile delta = TempFile::Private(GetWorkingDirectory());
    bool has_delta = false;
    // A file the watcher saw written is compared by content: size and time may have been
    // kept (or restored) by the program that wrote it.
    if (basis.syncID != 0 && !context.current_event.isWritten() &&
        !LocallyModified(before, basis, ustring())) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): PrepareFileBlock: File '%s' is not modified (weak "
                       "check)\n",
                       __LINE__, full_path.c_str_utf8());
        hash = basis.fileCheckSum;
        refer = true;
    } else {
        // A delta is attempted only against a non-empty file row whose signature file exists on
        // disk.
        if (basis.syncID != 0 && basis.IsFile() && basis.fileSize != 0 &&
            IsFileExist(basis.signaturePath, false)) {
            if (delta.create() != 0) {
                Logger::LogMsg(Logger::L_ERR, kComponent,
                               "[ERROR] worker.cpp(%d): PrepareFileBlock: Failed to create "
                               "temporary delta file, try it again\n",
                               __LINE__);
                return ERR_SYS;
            }
            has_delta = true;
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): PrepareFileBlock: prepare delta file at '%s'\n",
                           __LINE__, delta.getPath().c_str_utf8());
        } else {
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): PrepareFileBlock: Cannot retrieve base event "
                           "info for file '%s'\n",
                           __LINE__, full_path.c_str_utf8());
        }
        int rc = transfer::DigestFile(full_path, sign_file, hash, ReaderAbortFlag(), ustring(),
                                      has_delta ? delta.getPath() : ustring(),
                                      has_delta ? basis.signaturePath : ustring());
        // The retry without a delta happens only when the delta pass failed and no abort is
        // pending. An abort, or a second failure, ends with ERR_SYS below.
        if (rc != 0 && has_delta && !IsAborting()) {
            // The stored signature is a cache and may be damaged (a crash before it reached
            // the disk): the file is sent whole instead.
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] worker.cpp(%d): PrepareFileBlock: no delta against the "
                           "signature of '%s', the file is sent whole\n",
                           __LINE__, full_path.c_str_utf8());
            has_delta = false;
            delta.remove();
            rc = transfer::DigestFile(full_path, sign_file, hash, ReaderAbortFlag());
        }
        if (rc != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): PrepareFileBlock: Failed to read file for "
                           "'%s', try it again\n",
                           __LINE__, full_path.c_str_utf8());
            return ERR_SYS;
        }
        // When the content hash equals the stored checksum, the upload becomes a reference, and
        // any delta just written is not attached.
        if (basis.syncID != 0 && hash == basis.fileCheckSum) {
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): PrepareFileBlock: File content of '%s' is not "
                           "changed, do refer\n",
                           __LINE__, full_path.c_str_utf8());
            refer = true;
        } else {
            // The file is examined again only when its content differs. A change between the two
            // looks returns ERR_INT, so the upload is retried rather than sent as a mix of
            // versions.
            LocalFileInfo after;
            if (GetFilesystemInfo(after) != 0) {
                Logger::LogMsg(Logger::L_ERR, kComponent,
                               "[ERROR] worker.cpp(%d): PrepareFileBlock: Failed to get file "
                               "status for '%s', undo\n",
                               __LINE__, full_path.c_str_utf8());
                return ERR_SYS;
            }
            if (!SameState(before, after)) {
                Logger::LogMsg(Logger::L_INFO, kComponent,
                               "[INFO] worker.cpp(%d): PrepareFileBlock: File '%s' is modified "
                               "while preparing upload (file system), try it again\n",
                               __LINE__, full_path.c_str_utf8());
                return ERR_INT;
            }
        }
    }
    // The size comes from `before`, the state that the hash was taken from.
    request["file"]["size"] = before.size;
    request["file"]["hash"] = hash;
    if (refer) {
        request["file"]["refer"] = true;
        return 0;
    }
    PObject::binary_type data;
    data.offset = 0;
    if (has_delta) {
        FILE_INFO info;
        // The delta length is taken from the file on disk. Its offset starts at 0, and
        // ProtoResumeUploadObject may later advance it.
        const int rc = FSStat(delta.getPath(), info, false);
        if (rc != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): PrepareFileBlock: FSStat(%s) returns %d\n",
                           __LINE__, delta.getPath().c_str_utf8(), rc);
            return ERR_SYS;
        }
        // The delta is made permanent because the request refers to it by path after this method
        // returns.
        delta.convert_permanent();
        data.path = delta.getPath();
        data.length = info.size;
    } else {
        data.path = full_path;
        data.length = before.size;
    }
    request["file"]["refer"] = false;
    request["file"]["is_delta"] = has_delta;
    request["file"]["data"] = data;
    return 0;
}

int Worker::ProtoUploadObject(Channel &channel, PObject &request, PObject &response)
{
    const int rc = RunProtocol(channel, SCMD_PKG_VER_QUERY, request, response);
    // Any positive RunProtocol answer becomes 0, while negative channel errors pass through
    // unchanged.
    return rc > 0 ? 0 : rc;
}

int Worker::ProtoResumeUploadObject(Channel &channel, PObject &request, PObject &response)
{
    // A request that already holds a token resumes: it first asks the server how much of the data
    // the server holds.
    if (request.hasMember("_resume_token")) {
        PObject status;
        PObject status_response;
        InitRequest(status, "resume_get_status");
        status["session"] = request["session"];
        status["view_id"] = request["view_id"];
        status["_resume_token"] = request["_resume_token"];
        int rc = RunProtocol(channel, SCMD_RESUME_TRANSFER, status, status_response);
        if (rc < 0) {
            return rc;
        }
        // A server error is returned as the response with rc 0, so UploadToServer handles it
        // through HandleUploadError.
        if (status_response.hasMember("error")) {
            response = status_response;
            return 0;
        }
        // Only requests with binary data are adjusted; a reference request has no data to skip.
        if (status_response.hasMember("file") && request["file"]["data"].isBinary()) {
            const uint64_t held = status_response["file"]["offset"].asUInt64();
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): Worker (%d): adjust upload file offset to "
                           "%llu\n",
                           __LINE__, GetId(), static_cast<unsigned long long>(held));
            PObject::binary_type &data = request["file"]["data"].asBinary();
            // The skip is clamped to the remaining data. Example: with length 1000 and 400 held,
            // offset grows by 400 and length becomes 600; with 1500 held, skip is 1000 and length
            // becomes 0.
            const uint64_t skip = held < data.length ? held : data.length;
            data.offset += skip;
            data.length -= skip;
        }
        rc = RunProtocol(channel, SCMD_RESUME_TRANSFER, request, response);
        return rc > 0 ? 0 : rc;
    }
    PObject token_request;
    PObject token_response;
    InitRequest(token_request, "resume_get_token");
    token_request["session"] = request["session"];
    token_request["view_id"] = request["view_id"];
    int rc = RunProtocol(channel, SCMD_RESUME_TRANSFER, token_request, token_response);
    if (rc < 0) {
        return rc;
    }
    if (token_response.hasMember("error")) {
        response = token_response;
        return 0;
    }
    const ustring token = token_response["resume_token"].asString();
    // The token goes into both the outgoing request and cached_request, so a retry from the cache
    // takes the status branch above.
    request["_resume_token"] = token;
    cached_request["_resume_token"] = token;

    // The dry run is a plain upload with every data member removed, so it is a cheap way to ask
    // whether the server would accept this upload.
    PObject dry = request;
    dry["_action"] = "upload";
    dry["dry_run"] = true;
    if (dry.hasMember("file")) {
        dry["file"].asMap().erase("data");
    }
    if (dry.hasMember("mac_attribute")) {
        dry["mac_attribute"].asMap().erase("data");
    }
    PObject dry_response;
    rc = RunProtocol(channel, SCMD_PKG_VER_QUERY, dry, dry_response);
    if (rc < 0) {
        return rc;
    }
    if (dry_response.hasMember("error")) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Worker (%d): upload file: %s\n", __LINE__, GetId(),
                       dry_response["error"]["reason"].asString().c_str_utf8());
        response = dry_response;
        return 0;
    }
    const uint64_t file_id = dry_response["file"]["file_id"].asUInt64();
    // When the server already holds the same content, the upload turns into a reference to that
    // file_id and sends no data.
    if (file_id != 0) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): Server side has same file hash '%s' in file_id "
                       "'%llu'.\n",
                       __LINE__, request["file"]["hash"].asString().c_str_utf8(),
                       static_cast<unsigned long long>(file_id));
        request["file"]["refer"] = true;
        request["file"]["file_id"] = file_id;
        request["file"].asMap().erase("data");
    }
    rc = RunProtocol(channel, SCMD_RESUME_TRANSFER, request, response);
    return rc > 0 ? 0 : rc;
}
