// SPDX-License-Identifier: MPL-2.0
// The daemon's status in words: what "status" prints, and the one progress line of
// "wait-idle". Members that an older daemon does not send are left out of the text.
#pragma once

#include "ctl.h"

#include <cstdint>
#include <string>

// "512 B", "3.2 KiB", "10.0 MiB", "1.5 GiB".
std::string bytesText(uint64_t bytes);
// "7 s", "3 min 5 s", "2 h 5 min".
std::string durationText(uint64_t seconds);

// Every session, its progress and transfers, and every connection, one item a line.
std::string statusText(const PObject &status);
// All syncing sessions together in one line, e.g. "syncing: 12 of 40 files, 3.2 MiB of
// 10.0 MiB, 1.1 MiB/s, about 7 s left"; empty when nothing is pending.
std::string progressLine(const PObject &status);
// The state of a session in words ("syncing", "idle", "paused", "error", ...).
std::string sessionStateText(const PObject &session);
// "unknown token (code -6) at /a/b since 14:03:05", from a last_error map.
std::string lastErrorText(const PObject &error);
