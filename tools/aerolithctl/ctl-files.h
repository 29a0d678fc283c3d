// SPDX-License-Identifier: MPL-2.0
// Where aerolithctl keeps things (the XDG base directories) and how it writes its files.
#pragma once

#include <string>

// $XDG_CONFIG_HOME and $XDG_STATE_HOME, or their defaults ~/.config and ~/.local/state. A
// relative value is ignored, as the XDG base directory rules ask.
std::string configHome();
std::string stateHome();

// The files of one user's set-up, as "aerolithctl init" writes them:
//   $XDG_CONFIG_HOME/aerolith/  aerolith.conf, log-level, system.filter
//   $XDG_STATE_HOME/aerolith/   daemon.log, daemon.pid, daemon.lock, the databases,
//                               aerolithctl.state (+ .lock), sessions/N/
std::string aerolithConfigDir();
std::string aerolithStateDir();
std::string defaultConfigPath();
// The state file of "aerolithctl start" when neither --state nor $AEROLITHCTL_STATE names
// one; the systemd user unit uses the same default.
std::string defaultStatePath();
// A session's configuration directory when add-session is given none.
std::string defaultSessionConfigDir(unsigned long long sess_id);

// `path` made absolute against the working directory (the daemon runs elsewhere), with
// "~/" expanded; unchanged when it is absolute already.
std::string absolutePath(const std::string &path);
std::string parentOf(const std::string &path);
// The path with the home directory written as "~", as people read and type it.
std::string homeShort(const std::string &path);
bool isDirectory(const std::string &path);
bool isFile(const std::string &path);
// The whole file; false when it cannot be read.
bool readWholeFile(const std::string &path, std::string &text);

// Replaces `path` with `text` atomically (temporary file, fsync, rename), readable by its
// owner only; missing parent directories are created 0700. false when any step failed.
bool writePrivateFile(const std::string &path, const std::string &text);
