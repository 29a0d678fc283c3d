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

std::string baseDirectory(const char *variable, const char *below_home)
{
    const char *value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    std::string home = HomeDirectory();
    return (home.empty() ? std::string("/tmp") : home) + below_home;
}

bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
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
    if (expanded.empty() || expanded[0] == '/') {
        return expanded;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
        return expanded;
    }
    std::string base = cwd;
    if (expanded == ".") {
        return base;
    }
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
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string homeShort(const std::string &path)
{
    std::string home = HomeDirectory();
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
    if (MakePrivateDirs(parentOf(path)) != 0) {
        return false;
    }
    std::string tmp = path + ".tmp";
    int fd = OpenPrivateFile(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        return false;
    }
    bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    // FSRename replaces the file atomically and syncs the directory.
    if (!written || FSRename(ustring(tmp), ustring(path)) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}
