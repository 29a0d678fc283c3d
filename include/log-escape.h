// SPDX-License-Identifier: MPL-2.0
// Paths and names in log lines: the log stays valid UTF-8 text with one entry per line
// whatever bytes a name holds, and a reader can still tell which file was meant.
#pragma once

#include "ustring/ustring.h"

#include <string>

// The text with every byte that is not part of a valid UTF-8 sequence, every control
// character and the backslash written as \xNN (the backslash as \\).
std::string EscapeForLog(const char *text, size_t size);
std::string EscapedPath(const ustring &path);
