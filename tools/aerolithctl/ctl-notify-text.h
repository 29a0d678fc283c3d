// SPDX-License-Identifier: MPL-2.0
// What the daemon tells the user interface on its own (its port, errors, locked, read-only
// and synced files), in words for "aerolithctl start". Files being queued ("syncing_file")
// come by the thousand during a large sync and are left to "aerolithctl status".
#pragma once

#include "ctl.h"

// The line to print, or empty for a notification that is not printed.
std::string notificationText(const PObject &msg, pid_t daemon_pid);
