// SPDX-License-Identifier: MPL-2.0
// Worker: the local conditions that keep a server change from being carried out for a
// while — a file system without room for the file, a folder the daemon may not write —
// found before the transfer (or right after a step failed) and said in words, so that the
// event waits in back-off and the user learns which folder is the cause.
#include "client/core/worker.h"

#include "client/core/transfer-util.h"
#include "error-code.h"
#include "log-escape.h"
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

const char kComponent[] = "worker_debug";

// Room left beside a downloaded file, so that a download never fills the disk to the last
// block for the other programs of the machine (and for the daemon's own databases).
const uint64_t kDownloadMargin = 64ull << 20;

bool isDirectory(const ustring &path)
{
    struct stat st;
    return lstat(path.c_str_utf8(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

} // namespace

uint64_t Worker::DownloadRoomNeeded(uint64_t size) { return size + kDownloadMargin; }

int Worker::TestDownloadRoom(uint64_t size)
{
    struct statvfs vfs;
    if (statvfs(GetLocalWatch().c_str_utf8(), &vfs) != 0) {
        return 0; // cannot tell: the transfer finds out
    }
    uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (available >= size + kDownloadMargin) {
        return 0;
    }
    // A parked download goes back as soon as this much is free.
    m_room_needed = size + kDownloadMargin;
    std::string words = "'" + EscapedPath(GetPath()) + "' needs " + mib(size + kDownloadMargin) +
                        " free in '" + EscapedPath(GetLocalWatch()) + "', " + mib(available) +
                        " left";
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] worker.cpp(%d): Worker (%d): not enough room: %s\n", __LINE__,
                   GetId(), words.c_str());
    m_failure_words = words;
    return ERR_LOCAL_DISKFULL;
}

int Worker::TestFolderWritable()
{
    ustring dir = transfer::ParentOf(GetFullPath());
    while (!dir.empty() && dir.size() >= GetLocalWatch().size() && !isDirectory(dir)) {
        dir = transfer::ParentOf(dir);
    }
    if (dir.empty() || faccessat(AT_FDCWD, dir.c_str_utf8(), W_OK, AT_EACCESS) == 0) {
        return 0;
    }
    int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) {
        return 0;
    }
    m_failure_words = "cannot write in '" + EscapedPath(dir) + "' (" + strerror(err) + ")";
    m_failure_folder = dir.size() > GetLocalWatch().size() ? dir.substr(GetLocalWatch().size())
                                                           : ustring("/");
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] worker.cpp(%d): Worker (%d): '%s' waits: %s\n", __LINE__, GetId(),
                   EscapedPath(GetPath()).c_str(), m_failure_words.c_str_utf8());
    return ERR_FOLDER_NOT_WRITABLE;
}

int Worker::ExplainLocalFailure(int result)
{
    if (result != ERR_SYS || !context.current_event.isServerEvent()) {
        return result;
    }
    int unwritable = TestFolderWritable();
    return unwritable != 0 ? unwritable : result;
}
