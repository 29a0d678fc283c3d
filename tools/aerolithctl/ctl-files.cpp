// SPDX-License-Identifier: MPL-2.0
#include "ctl-files.h"

#include "file-op.h"
#include "private-path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

// Uses the variable only when it holds an absolute path, so an unset, empty or relative value
// falls back to the home directory plus `below_home`; with XDG_CONFIG_HOME unset and home
// "/home/u", configHome() gives "/home/u/.config".
std::string baseDirectory(const char *variable, const char *below_home)
{
    const char *value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    std::string home = HomeDirectory();
    // When HomeDirectory() yields nothing, "/tmp" stands in for it, so the result is still
    // absolute, e.g. "/tmp/.local/state".
    return (home.empty() ? std::string("/tmp") : home) + below_home;
}

} // namespace

std::string configHome()
{
    return baseDirectory("XDG_CONFIG_HOME", "/.config");
}

std::string stateHome()
{
    return baseDirectory("XDG_STATE_HOME", "/.local/state");
}

std::string aerolithConfigDir()
{
    return configHome() + "/aerolith";
}

std::string aerolithStateDir()
{
    return stateHome() + "/aerolith";
}

std::string defaultConfigPath()
{
    return aerolithConfigDir() + "/aerolith.conf";
}

std::string defaultStatePath()
{
    const char *env = std::getenv("AEROLITHCTL_STATE");
    // An empty $AEROLITHCTL_STATE counts as unset; a non-empty one is returned as written, without
    // being made absolute.
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return aerolithStateDir() + "/aerolithctl.state";
}

std::string defaultSessionConfigDir(unsigned long long sess_id)
{
    return aerolithStateDir() + "/sessions/" + std::to_string(sess_id);
}

std::string absolutePath(const std::string &path)
{
    std::string expanded = ExpandHomePath(path);
    // Empty input stays empty, and an already absolute result of the "~" expansion is returned
    // untouched.
    if (expanded.empty() || expanded[0] == '/') {
        return expanded;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
        // When the working directory cannot be read, the relative path comes back as it is.
        return expanded;
    }
    std::string base = cwd;
    if (expanded == ".") {
        return base;
    }
    // Only one leading "./" is stripped and ".." is left in place; with cwd "/" the result is "/a"
    // rather than "//a".
    if (expanded.compare(0, 2, "./") == 0) {
        expanded = expanded.substr(2);
    }
    return (base == "/" ? base : base + "/") + expanded;
}

std::string parentOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "name" gives ".", "/name" gives "/", and "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string homeShort(const std::string &path)
{
    std::string home = HomeDirectory();
    // A home of "/" would prefix every path, so it is skipped; the boundary check keeps home
    // "/home/u" from shortening "/home/uu/x". "/home/u/x" becomes "~/x".
    if (!home.empty() && home != "/" && path.compare(0, home.size(), home) == 0 &&
        (path.size() == home.size() || path[home.size()] == '/')) {
        return "~" + path.substr(home.size());
    }
    return path;
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readWholeFile(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

bool writePrivateFile(const std::string &path, const std::string &text)
{
    // The parent is created first and the write is skipped if that fails; both helpers report
    // success as 0.
    return MakePrivateDirs(parentOf(path)) == 0 && WritePrivateFileDurably(path, text) == 0;
}
