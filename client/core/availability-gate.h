// SPDX-License-Identifier: MPL-2.0
// AvailabilityGate: which parts of a session's folder can be trusted right now. A disk
// mounted inside a session folder (a USB disk, a network share, a bind mount) may be
// unmounted while the folder itself stays the session's: its mount point is then empty,
// and that emptiness must never read as the removal of the files it held. The gate keeps
// the mount points inside each session (written to the session's configuration directory,
// so that a disk that is away when the daemon starts is still known) and the mount each
// one had when it was last seen. A sub-folder is **away** while nothing is mounted there,
// or while a disk that holds none of its synced files is: workers, pullers and rescans ask
// the gate about a path, and nothing below an away sub-folder is removed, downloaded or
// uploaded. The gate tells the HealthBoard what to report; the board only stores it.
#pragma once

#include "client/core/mount-table.h"
#include "ustring/ustring.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class AvailabilityGate
{
public:
    static AvailabilityGate &getInstance();

    // What a look at the mount table changed for one mount point of a session.
    struct Change {
        enum Kind {
            WENT_AWAY,  // unmounted: its rows wait
            CAME_BACK,  // mounted again with the synced files (or mounted anew): watch and merge
            OTHER_DISK, // a disk without any of the synced files: stays away
        } kind;
        std::string path; // session path of the mount point
    };
    // Whether the disk now mounted at a session path holds any of the synced files below it
    // (true when no file is synced there).
    typedef std::function<bool(const std::string &path)> HoldsRows;

    // Starts keeping the session's mount points: those recorded in `config_path` and those
    // found inside `root` from now on. Until its first Look, a recorded mount point counts
    // as away, so that nothing is decided about it before the table was read.
    void AddSession(uint64_t sess_id, uint64_t conn_id, const ustring &root,
                    const ustring &config_path);
    void ForgetSession(uint64_t sess_id);
    void Clear();

    // Compares the session's mount points with `table` and reports what changed; the
    // board learns of every sub-folder that goes away or comes back. New mount points are
    // recorded. `holds_rows` is asked about a mount point whose mount is not the one seen
    // last (or at the first look).
    std::vector<Change> Look(uint64_t sess_id, const std::vector<MountEntry> &table,
                             const HoldsRows &holds_rows);

    // True when the session path lies at or below an away sub-folder (`top` gets it).
    bool IsAway(uint64_t sess_id, const ustring &path, std::string *top = nullptr);
    // The same, also reading the mount table now: a recorded mount point that has left the
    // table counts as away even before the next look (a removal right after an unmount).
    bool IsAwayNow(uint64_t sess_id, const ustring &path);
    // The away sub-folders of the session, by session path.
    std::vector<std::string> AwayTops(uint64_t sess_id);
    // The mount points of the session whose disk is new or back and not merged yet: what
    // such a disk lacks (it may hide a synced folder) is downloaded, never removed, until
    // a merge scan of it (or of a folder above it) is done.
    std::vector<std::string> MergingTops(uint64_t sess_id);
    // A merge scan of the session path `path` is done; of the mount points, `tops` (what
    // MergingTops answered when it began) at or below `path` are merged now.
    void Merged(uint64_t sess_id, const ustring &path, const std::vector<std::string> &tops);
    // The same as AwayTops for the session whose folder is `root`.
    std::vector<std::string> AwayTopsOfFolder(const ustring &root);
    // Whether a mount inside the session that is there now keeps two-second times.
    bool HasFatMount(uint64_t sess_id);

    // The session path lies at or below `top`; at or below any of `tops`.
    static bool IsBelow(const std::string &path, const std::string &top);
    static bool IsBelowAny(const std::string &path, const std::vector<std::string> &tops);
    // The file that keeps the session's mount points.
    static ustring RecordFile(const ustring &config_path);

    AvailabilityGate(const AvailabilityGate &) = delete;
    AvailabilityGate &operator=(const AvailabilityGate &) = delete;

private:
    AvailabilityGate() = default;

    struct MountPoint {
        int id = -1; // the mount seen last; -1 when none was seen by this process
        std::string fs_type;
        bool away = false;
        bool other_disk = false;
        bool seen = false;    // a look of this process has decided it
        bool merging = false; // new or back, and its merge scan is not done yet
    };
    struct SessionMounts {
        uint64_t conn_id = 0;
        std::string root; // the folder as configured
        ustring config_path;
        std::map<std::string, MountPoint> points;
    };
    struct Report {
        std::string path;
        std::string words; // empty: back
    };

    // The session's mount points at or above `path`, each with whether it is away.
    std::vector<std::pair<std::string, bool>> pointsAbove(uint64_t sess_id, const ustring &path,
                                                          std::string *root);
    // The session's mount points for which `wanted` is true.
    std::vector<std::string> topsWhere(uint64_t sess_id, bool (*wanted)(const MountPoint &));
    static std::string awayWords(const std::string &full, bool other_disk);
    void save(const SessionMounts &session);

    std::mutex m_lock;
    std::map<uint64_t, SessionMounts> m_sessions;
};
