// SPDX-License-Identifier: MPL-2.0
// MountTable: the process's mount table (/proc/self/mountinfo) as a list of mounts, and
// the mounts that lie inside a session folder. Only what the availability gate needs is
// kept: the mount's id (new at every mount, also for a bind mount of a folder on the same
// file system, whose device number stays the same), its mount point and its type.
#pragma once

#include <string>
#include <vector>

struct MountEntry {
    int id = -1;
    std::string mount_point; // absolute, unescaped
    std::string fs_type;
};

// The mounts of a mountinfo text, in the order listed (a later mount on the same point
// hides the earlier one). Malformed lines are left out.
std::vector<MountEntry> ParseMountInfo(const std::string &text);
// A whole file as text (a /proc file has no size to read up to); "" when it cannot be read.
std::string ReadWholeFile(const std::string &path);
// The mounts of this process now; empty when the table cannot be read.
std::vector<MountEntry> ReadMountTable();
// A mountinfo path with its octal escapes ("\040" for a space) decoded.
std::string UnescapeMountPath(const std::string &field);

// A mount inside a session folder, by its session path ("/usb").
struct InnerMount {
    std::string path;
    int id = -1;
    std::string fs_type;
};
// The mounts strictly inside `root` (an absolute path without symbolic links), the
// topmost mount of each point; the session's working directory is left out. Sorted by
// session path.
std::vector<InnerMount> MountsInside(const std::vector<MountEntry> &table, const std::string &root);
// True for the file systems that keep times in two-second steps.
bool IsFatType(const std::string &fs_type);
