// SPDX-License-Identifier: MPL-2.0
// Local names that cannot travel both ways. A name this daemon would refuse when it comes
// back from the server (a backslash, invalid UTF-8, anything ServerPathProblem rejects) is
// never uploaded: another client, or this one after a new start, could not take it down
// again. The file stays where it is; the user is told once per file and daemon run.
#pragma once

#include "client/core/registry.h"
#include "ustring/ustring.h"

// True when the session path `path` may be uploaded. Otherwise false, after one log line
// and one session error notification (code ERR_NAME_REFUSED, through the health board)
// naming the refused name (the first component that is refused, so that the files inside a
// refused folder are not reported one by one).
bool AcceptLocalName(const Registry::Entry &reg, const ustring &path);
