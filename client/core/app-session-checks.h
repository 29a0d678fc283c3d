// SPDX-License-Identifier: MPL-2.0
// The refusals of "add_session" that keep sessions from harming each other: two sessions
// on one folder (or one inside the other) would fight over its files, a session on a
// connection that does not exist could never sync, and two daemons on one session's
// databases would corrupt them.
#pragma once

#include "protocol/object.h"

// 0 when the request may go on; -1 with the reason (the daemon's own text) in
// response["error"], also logged. `msg` holds every required member of add_session.
int CheckNewSession(const PObject &msg, PObject &response);
