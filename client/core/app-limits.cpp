// SPDX-License-Identifier: MPL-2.0
// Bandwidth limits over the control port: "set_limits", the limit members of a connection
// message, and the limits and measured rates in the status reply.
//
// set_limits members: limit_up, limit_down (bytes per second as an integer, or a RATE text
// such as "512KiB"; 0 means none; a member left out keeps its limit), connection_id (the
// connection they are for; absent or 0: the daemon as a whole), reset (true: drop every
// limit set this way, so that the configured ones hold again).
#include "client/core/app.h"

#include "client/core/connection.h"
#include "log.h"
#include "transfer-limits.h"

#include <optional>

namespace
{

const char kComponent[] = "client_debug";

// One rate member: absent leaves `out` empty. false with `error` when it is not a rate.
bool readRate(const PObject &msg, const char *key, std::optional<uint64_t> &out,
              std::string &error)
{
    if (!msg.hasMember(key) || msg[key].isNull())
        return true;
    const PObject &value = msg[key];
    uint64_t rate = 0;
    if (value.isInteger()) {
        rate = value.asUInt64();
    } else if (!value.isString() || !ParseRate(value.asString().c_str_utf8(), rate, error)) {
        error = std::string(key) + ": " + (error.empty() ? "a rate is expected" : error);
        return false;
    }
    out = rate;
    return true;
}

PObject limitsObject(const TransferLimits::Report &report)
{
    PObject item;
    item["limit_up"] = report.limit.up;
    item["limit_down"] = report.limit.down;
    item["rate_up"] = report.measured.up;
    item["rate_down"] = report.measured.down;
    item["user_set"] = report.user_set;
    return item;
}

// Without a limit or traffic there is nothing to tell: the reply stays as it was before
// limits existed.
bool worthTelling(const TransferLimits::Report &report)
{
    return report.limit.up != 0 || report.limit.down != 0 || report.measured.up != 0 ||
           report.measured.down != 0 || report.user_set;
}

} // namespace

bool ReadConnectionLimits(const PObject &msg, RateLimitPair &limits, std::string &error)
{
    std::optional<uint64_t> up;
    std::optional<uint64_t> down;
    if (!readRate(msg, "limit_up", up, error) || !readRate(msg, "limit_down", down, error))
        return false;
    limits.up = up.value_or(0);
    limits.down = down.value_or(0);
    return true;
}

void AddLimitsStatus(PObject &rsp)
{
    TransferLimits::Report report = TransferLimits::getInstance().DaemonReport();
    if (worthTelling(report))
        rsp["limits"] = limitsObject(report);
}

void AddConnectionLimitsStatus(uint64_t conn_id, PObject &item)
{
    TransferLimits::Report report;
    if (TransferLimits::getInstance().ConnectionReport(conn_id, report) && worthTelling(report))
        item["limits"] = limitsObject(report);
}

int AerolithApp::set_limits(const PObject &msg, PObject &response)
{
    TransferLimits &limits = TransferLimits::getInstance();
    if (msg.hasMember("reset") && msg["reset"].asBool()) {
        limits.ResetUserLimits();
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] app.cpp(%d): bandwidth limits reset to the configured ones\n",
                       __LINE__);
        return 0;
    }
    std::optional<uint64_t> up;
    std::optional<uint64_t> down;
    std::string error;
    if (!readRate(msg, "limit_up", up, error) || !readRate(msg, "limit_down", down, error)) {
        response["error"] = error;
        return -1;
    }
    uint64_t conn_id = msg.hasMember("connection_id") ? msg["connection_id"].asUInt64() : 0;
    Connection unused;
    if (conn_id != 0 && ConnectionManager::getInstance().get(conn_id, unused) != 0) {
        response["error"] = "Unknown connection " + std::to_string(conn_id);
        return -1;
    }
    limits.SetUserLimits(conn_id, up, down);
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] app.cpp(%d): bandwidth limits of %s: up %s, down %s\n", __LINE__,
                   conn_id == 0 ? "the daemon" : ("connection #" + std::to_string(conn_id)).c_str(),
                   up ? FormatRate(*up).c_str() : "unchanged",
                   down ? FormatRate(*down).c_str() : "unchanged");
    return 0;
}
