// Local names that cannot travel both ways. A name this daemon would refuse when it comes
// back from the server (a backslash, invalid UTF-8, anything ServerPathProblem rejects) is
// never uploaded: another client, or this one after a new start, could not take it down
// again. The file stays where it is; the user is told once per file and daemon run.
#pragma once

#include "client/core/registry.h"
#include "ustring/ustring.h"

#include <string>

// True when the session path `path` may be uploaded. Otherwise false, after one log line
// and one notification naming the refused name (the first component that is refused, so
// that the files inside a refused folder are not reported one by one).
bool AcceptLocalName(const Registry::Entry &reg, const ustring &path);

// `text` with every byte that is not part of valid printable UTF-8 written as \xNN (and a
// backslash as \\), so that a log line naming it stays valid text.
std::string EscapedName(const ustring &text);
