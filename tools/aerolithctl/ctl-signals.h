// SPDX-License-Identifier: MPL-2.0
// SIGINT and SIGTERM as a request to end: the verbs that run until stopped (start, status
// --watch, log -f) look at the request instead of being killed mid-way.
#pragma once

// Catches both signals from now on.
void catchStopSignals();
// The signal that asked to stop, 0 while none has.
int stopSignal();
