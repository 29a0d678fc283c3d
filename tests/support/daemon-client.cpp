// SPDX-License-Identifier: MPL-2.0
#include "support/daemon-client.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

DaemonClient::DaemonClient(const std::string &extra_config) : m_extra(extra_config) {}

bool DaemonClient::start()
{
    // Each call builds a fresh DaemonProcess on the same directory and FakeUI, so a start after
    // stop() reuses the configuration folder; reset destroys the previous process object first.
    // The test's extra configuration lines follow "worker_count = 2".
    m_process.reset(new DaemonProcess(dir, ui, "worker_count = 2\n" + m_extra));
    m_process->writeSystemFilter();
    // The levels file is written only when a test asked for more logging. It is written before
    // start() so it exists when the daemon comes up, with the test's lines after the two defaults.
    if (!levels.empty()) {
        dir.write("levels", "client_debug = 7\nipc = 6\n" + levels);
    }
    if (!m_process->start()) {
        return false;
    }
    // The link goes out only after the announcement arrived, and its reply is ignored.
    send(action("link"));
    return true;
}

bool DaemonClient::stop()
{
    // No process yet, or one that has already ended, counts as a clean stop.
    if (!m_process || !m_process->running()) {
        return true;
    }
    ::kill(m_process->pid(), SIGTERM);
    // waitExit gives -1 on a timeout or a death by signal, so only an exit status of 0 within 30 s
    // is true.
    return m_process->waitExit(30000) == 0;
}

PObject DaemonClient::send(const PObject &msg)
{
    PObject reply;
    // Every failure of controlRequest (-1 or -2) and a missing process turn into an "error"
    // member, so callers test the reply and never a code.
    if (!m_process || controlRequest(m_process->controlPort(), msg, reply) != 0) {
        reply["error"] = "no daemon to ask";
    }
    return reply;
}

PObject DaemonClient::connection(int port, const std::string &token, const char *name)
{
    return send(connectionMessage(port, token, name));
}

PObject DaemonClient::connectionMessage(int port, const std::string &token, const char *name)
{
    PObject msg = action(name);
    // Connection 1 is the only connection these helpers use; add_session below names the same id.
    msg["connection_id"] = static_cast<uint64_t>(1);
    msg["server_ip"] = "127.0.0.1";
    msg["server_port"] = static_cast<uint64_t>(port);
    msg["session"] = ustring(token);
    msg["use_ssl"] = static_cast<uint64_t>(0);
    return msg;
}

PObject DaemonClient::addSession(uint64_t id, uint64_t view, const std::string &folder,
                                 const std::string &config, bool adopt)
{
    ::mkdir(folder.c_str(), 0700);
    // A leading '/' marks an absolute path and anything else goes under dir, e.g. "cfg" becomes
    // dir.file("cfg"); an empty string reads '\0' here and so counts as relative. The mkdir above
    // ignores failure, so an existing folder is fine.
    std::string config_path = config[0] == '/' ? config : dir.file(config);
    // The filter files must be in place before add_session reaches the daemon.
    writeSessionFilterFiles(config_path);
    PObject add = action("add_session");
    add["connection_id"] = static_cast<uint64_t>(1);
    add["session_id"] = id;
    add["view_id"] = view;
    add["config_path"] = ustring(config_path);
    add["sync_folder"] = ustring(folder);
    if (adopt) {
        add["adopt"] = static_cast<uint64_t>(1);
    }
    PObject reply = send(add);
    // The resume's reply is discarded; only add_session's reply is returned.
    PObject resume = action("resume");
    resume["session_id"] = id;
    send(resume);
    return reply;
}

PObject DaemonClient::status()
{
    return send(action("get_status"));
}

PObject DaemonClient::session(uint64_t id)
{
    PObject now = status();
    // Each call asks for a fresh status. An empty PObject comes back when no session has this id,
    // including when the daemon could not be reached.
    for (const PObject &item : now["session_list"].asArray()) {
        if (item["session_id"].asUInt64() == id) {
            return item;
        }
    }
    return PObject();
}

std::string DaemonClient::state(uint64_t id)
{
    return PObjectText(session(id)["state"]);
}

std::vector<PObject> DaemonClient::notes(int64_t code, bool of_connection)
{
    std::vector<PObject> found;
    // Only the messages already received are scanned; nothing here waits for more.
    for (PObject &m : ui.messages()) {
        // of_connection picks by the presence of "connection_id": true keeps connection errors,
        // false keeps the others.
        if (PObjectText(m["notify"]) == "error" && m["error_type"].asInt64() == code &&
            m.hasMember("connection_id") == of_connection)
            found.push_back(m);
    }
    return found;
}

bool ServerPut(const ServerProcess &server, uint64_t view, const std::string &path,
               const std::string &content)
{
    TempDir scratch;
    // The admin command takes a file path, so the content goes through a scratch file that lives
    // until this function returns.
    std::string file = scratch.write("put", content);
    return server.admin({"put", std::to_string(view), path, file}) == 0;
}

std::vector<std::string> ServerFiles(const ServerProcess &server, uint64_t view)
{
    std::vector<std::string> files;
    nlohmann::json listing = server.adminJson({"ls", std::to_string(view)});
    // A listing that is not an object with an "entries" array yields an empty list.
    if (!listing.is_object() || !listing["entries"].is_array()) {
        return files;
    }
    for (const auto &e : listing["entries"]) {
        // An entry without "is_dir" counts as a file.
        if (!e.value("is_dir", false)) {
            files.push_back(e.value("path", std::string()));
        }
    }
    // Sorted, so tests can compare against a sorted expectation.
    std::sort(files.begin(), files.end());
    return files;
}

bool ServerHas(const ServerProcess &server, uint64_t view, const std::string &path)
{
    std::vector<std::string> files = ServerFiles(server, view);
    return std::find(files.begin(), files.end(), path) != files.end();
}

size_t CountLocalFiles(const std::string &folder)
{
    size_t count = 0;
    DIR *d = opendir(folder.c_str());
    // A folder that cannot be opened counts as 0.
    if (d == nullptr) {
        return 0;
    }
    while (struct dirent *ent = readdir(d)) {
        std::string name = ent->d_name;
        // The working directory is skipped by name at every depth, not just at the top.
        if (name == "." || name == ".." || name == ".ZentoraWorkingDirectory") {
            continue;
        }
        std::string full = folder + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link counts as one file; entries that fail
        // lstat are skipped.
        if (lstat(full.c_str(), &st) != 0) {
            continue;
        }
        // Directories add only what they contain: a/x, a/y and z give 3.
        count += S_ISDIR(st.st_mode) ? CountLocalFiles(full) : 1;
    }
    closedir(d);
    return count;
}

std::string PObjectText(const PObject &value)
{
    return value.asString().c_str_utf8();
}
