// SPDX-License-Identifier: MPL-2.0
#include "client/core/transfer-util.h"
#include "client/core/resume-mgr.h"
#include "client/core/server-abilities.h"
#include "client/core/worker.h"

#include "error-code.h"
#include "file-op.h"
#include "local-path-guard.h"
#include "log-escape.h"
#include "log.h"
#include "low-priority.h"
#include "rsapi-cpp/api.h"

namespace transfer
{

// Every log line of the worker code goes under this component; the header makes it visible to the
// other transfer files.
const char kComponent[] = "worker_debug";

bool GuardEventPath(const Registry::Entry &reg, const Event &ev, int worker_id, int &result)
{
    // An empty event path is checked as "/", the root of the local folder.
    const ustring path = ev.m_path.empty() ? ustring("/") : ev.m_path;
    // Only server events pass LPC_SERVER_NAME to CheckLocalPath; local events pass no flags.
    const unsigned flags = ev.isServerEvent() ? LPC_SERVER_NAME : 0u;
    const int rc = CheckLocalPath(reg.local_path, path, flags);
    if (rc == LPC_OK) {
        return true;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] worker.cpp(%d): Worker (%d): refuse to touch '%s' in '%s': %s\n",
                   __LINE__, worker_id, EscapedPath(path).c_str(), EscapedPath(reg.local_path).c_str(),
                   LocalPathCheckText(rc));
    // `result` is written only on refusal: LPC_LINK_ESCAPE and LPC_SYSTEM give ERR_LOCKED_FILE,
    // and every other refusal code gives ERR_OK.
    result = (rc == LPC_LINK_ESCAPE || rc == LPC_SYSTEM) ? ERR_LOCKED_FILE : ERR_OK;
    return false;
}

bool BeginTransfer(Worker &w, TransferKind kind, int &result)
{
    const bool download = kind == TransferKind::DOWNLOAD;
    const Event &ev = w.GetCurrentEvent();
    const ustring &full_path = w.GetFullPath();
    // The token is set before any check, so `w.resume_token` belongs to this event even when
    // BeginTransfer returns false.
    w.resume_token = ResumeTransMgr::GenToken(ev.m_sess_id, full_path, download ? "Download" : "Upload");
    if (!GuardEventPath(w.GetEntry(), ev, w.GetId(), result)) {
        return false;
    }
    const int filter = download ? w.TestDownloadRemoteFilter() : w.TestUploadLocalFilter();
    // Only a filter value of 1 lets the transfer go on; any other value, 0 or negative, stops it.
    if (filter != 1) {
        if (download) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] worker.cpp(%d): DownloadRemote: File '%s' cannot pass "
                           "filter testing '%d'.\n",
                           __LINE__, ev.m_path.c_str_utf8(), filter);
        } else {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] worker.cpp(%d): UploadLocal: File '%s' cannot pass filter "
                           "testing '%d'.\n",
                           __LINE__, ev.m_path.c_str_utf8(), filter);
        }
        // A filtered download is done; the upload's filter result is its event's result.
        result = download ? 0 : filter;
        return false;
    }
    // Both directions test the local path for read access; any nonzero answer ends the event with
    // ERR_LOCKED_FILE.
    if (w.TestFileLocked(full_path, FS_ACCESS_READ) != 0) {
        result = ERR_LOCKED_FILE;
        return false;
    }
    // This is reached only after every check has passed, so status reports name only transfers
    // that really start.
    w.SetCurrentProcessEventInfo(w.GetEntry().conn_id, ev.m_sess_id, ev.m_path,
                                 download ? Worker::W_TYPE_DOWNLOAD : Worker::W_TYPE_UPLOAD);
    return true;
}

ustring ServerPathOf(const Registry::Entry &reg, const ustring &path)
{
    // Plain concatenation with no separator added: remote path "/team" and path "/a.txt" give
    // "/team/a.txt". The session path is therefore expected to begin with '/'.
    if (reg.remote_path == "/" || reg.remote_path.empty()) {
        return path;
    }
    return reg.remote_path + path;
}

void AddComputerName(Worker &w, PObject &request)
{
    // A HistoryDays of 0 means the request keeps its old form. An empty computer name is left out
    // as well.
    if (ServerAbilities::getInstance().HistoryDays(w.GetEntry().conn_id) == 0)
        return;
    const ustring computer = w.GetComputerName();
    if (!computer.empty())
        request["computer_name"] = computer;
}

ustring BaseNameOf(const ustring &path)
{
    // Examples: "/a/b.txt" gives "b.txt", "b.txt" has no slash and comes back whole, and "/a/"
    // gives "".
    const std::string p(path.c_str_utf8(), path.length());
    const size_t slash = p.rfind('/');
    return ustring(slash == std::string::npos ? p : p.substr(slash + 1));
}

ustring ParentOf(const ustring &path)
{
    const std::string p(path.c_str_utf8(), path.length());
    const size_t slash = p.rfind('/');
    // Examples: "/a/b.txt" gives "/a", while "/b.txt" gives "" because its only slash is at
    // position 0.
    return ustring(slash == std::string::npos ? std::string() : p.substr(0, slash));
}

uint64_t FileSizeOf(const ustring &path)
{
    FILE_INFO info;
    // An empty path never reaches FSStat. A failed stat, a missing file and an empty file all give
    // 0 and cannot be told apart.
    return !path.empty() && FSStat(path, info, false) == 0 && info.isExist ? info.size : 0;
}

const PObject::binary_type *FileData(const PObject &p)
{
    // Each level is tested before it is indexed. The pointer returned points into `p` and is valid
    // only while `p` lives unchanged.
    if (!p.hasMember("file") || !p["file"].hasMember("data")) {
        return nullptr;
    }
    const PObject &data = p["file"]["data"];
    // A binary item of zero length counts as no data.
    if (!data.isBinary() || data.asBinary().empty()) {
        return nullptr;
    }
    return &data.asBinary();
}

int DigestFile(const ustring &input, const ustring &sign_file, ustring &hash,
               const std::atomic<bool> *abort_flag, const ustring &copy_to,
               const ustring &delta_to, const ustring &basis_sign)
{
    // The low I/O priority covers the whole read, including the copy and the delta written
    // alongside it.
    LowIoPriorityScope low;
    SimpleFileReader reader;
    reader.setFile(input);
    reader.setAbortFlag(abort_flag);
    reader.setHashString(&hash);
    // Each optional output is attached only when its path is not empty, so one readFile call can
    // serve hashing alone, signing, copying and delta making.
    if (!sign_file.empty()) {
        reader.setSignature(sign_file, kSignBlockLen, kSignStrongLen);
    }
    if (!copy_to.empty()) {
        reader.setCopyFile(copy_to);
    }
    if (!delta_to.empty()) {
        reader.setDelta(delta_to, basis_sign);
    }
    return reader.readFile();
}

int PatchFile(const ustring &patch, const ustring &basis, const ustring &new_file,
              const ustring &sign_file, ustring &hash, const std::atomic<bool> *abort_flag)
{
    DeltaFileReader reader;
    reader.setFile(patch, basis);
    reader.setNewFile(new_file, true);
    reader.setAbortFlag(abort_flag);
    reader.setHashString(&hash);
    // The signature uses the same block and strong lengths as DigestFile, so later deltas can be
    // made against the patched file's signature.
    if (!sign_file.empty()) {
        reader.setSignature(sign_file, kSignBlockLen, kSignStrongLen);
    }
    return reader.readFile();
}

} // namespace transfer
