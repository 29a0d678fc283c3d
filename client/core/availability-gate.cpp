// SPDX-License-Identifier: MPL-2.0
#include "client/core/availability-gate.h"

#include "client/core/health-board.h"
#include "log-escape.h"
#include "log.h"
#include "private-path.h"

#include <climits>
#include <cstdlib>
#include <sstream>

namespace
{

const char kComponent[] = "client_debug";
// File name of the mount-point record inside a session's configuration directory.
const char kRecordName[] = "mount-points";

// The folder as the mount table names it: without symbolic links.
std::string resolvedRoot(const std::string &root)
{
    char buf[PATH_MAX];
    // When realpath fails, for example on a missing folder, the configured path is used unchanged.
    return realpath(root.c_str(), buf) != nullptr ? std::string(buf) : root;
}

// One session path a line; a newline or a backslash in a name is written as the mount
// table writes it (octal), so that the file reads back unchanged.
std::string escapeLine(const std::string &path)
{
    // For example "a\nb" becomes "a\012b" and a backslash becomes "\134", which UnescapeMountPath
    // turns back in readRecord.
    std::string out;
    for (char c : path) {
        if (c == '\n') {
            out += "\\012";
        } else if (c == '\\') {
            out += "\\134";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> readRecord(const ustring &file)
{
    std::vector<std::string> paths;
    std::istringstream lines(ReadWholeFile(file.c_str_utf8()));
    std::string line;
    while (std::getline(lines, line)) {
        std::string path = UnescapeMountPath(line);
        // Blank lines, relative paths and "/" itself are skipped.
        if (path.size() > 1 && path[0] == '/') {
            paths.push_back(path);
        }
    }
    return paths;
}

} // namespace

AvailabilityGate &AvailabilityGate::getInstance()
{
    static AvailabilityGate instance;
    return instance;
}

bool AvailabilityGate::IsBelow(const std::string &path, const std::string &top)
{
    // Prefix plus boundary: top "/disk" matches "/disk" and "/disk/a" but not "/disk2".
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
}

bool AvailabilityGate::IsBelowAny(const std::string &path, const std::vector<std::string> &tops)
{
    for (const std::string &top : tops) {
        if (IsBelow(path, top)) {
            return true;
        }
    }
    return false;
}

ustring AvailabilityGate::RecordFile(const ustring &config_path)
{
    return config_path + "/" + kRecordName;
}

std::string AvailabilityGate::awayWords(const std::string &full, bool other_disk)
{
    if (other_disk) {
        return "the disk mounted at '" + EscapedPath(full.c_str()) +
               "' holds none of the files synced there (another disk?); it is not synced "
               "until the disk that holds them is mounted again";
    }
    return "nothing is mounted at '" + EscapedPath(full.c_str()) +
           "' (the disk was unmounted); its files are kept on the server and are not synced "
           "until it is mounted again";
}

void AvailabilityGate::AddSession(uint64_t sess_id, uint64_t conn_id, const ustring &root,
                                  const ustring &config_path)
{
    // The file is read before the lock is taken, so disk access never holds m_lock.
    std::vector<std::string> recorded = readRecord(RecordFile(config_path));
    std::lock_guard<std::mutex> guard(m_lock);
    SessionMounts &session = m_sessions[sess_id];
    // Adding an id that is already kept resets all of its state.
    session = SessionMounts();
    session.conn_id = conn_id;
    session.root = root.c_str_utf8();
    session.config_path = config_path;
    for (const std::string &path : recorded) {
        session.points[path].away = true; // until the first look has seen it
    }
}

void AvailabilityGate::ForgetSession(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.erase(sess_id);
}

void AvailabilityGate::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.clear();
}

void AvailabilityGate::save(const SessionMounts &session)
{
    // Every point is written, away or not, one escaped path a line; a failed write is only logged
    // and the points in memory stay as they are.
    std::string text;
    for (const auto &point : session.points) {
        text += escapeLine(point.first) + "\n";
    }
    if (WritePrivateFileDurably(RecordFile(session.config_path).c_str_utf8(), text) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] availability-gate.cpp(%d): cannot write the mount points of "
                       "'%s'\n",
                       __LINE__, EscapedPath(session.root.c_str()).c_str());
    }
}

