// SPDX-License-Identifier: MPL-2.0
// The bandwidth limits' part of the control messages (app-limits.cpp).
#pragma once

#include "protocol/object.h"
#include "transfer-limits.h"

#include <cstdint>
#include <string>

// The limit_up / limit_down members of a connection message (absent: none). false with
// `error` when one is not a rate.
bool ReadConnectionLimits(const PObject &msg, RateLimitPair &limits, std::string &error);
// The status reply's "limits" member: the daemon's limits in force and measured rates;
// left out while there is no limit and no traffic.
void AddLimitsStatus(PObject &rsp);
// The same for one connection's element of "connection_list".
void AddConnectionLimitsStatus(uint64_t conn_id, PObject &item);
