// SPDX-License-Identifier: MPL-2.0
// Flushes of a directory's entries to the disk, shared by the threads that ask at the same
// moment.
#pragma once

#include <string>

// Makes the entries of `dir` durable (fsync of the directory). A flush that starts after
// the call covers the caller's changes, so the caller waits for a flush already running
// (it may have begun before the change) and then for the next one, which serves everyone
// who asked meanwhile: workers placing files in one folder, or moving them out of the
// same working directory, share their flushes. A failure is logged, as before.
void FlushDirectory(const std::string &dir);

// The same for a directory held open by the caller (`fd`); flushes are shared between
// the callers naming the same directory, wherever it is now.
void FlushDirectoryAt(int fd);

// Flushes actually made since the process started (for tests).
unsigned long long DirectoryFlushesMade();