std::vector<AvailabilityGate::Change> AvailabilityGate::Look(uint64_t sess_id,
                                                             const std::vector<MountEntry> &table,
                                                             const HoldsRows &holds_rows)
{
    // Three locked steps with work outside the lock between them; the session may be forgotten
    // meanwhile, so each step looks it up again and gives up with no changes.
    std::vector<Change> changes;
    std::vector<Report> reports;
    std::string root;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_sessions.find(sess_id);
        if (it == m_sessions.end()) {
            return changes;
        }
        root = it->second.root;
    }
    // Outside the lock: resolving the folder and asking about rows touch the disk.
    std::vector<InnerMount> inner = MountsInside(table, resolvedRoot(root));
    std::map<std::string, InnerMount> mounted;
    for (InnerMount &mount : inner) {
        // Two mounts at one path keep the later one of `inner`.
        mounted[mount.path] = mount;
    }
    std::map<std::string, MountPoint> before;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_sessions.find(sess_id);
        if (it == m_sessions.end()) {
            return changes;
        }
        before = it->second.points;
    }
    // The record file is rewritten only when a mount point is added; none is removed here.
    bool record_changed = false;
    std::map<std::string, MountPoint> after = before;
    for (const auto &item : mounted) {
        if (after.count(item.first) == 0) {
            // A disk mounted inside the session after it was seen last: part of it from now
            // on, merged with whatever its mount point held.
            MountPoint point;
            // A new mount point is taken as back and merging without asking holds_rows, and no
            // board report is made for it.
            point.id = item.second.id;
            point.fs_type = item.second.fs_type;
            point.seen = true;
            point.merging = true;
            after[item.first] = point;
            changes.push_back(Change{Change::CAME_BACK, item.first});
            record_changed = true;
        }
    }
    for (auto &item : after) {
        const std::string &path = item.first;
        MountPoint &point = item.second;
        auto now = mounted.find(path);
        if (before.count(path) == 0) {
            continue; // new, handled above
        }
        if (now == mounted.end()) {
            // A point already away (unmounted) and decided in this process stays silent. For
            // example, a recorded point starts with away set and seen clear; the first look that
            // finds nothing there reports WENT_AWAY once and sets seen, and later looks report
            // nothing.
            if (!point.seen || !point.away || point.other_disk) {
                point.away = true;
                point.other_disk = false;
                // With id -1, any mount that appears later differs from it, so holds_rows is
                // asked.
                point.id = -1;
                changes.push_back(Change{Change::WENT_AWAY, path});
                reports.push_back(Report{path, awayWords(root + path, false)});
            }
            point.seen = true;
            continue;
        }
        // Same mount as last time: nothing changes, so a point on another disk stays away without
        // asking holds_rows again. A recorded point starts with id -1, so the first look that
        // finds it mounted always reaches holds_rows.
        if (now->second.id == point.id) {
            continue; // the same mount as before, away or not
        }
        point.seen = true;
        point.id = now->second.id;
        point.fs_type = now->second.fs_type;
        // holds_rows is true also when no file is synced there, so such a point counts as back.
        if (holds_rows(path)) {
            point.away = false;
            point.other_disk = false;
            point.merging = true;
            changes.push_back(Change{Change::CAME_BACK, path});
            reports.push_back(Report{path, std::string()});
        } else {
            point.away = true;
            point.other_disk = true;
            changes.push_back(Change{Change::OTHER_DISK, path});
            reports.push_back(Report{path, awayWords(root + path, true)});
        }
    }
    uint64_t conn_id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_sessions.find(sess_id);
        if (it == m_sessions.end()) {
            // A session forgotten during the look gets nothing, though changes were worked out.
            return std::vector<Change>();
        }
        it->second.points = after;
        conn_id = it->second.conn_id;
        if (record_changed) {
            // Saved while the lock is held, so two looks cannot write the record at once.
            save(it->second);
        }
    }
    // Board reports and log lines come after the lock is released.
    HealthBoard &board = HealthBoard::getInstance();
    for (const Report &report : reports) {
        if (report.words.empty()) {
            board.SubfolderBack(sess_id, report.path.c_str());
        } else {
            board.SubfolderAway(sess_id, conn_id, report.path.c_str(), report.words.c_str());
        }
    }
    for (const Change &change : changes) {
        const char *what = change.kind == Change::WENT_AWAY    ? "is away"
                           : change.kind == Change::OTHER_DISK ? "holds another disk"
                                                               : "is mounted";
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] availability-gate.cpp(%d): session %llu: the mount point '%s' "
                       "%s\n",
                       __LINE__, static_cast<unsigned long long>(sess_id),
                       EscapedPath((root + change.path).c_str()).c_str(), what);
    }
    return changes;
}

