// SPDX-License-Identifier: MPL-2.0
// A daemon under test driven as the user interface drives it, with the helpers the tests
// of whole sessions share: link, connect, add and resume a session, read the status and
// the notifications; and the view's side on the real server (put a file, list the view).
#pragma once

#include "support/control-fake-ui.h"
#include "support/server-process.h"
#include "support/temp-dir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DaemonClient
{
public:
    explicit DaemonClient(const std::string &extra_config = "");

    // Starts the daemon (again, after a stop) and links it.
    bool start();
    // Ends it with SIGTERM; true when it exited cleanly.
    bool stop();
    PObject send(const PObject &msg);
    // "link_connection" (or another action) of connection 1 to the server, built, and sent.
    static PObject connectionMessage(int port, const std::string &token,
                                     const char *name = "link_connection");
    PObject connection(int port, const std::string &token, const char *name = "link_connection");
    // Session `id` of `view` on `folder` (created when missing) with its own configuration
    // directory `config` (under this daemon's directory when relative), resumed. The reply
    // of add_session.
    PObject addSession(uint64_t id, uint64_t view, const std::string &folder,
                       const std::string &config, bool adopt = false);
    PObject status();
    // The session's map of the status, and its state in words.
    PObject session(uint64_t id);
    std::string state(uint64_t id);
    // Error notifications with this code: of the connection, or of a session.
    std::vector<PObject> notes(int64_t code, bool of_connection);
    std::string output() const { return m_process ? m_process->output() : std::string(); }

    TempDir dir;
    FakeUI ui;
    // Log thresholds beyond the test defaults ("worker_debug = 6\n"), for a test that needs
    // to see more; set before start().
    std::string levels;

private:
    std::string m_extra;
    std::unique_ptr<DaemonProcess> m_process;
};

// The view's side on the server: a file put as the server's own change, the paths the view
// holds now.
bool ServerPut(const ServerProcess &server, uint64_t view, const std::string &path,
               const std::string &content);
std::vector<std::string> ServerFiles(const ServerProcess &server, uint64_t view);
bool ServerHas(const ServerProcess &server, uint64_t view, const std::string &path);

// Files below `folder`, the working directory left out.
size_t CountLocalFiles(const std::string &folder);
std::string PObjectText(const PObject &value);
