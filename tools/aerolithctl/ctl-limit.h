// SPDX-License-Identifier: MPL-2.0
// The bandwidth limits in words, for "limit" and "status".
#pragma once

#include "ctl.h"

#include <string>

// "up 1MiB/s (now 1.0 MiB/s), down none (now 0 B/s)" from a status "limits" map (null:
// no limits, no traffic).
std::string limitsText(const PObject &limits);
