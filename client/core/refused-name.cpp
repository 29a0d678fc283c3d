// SPDX-License-Identifier: MPL-2.0
#include "client/core/refused-name.h"

#include "client/core/health-board.h"
#include "error-code.h"
#include "log-escape.h"
#include "log.h"
#include "server-path.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace
{

const char kComponent[] = "worker_debug";

std::mutex g_reported_mutex;
std::set<std::pair<uint64_t, std::string>> g_reported; // session, refused name

// The shortest leading part of `path`, ending at a component, that is refused: the name
// the user has to change.
std::string RefusedPart(const std::string &path)
{
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (ServerPathProblem(ustring(part)) != nullptr) {
            return part;
        }
    }
    return path;
}

// True the first time a session reports `name` in this run.
bool FirstReport(uint64_t sess_id, const std::string &name)
{
    std::lock_guard<std::mutex> guard(g_reported_mutex);
    return g_reported.emplace(sess_id, name).second;
}

// One log line and one notification about a name that is not uploaded; the notification
// goes through the health board, which keeps it as one of the session's event conditions.
void ReportRefusedName(const Registry::Entry &reg, const std::string &name, const char *problem)
{
    const std::string escaped = EscapedPath(ustring(name));
    const std::string text = "'" + escaped + "' is not uploaded: " + problem +
                             "; the file stays where it is, rename it to sync it";
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] worker.cpp(%d): session %llu: '%s' in '%s' is not uploaded (%s)\n",
                   __LINE__, static_cast<unsigned long long>(reg.sess_id), escaped.c_str(),
                   EscapedPath(reg.local_path).c_str(), problem);
    HealthBoard::getInstance().EventFailed(reg.sess_id, reg.conn_id, ERR_NAME_REFUSED,
                                           ustring(name), ustring(text),
                                           HealthBoard::REPORT_SESSION_ERROR);
}

} // namespace

bool AcceptLocalName(const Registry::Entry &reg, const ustring &path)
{
    if (ServerPathProblem(path) == nullptr) {
        return true;
    }
    const std::string name = RefusedPart(std::string(path.c_str_utf8(), path.length()));
    if (FirstReport(reg.sess_id, name)) {
        ReportRefusedName(reg, name, ServerPathProblem(ustring(name)));
    }
    return false;
}
