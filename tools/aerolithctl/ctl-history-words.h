// SPDX-License-Identifier: MPL-2.0
// The words of the history verbs that need no daemon: spans of time ("30s", "10m", "2h",
// "7d") and local paths resolved by their words alone. A path given to "history" or
// "removed" may name a file or folder that no longer exists, so it is never resolved on
// disk: ".", ".." and repeated slashes are taken out as written.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// "30s", "10m", "2h", "7d" -> seconds. false for anything else: no number, no unit, 0, or a
// span too long to count.
bool parseDuration(const std::string &text, uint64_t &seconds);

// `path` made absolute against `cwd` (itself absolute) and normalised by its words alone:
// no empty or "." components, ".." takes out the one before it (and stays at "/" at the
// top), no trailing slash except for "/" itself.
std::string lexicalPath(const std::string &cwd, const std::string &path);

// Where `path` (absolute, normalised) lies in the session folder `folder`: "/" for the
// folder itself, "/a/b" below it. false when it lies outside.
bool pathInsideFolder(const std::string &path, const std::string &folder, std::string &inside);

// The session whose folder holds `path` (absolute, normalised), the deepest when folders
// nest; `folders` pairs each session id with its folder. false when none does.
bool sessionOfPath(const std::string &path,
                   const std::vector<std::pair<uint64_t, std::string>> &folders,
                   uint64_t &session, std::string &inside);
