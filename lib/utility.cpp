// SPDX-License-Identifier: MPL-2.0
// TempFile: a temporary file owned by one object and removed with it unless made permanent.
#include "utility.h"

#include "file-op.h"
#include "log.h"
#include "private-path.h"

#include <mutex>
#include <utility>

namespace
{

const char kComponent[] = "utility_debug";

// Guards the one process-wide default prefix, written by initialize and read by defaultPrefix.
std::mutex g_prefix_mutex;
// A function-local static, built on first use, so the prefix is "/tmp" until initialize replaces
// it.
ustring &DefaultPrefixStorage()
{
    static ustring prefix("/tmp");
    return prefix;
}

} // namespace

// Only prefixes resolved afterwards see the new default; existing objects keep the tmp_prefix they
// already hold.
void TempFile::initialize(const ustring &prefix)
{
    std::lock_guard<std::mutex> guard(g_prefix_mutex);
    DefaultPrefixStorage() = prefix;
}

// Returns a copy taken under the lock, so no caller holds a reference that initialize could
// overwrite.
ustring TempFile::defaultPrefix()
{
    std::lock_guard<std::mutex> guard(g_prefix_mutex);
    return DefaultPrefixStorage();
}

TempFile::TempFile(const ustring &prefix) : tmp_prefix(prefix.empty() ? defaultPrefix() : prefix) {}

// owner_only makes create pass kPrivateFileMode to FSMktemp instead of 0666.
TempFile TempFile::Private(const ustring &prefix)
{
    TempFile file(prefix);
    file.owner_only = true;
    return file;
}

// The source is left with ref 0 and an empty path, so its destructor removes nothing and only the
// new object owns the file.
TempFile::TempFile(TempFile &&other) noexcept
    : tmp_prefix(other.tmp_prefix), path(std::move(other.path)), ref(other.ref),
      permanent(other.permanent), owner_only(other.owner_only)
{
    other.ref = 0;
    other.path.clear();
}

TempFile &TempFile::operator=(TempFile &&other) noexcept
{
    if (this != &other) {
        // The file this object held before the assignment is removed first, unless permanent,
        // because this object stops owning it.
        if (ref == 1 && !permanent) {
            remove();
        }
        tmp_prefix = other.tmp_prefix;
        path = std::move(other.path);
        ref = other.ref;
        permanent = other.permanent;
        owner_only = other.owner_only;
        other.ref = 0;
        other.path.clear();
    }
    return *this;
}

TempFile::~TempFile()
{
    if (ref == 1 && !permanent) {
        remove();
    }
}

void TempFile::setPrefix(const ustring &prefix)
{
    tmp_prefix = prefix.empty() ? defaultPrefix() : prefix;
}

// ref is 1 while a created file is owned, so a second create fails until remove has succeeded.
int TempFile::create()
{
    if (ref != 0) {
        return -1;
    }
    // An empty prefix would put the file at the root of the file system.
    if (tmp_prefix.empty()) {
        tmp_prefix = defaultPrefix();
    }
    ustring created;
    // On failure nothing changes: ref stays 0 and path keeps its old value.
    if (FSMktemp(tmp_prefix, created, owner_only ? kPrivateFileMode : 0666) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] utility.cpp(%d): failed to create TempFile ...\n", __LINE__);
        return -1;
    }
    path = created;
    ref = 1;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] utility.cpp(%d): creating TempFile '%s'\n",
                   __LINE__, path.c_str_utf8());
    return 0;
}

int TempFile::remove()
{
    if (ref == 0) {
        return 0;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] utility.cpp(%d): removing TempFile '%s'\n",
                   __LINE__, path.c_str_utf8());
    int rc = FSRemove(path, false);
    if (rc != 0) {
        // Keep holding the path so that the caller can see what was left behind.
        return rc;
    }
    // Only a successful removal empties the object again, which lets create be called anew.
    ref = 0;
    path.clear();
    return 0;
}
