// SPDX-License-Identifier: MPL-2.0
#include "client/core/folder-guard.h"

#include "client/core/app-session-env.h"
#include "client/core/working-dir.h"
#include "log-escape.h"
#include "log.h"
#include "private-path.h"
#include "root-dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

const char kComponent[] = "client_debug";
const char kRecordName[] = "folder-guard";

// lstat does not follow a symlink, so a symlink standing at the folder's path counts as no
// directory and yields GUARD_FOLDER_MISSING.
bool isDirectory(const ustring &path)
{
    struct stat st;
    return lstat(path.c_str_utf8(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A small file read whole; false when it cannot be read (or is not small).
bool readSmallFile(const ustring &path, std::string &out)
{
    // O_NOFOLLOW makes a symlink at the path fail to open, and O_NONBLOCK keeps a FIFO put there
    // from blocking the open.
    int fd = ::open(path.c_str_utf8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    // One read fills at most the 4096-byte buffer, and a full buffer is taken as too large, so
    // only files read as 4095 bytes or fewer are accepted.
    if (n < 0 || static_cast<size_t>(n) == sizeof(buf)) {
        return false;
    }
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

std::string newToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    // Loops until all 16 bytes are filled, so a short read from getrandom simply continues.
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno != EINTR) {
            break;
        }
        // On EINTR, n is -1: nothing is added and the call is retried.
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    std::string hex;
    char two[3];
    // Each byte becomes two lowercase hex digits, giving 32 characters; Establish checks for that
    // length.
    for (unsigned char b : bytes) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

std::string trimmed(const std::string &text)
{
    // Only trailing blanks and line ends are removed; leading ones stay. Empty or all-blank text
    // becomes "".
    size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Parses key=value lines. Lines without '=' and unknown keys (the device and inode written by
// Establish) are skipped, and a repeated key keeps its last value. Only the token is trimmed; the
// folder is kept verbatim. For example, "token=ab\nfolder=/x\nview_id=7\n" gives the token ab, the
// folder /x and view 7.
bool readRecord(const ustring &config_path, FolderGuard::Record &record)
{
    std::string text;
    if (!readSmallFile(FolderGuard::RecordFile(config_path), text)) {
        return false;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "token") {
            record.token = trimmed(value).c_str();
        } else if (key == "folder") {
            record.folder = value.c_str();
        } else if (key == "view_id") {
            // strtoull returns 0 for a value that is not numeric, so a damaged view_id reads as
            // view 0.
            record.view_id = strtoull(value.c_str(), nullptr, 10);
        }
    }
    // A record that has no token counts as no record at all.
    return !record.token.empty();
}

} // namespace

ustring FolderGuard::TokenFile(const ustring &local_path)
{
    return local_path + WORKING_DIR_PATH + "/" + kGuardTokenName;
}

ustring FolderGuard::RecordFile(const ustring &config_path)
{
    return config_path + "/" + kRecordName;
}

FolderGuard::Verdict FolderGuard::Check(const ustring &local_path, const ustring &config_path,
                                        uint64_t view_id, Record *record)
{
    Record found;
    if (!readRecord(config_path, found)) {
        return GUARD_NO_RECORD;
    }
    // The record is handed out before the comparison, so on GUARD_RECORD_OTHER the caller can pass
    // it to Words to name the other folder and view.
    if (record != nullptr) {
        *record = found;
    }
    // Both values are compared exactly: a path written differently, for instance with a trailing
    // slash, counts as another folder.
    if (found.folder != local_path || found.view_id != view_id) {
        return GUARD_RECORD_OTHER;
    }
    return Holds(local_path, config_path);
}

FolderGuard::Verdict FolderGuard::Holds(const ustring &local_path, const ustring &config_path)
{
    Record record;
    if (!readRecord(config_path, record)) {
        return GUARD_NO_RECORD;
    }
    return HoldsToken(local_path, record.token);
}

FolderGuard::Verdict FolderGuard::HoldsToken(const ustring &local_path, const ustring &token_wanted)
{
    // The folder is checked first, so a missing folder is reported as GUARD_FOLDER_MISSING, never
    // as a missing token.
    if (!isDirectory(local_path)) {
        return GUARD_FOLDER_MISSING;
    }
    std::string token;
    if (!readSmallFile(TokenFile(local_path), token)) {
        return GUARD_TOKEN_MISSING;
    }
    // Trimming drops the newline that Establish writes after the token, so the comparison sees
    // only the 32 hex characters.
    return ustring(trimmed(token).c_str()) == token_wanted ? GUARD_OK : GUARD_TOKEN_OTHER;
}

FolderGuard::Verdict FolderGuard::HoldsTokenAt(const RootDir &root, const ustring &token_wanted)
{
    if (!root.IsOpen()) {
        return GUARD_FOLDER_MISSING;
    }
    std::string token;
    // The path is taken relative to the open root, so the token is read inside the same folder the
    // caller holds open.
    if (root.ReadSmallFile(std::string(WORKING_DIR_PATH) + "/" + kGuardTokenName, token) != 0) {
        return GUARD_TOKEN_MISSING;
    }
    return ustring(trimmed(token).c_str()) == token_wanted ? GUARD_OK : GUARD_TOKEN_OTHER;
}

ustring FolderGuard::TokenOf(const ustring &config_path)
{
    Record record;
    return readRecord(config_path, record) ? record.token : ustring();
}

int FolderGuard::Establish(const ustring &local_path, const ustring &config_path,
                           uint64_t view_id)
{
    std::string token = newToken();
    if (token.size() != 32) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] folder-guard.cpp(%d): no random bytes for the folder token\n",
                       __LINE__);
        return -1;
    }
    struct stat st;
    // The buffer is zeroed so that a failed lstat still logs and records device 0 and inode 0.
    // These two values are never read back.
    memset(&st, 0, sizeof(st));
    lstat(local_path.c_str_utf8(), &st);
    std::string record = "token=" + token + "\nfolder=" + local_path.c_str_utf8() +
                         "\nview_id=" + std::to_string(view_id) +
                         "\ndevice=" + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                         "\ninode=" + std::to_string(static_cast<unsigned long long>(st.st_ino)) +
                         "\n";
    // The token first: a record without its token would make the folder look foreign.
    if (WritePrivateFileDurably(TokenFile(local_path).c_str_utf8(), token + "\n") != 0 ||
        WritePrivateFileDurably(RecordFile(config_path).c_str_utf8(), record) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] folder-guard.cpp(%d): cannot write the folder token of '%s': %s\n",
                       __LINE__, EscapedPath(local_path).c_str(), strerror(errno));
        // If only the record write fails, the folder already holds the new token, while an earlier
        // record, if any, still names the old one.
        return -1;
    }
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] folder-guard.cpp(%d): folder '%s' of view %llu has a new token "
                   "(device %llu, inode %llu)\n",
                   __LINE__, EscapedPath(local_path).c_str(),
                   static_cast<unsigned long long>(view_id),
                   static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino));
    return 0;
}

ustring FolderGuard::Words(Verdict verdict, const ustring &local_path, const Record &record)
{
    std::string folder = "'" + EscapedPath(local_path) + "'";
    switch (verdict) {
    case GUARD_FOLDER_MISSING:
        return ustring("the folder ") + folder.c_str() + " is missing";
    case GUARD_TOKEN_MISSING:
        return ustring("the folder ") + folder.c_str() +
               " does not hold this session's token (not mounted, or replaced by another "
               "folder?); add the session with adopt to take this folder as it is";
    case GUARD_TOKEN_OTHER:
        return ustring("the folder ") + folder.c_str() + " holds the token of another session";
    case GUARD_RECORD_OTHER:
        return ustring("this configuration directory belongs to the folder '") +
               EscapedPath(record.folder).c_str() + "' (view " +
               std::to_string(record.view_id).c_str() +
               "); give every session a configuration directory of its own";
    // GUARD_OK and GUARD_NO_RECORD have no words and yield an empty string. Only
    // GUARD_RECORD_OTHER uses `record`, so other callers may pass an empty one.
    default:
        return ustring();
    }
}