std::vector<std::pair<std::string, bool>>
AvailabilityGate::pointsAbove(uint64_t sess_id, const ustring &path, std::string *root)
{
    std::vector<std::pair<std::string, bool>> above;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end()) {
        return above;
    }
    const std::string where = path.c_str_utf8();
    for (const auto &point : it->second.points) {
        if (IsBelow(where, point.first)) {
            // Ancestors of one path are prefixes of each other, so map order lists them from the
            // outermost inward.
            above.emplace_back(point.first, point.second.away);
        }
    }
    if (root != nullptr) {
        *root = it->second.root;
    }
    return above;
}

bool AvailabilityGate::IsAway(uint64_t sess_id, const ustring &path, std::string *top)
{
    // The outermost away point above the path is the one given in `top`.
    for (const auto &point : pointsAbove(sess_id, path, nullptr)) {
        if (point.second) {
            if (top != nullptr) {
                *top = point.first;
            }
            return true;
        }
    }
    return false;
}

bool AvailabilityGate::IsAwayNow(uint64_t sess_id, const ustring &path)
{
    std::string root;
    std::vector<std::pair<std::string, bool>> above = pointsAbove(sess_id, path, &root);
    // With no mount point above the path, the mount table is not read.
    if (above.empty()) {
        return false;
    }
    std::vector<InnerMount> inner = MountsInside(ReadMountTable(), resolvedRoot(root));
    for (const auto &point : above) {
        bool there = false;
        for (const InnerMount &mount : inner) {
            there = there || mount.path == point.first;
        }
        // For example "/usb" last seen mounted but missing from the table just read counts as away
        // before the next Look.
        if (point.second || !there) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> AvailabilityGate::topsWhere(uint64_t sess_id,
                                                     bool (*wanted)(const MountPoint &))
{
    std::vector<std::string> tops;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it != m_sessions.end()) {
        for (const auto &point : it->second.points) {
            if (wanted(point.second)) {
                tops.push_back(point.first);
            }
        }
    }
    return tops;
}

std::vector<std::string> AvailabilityGate::AwayTops(uint64_t sess_id)
{
    // Captureless lambdas convert to the plain function pointer topsWhere takes.
    return topsWhere(sess_id, [](const MountPoint &point) { return point.away; });
}

std::vector<std::string> AvailabilityGate::MergingTops(uint64_t sess_id)
{
    // A point that is away is left out even while its merging flag is still set; when it comes
    // back it is merging again.
    return topsWhere(sess_id, [](const MountPoint &point) { return point.merging && !point.away; });
}

void AvailabilityGate::Merged(uint64_t sess_id, const ustring &path,
                              const std::vector<std::string> &tops)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end()) {
        return;
    }
    // An empty path stands for the whole session, "/".
    const std::string where = path.empty() ? std::string("/") : path.c_str_utf8();
    for (const std::string &top : tops) {
        auto point = it->second.points.find(top);
        // Only points at or below the scanned path are merged: a scan of "/a" clears "/a/usb" but
        // not "/b/usb"; a point not in `tops` keeps merging.
        if (point != it->second.points.end() && (where == "/" || IsBelow(top, where))) {
            point->second.merging = false;
        }
    }
}

std::vector<std::string> AvailabilityGate::AwayTopsOfFolder(const ustring &root)
{
    uint64_t sess_id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto &session : m_sessions) {
            // If several sessions share the folder, the one with the highest id wins; an id of 0
            // is taken as no session.
            if (session.second.root == root.c_str_utf8()) {
                sess_id = session.first;
            }
        }
    }
    // AwayTops takes the lock again on its own, so the session may have been forgotten in between.
    return sess_id != 0 ? AwayTops(sess_id) : std::vector<std::string>();
}

bool AvailabilityGate::HasFatMount(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end()) {
        return false;
    }
    for (const auto &point : it->second.points) {
        // Only points that are not away count, so the type kept for a point on another disk is not
        // consulted.
        if (!point.second.away && IsFatType(point.second.fs_type)) {
            return true;
        }
    }
    return false;
}
