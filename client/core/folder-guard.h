// SPDX-License-Identifier: MPL-2.0
// FolderGuard: tells a session's folder from whatever else may stand at its path. The
// first add of a session writes a random token into a file in the folder's working
// directory and a record into the session's configuration directory (the token, the
// folder's path and the view, and, for the log only, the folder's device and inode).
// From then on the folder is the session's only while it holds the token the record
// names: an unmounted mount point, an empty folder put in its place or a missing folder
// never is, so that their emptiness is never taken for the removal of the session's files
// and the view is never downloaded onto the wrong disk. Device and inode change across
// mounts and are never the gate.
#pragma once

#include "ustring/ustring.h"

class RootDir;

#include <cstdint>

class FolderGuard
{
public:
    enum Verdict {
        GUARD_OK,
        GUARD_NO_RECORD,     // the configuration directory has no record yet: a first add
        GUARD_FOLDER_MISSING,
        GUARD_TOKEN_MISSING, // not mounted, or replaced by another folder
        GUARD_TOKEN_OTHER,   // the folder holds another session's token
        GUARD_RECORD_OTHER,  // the record names another folder or view
    };

    struct Record {
        ustring token;
        ustring folder;
        uint64_t view_id = 0;
    };

    // Where the token and the record live.
    static ustring TokenFile(const ustring &local_path);
    static ustring RecordFile(const ustring &config_path);

    // The verdict for a session of `view_id` on `local_path` with `config_path`; `record`
    // gets the record when there is one.
    static Verdict Check(const ustring &local_path, const ustring &config_path, uint64_t view_id,
                         Record *record = nullptr);
    // Only whether the folder holds the token of the record (the check of every step of a
    // running session): GUARD_OK, or what is wrong.
    static Verdict Holds(const ustring &local_path, const ustring &config_path);
    // The same against a token already read from the record (the step of every event).
    static Verdict HoldsToken(const ustring &local_path, const ustring &token);
    // The same for a folder held open (`root`): the token is read through the descriptor,
    // so the verdict is about the very folder that the caller then works in.
    static Verdict HoldsTokenAt(const RootDir &root, const ustring &token_wanted);
    // The record's token ("" without a record).
    static ustring TokenOf(const ustring &config_path);
    // A new token in the folder (its working directory must exist) and a new record. 0, or
    // -1 with the failing step logged.
    static int Establish(const ustring &local_path, const ustring &config_path, uint64_t view_id);
    // The reason in words, naming the folder.
    static ustring Words(Verdict verdict, const ustring &local_path, const Record &record);
};
