// SPDX-License-Identifier: MPL-2.0
#include "client/core/mount-table.h"

#include "client/core/working-dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

// Decodes only a backslash followed by exactly three octal digits whose first is 0 to 3, so each
// value fits one byte; any other backslash is copied unchanged.
std::string UnescapeMountPath(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Skips the three digits; the loop's own increment then steps past the last of them.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the id, the
// mount point (fifth field) and the type (first field after the lone "-").
std::vector<MountEntry> ParseMountInfo(const std::string &text)
{
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        // Fields are split on any whitespace; a space inside a path is still escaped at this
        // point, so it cannot split a field.
        while (fields >> part) {
            parts.push_back(part);
        }
        // A line needs at least six fields before the lone "-" (id, parent, device, root, mount
        // point, options) and a type after it; other lines are skipped.
        auto dash = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 6 || dash == parts.end() || dash - parts.begin() < 6 ||
            dash + 1 == parts.end()) {
            continue;
        }
        char *end = nullptr;
        long id = strtol(parts[0].c_str(), &end, 10);
        // The id must be a whole non-negative decimal number: "12x" and "" are skipped.
        if (end == parts[0].c_str() || *end != '\0' || id < 0) {
            continue;
        }
        MountEntry entry;
        entry.id = static_cast<int>(id);
        entry.mount_point = UnescapeMountPath(parts[4]);
        entry.fs_type = *(dash + 1);
        // The check runs after unescaping, so a mount point that does not decode to an absolute
        // path is skipped.
        if (entry.mount_point.empty() || entry.mount_point[0] != '/') {
            continue;
        }
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::string ReadWholeFile(const std::string &path)
{
    std::string text;
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and the caller
    // then gets "".
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return text;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // Reads to end of file (0); on a read error (-1) the text read so far is returned.
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<MountEntry> ReadMountTable()
{
    return ParseMountInfo(ReadWholeFile("/proc/self/mountinfo"));
}

std::vector<InnerMount> MountsInside(const std::vector<MountEntry> &table, const std::string &root)
{
    // Adding the slash keeps "/home/ab" from matching root "/home/a"; for "/" the root already
    // ends in one.
    const std::string inside = root == "/" ? root : root + "/";
    std::map<std::string, InnerMount> topmost;
    for (const MountEntry &mount : table) {
        // The size check also leaves out a mount on root itself, so only mounts strictly inside
        // count.
        if (mount.mount_point.size() <= inside.size() ||
            mount.mount_point.compare(0, inside.size(), inside) != 0) {
            continue;
        }
        // Keeps the leading slash: root "/home/a" gives inside "/home/a/" (8 bytes), and
        // "/home/a/usb".substr(7) is "/usb".
        std::string path = mount.mount_point.substr(inside.size() - 1);
        const std::string work = WORKING_DIR_PATH;
        // Leaves out the working directory itself and everything below it, but not a sibling whose
        // name only begins with the same text.
        if (path.compare(0, work.size(), work) == 0 &&
            (path.size() == work.size() || path[work.size()] == '/')) {
            continue;
        }
        // A later line for the same path overwrites the earlier one, so the topmost mount wins;
        // the map also sorts the paths in byte order.
        topmost[path] = InnerMount{path, mount.id, mount.fs_type};
    }
    std::vector<InnerMount> mounts;
    for (auto &item : topmost) {
        mounts.push_back(std::move(item.second));
    }
    return mounts;
}

bool IsFatType(const std::string &fs_type)
{
    return fs_type == "vfat" || fs_type == "msdos" || fs_type == "exfat";
}
