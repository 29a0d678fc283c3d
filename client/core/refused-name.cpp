#include "client/core/refused-name.h"

#include "client/core/ui-ipc.h"
#include "error-code.h"
#include "log.h"
#include "server-path.h"

#include <unicode/utf8.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace
{

const char kComponent[] = "worker_debug";

// The session error a refused name is reported with.
const int kRefusedNameError = ERR_INVAL;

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

// One log line and one notification about a name that is not uploaded.
void ReportRefusedName(const Registry::Entry &reg, const std::string &name, const char *problem)
{
    const std::string escaped = EscapedName(ustring(name));
    const std::string text = "'" + escaped + "' is not uploaded: " + problem +
                             "; the file stays where it is, rename it to sync it";
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] worker.cpp(%d): session %llu: '%s' in '%s' is not uploaded (%s)\n",
                   __LINE__, static_cast<unsigned long long>(reg.sess_id), escaped.c_str(),
                   reg.local_path.c_str_utf8(), problem);
    UI_IPC::ReportSessionPathErrorToUI(reg.conn_id, reg.sess_id, kRefusedNameError,
                                       ustring(name), ustring(text));
}

} // namespace

std::string EscapedName(const ustring &text)
{
    const char *bytes = text.c_str_utf8();
    const int32_t length = static_cast<int32_t>(text.length());
    std::string out;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c != 0x7F) {
            out.append(bytes + start, static_cast<size_t>(i - start));
        } else {
            for (int32_t k = start; k < i; ++k) {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\x%02X", static_cast<unsigned char>(bytes[k]));
                out += hex;
            }
        }
    }
    return out;
}

bool AcceptLocalName(const Registry::Entry &reg, const ustring &path)
{
    const char *problem = ServerPathProblem(path);
    if (problem == nullptr) {
        return true;
    }
    const std::string name = RefusedPart(std::string(path.c_str_utf8(), path.length()));
    if (FirstReport(reg.sess_id, name)) {
        ReportRefusedName(reg, name, ServerPathProblem(ustring(name)));
    }
    return false;
}
