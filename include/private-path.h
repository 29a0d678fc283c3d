// SPDX-License-Identifier: MPL-2.0
// The daemon's own files and directories (databases, logs, pid and lock files, signatures,
// scratch files) hold paths, tokens and the contents of synced folders: they are created
// for their owner only, by explicit modes, whatever the umask says. Also the user's home
// directory, from which configuration paths may start.
#pragma once

#include "ustring/ustring.h"

#include <string>
#include <sys/types.h>

const mode_t kPrivateFileMode = 0600;
const mode_t kPrivateDirMode = 0700;

// $HOME when it is an absolute path, else the home of the password database; empty when
// neither is known.
std::string HomeDirectory();
// The path with a leading "~" (alone or before a '/') and every "$HOME" or "${HOME}"
// replaced by the home directory. Unchanged when no home directory is known.
std::string ExpandHomePath(const std::string &path);

// open(2) of `path` with `flags` (O_CLOEXEC added); a file it creates gets 0600. The
// descriptor, or -1 with errno set.
int OpenPrivateFile(const std::string &path, int flags);
// Makes sure `path` is a file only its owner can use: created empty (0600) when missing; a
// file of this user that others may read loses their bits. 0, or -1 with errno set.
int MakePrivateFile(const std::string &path);
int MakePrivateFile(const ustring &path);
// One directory with 0700 (its parent must exist); an existing directory is fine. 0, or -1
// with errno set.
int MakePrivateDir(const std::string &path);
int MakePrivateDir(const ustring &path);
// Creates every missing directory of `path` with 0700; existing ones are left as they are
// (they may be shared, as /tmp is). 0, or -1 with errno set.
int MakePrivateDirs(const std::string &path);
int MakePrivateDirs(const ustring &path);

// Replaces the file `path` (its directory must exist) by one for its owner only holding
// `text`, so that after a crash it is either the old file or the whole new one: a
// temporary file beside it, flushed, renamed over it, the directory flushed. 0, or -1.
int WritePrivateFileDurably(const std::string &path, const std::string &text);
