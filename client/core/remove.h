// SPDX-License-Identifier: MPL-2.0
// Safeguards for a directory that is about to leave the synced tree (a server removal, or
// a file replacing it on the server): what changed below it locally must survive.
#pragma once

#include "client/core/transfer-place.h"
#include "ustring/ustring.h"

class DBFileInfo;
class Worker;

// True when the directory `path` (session path; `full_path` on disk) holds an object that
// the event database does not know, or a file whose size, time or type differ from its row.
// Links are looked at themselves, never followed.
bool HasUnsyncedContent(Worker &w, const ustring &path, const ustring &full_path);

// Takes the current event's directory out of the synced tree without losing local changes:
// every unsynced object below it is renamed to a conflict name where it is, every synced
// file goes into the recycle bin with its row, emptied directories are removed and the
// directory's remaining rows are forgotten. What stays is ordinary unsynced local content.
// 0, or -1 when something could not be moved (the event is retried).
int RemoveDirectoryKeepingChanges(Worker &w);

// Compares a local file that matches its row by size and time with the row by content:
// 1 the same, 0 it differs, -1 it cannot be read. `seen` is the file as it was looked at
// before it was read, for the move that follows.
int FileMatchesRow(Worker &w, const ustring &full_path, const DBFileInfo &row,
                   transfer::PathSeen &seen);

// Compares every file of a tree moved into the bin as `item` with the rows of its former
// session path `path`: what is not its synced version goes back out as a conflict copy
// (its row forgotten), the rest stays for the bin's table.
void KeepChangedFilesOfBinTree(Worker &w, const ustring &item, const ustring &path);

// Moves a synced file into the recycle bin (its row into the bin's table) when it is still
// the file `seen` describes, compared again once in the bin. 0 in the bin; 1 it changed
// and stays as a conflict copy (its rows are forgotten); -1 failure.
int RecycleSyncedFile(Worker &w, const ustring &path, const ustring &full_path,
                      const transfer::PathSeen &seen);
