// SPDX-License-Identifier: MPL-2.0
// aerolithctl conflicts: the conflict copies in the folders of the remembered sessions, each
// beside the file it belongs to. A conflict copy is named after its file as
//   STEM_COMPUTER_TIME_REASON[_N][.EXT]
// with TIME as "%b-%d-%H%M%S-%Y" and REASON one of Conflict, TailCharacterConflict and
// WhiteSpaceConflict; the file it belongs to is STEM.EXT in the same folder. Needs no
// daemon: it only reads the folders.
#include "ctl-verbs.h"

#include "conflict-rename.h"
#include "ctl-files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <vector>

namespace
{

const char kWorkingDirName[] = ".ZentoraWorkingDirectory";

struct ConflictCopy {
    uint64_t session = 0;
    std::string copy;     // path inside the session, "/" first
    std::string original; // the file it belongs to
    std::string computer;
    std::string time;
    std::string reason;
    bool original_exists = false;
};

// Splits a conflict copy's name; false for any other name. The computer name may be empty
// (copies made before it defaulted to the host name). With `computer` known, names whose
// stem or computer name hold '_' are split where that name stands.
bool splitName(const std::string &name, const std::string &computer, ConflictCopy &out,
               std::string &original_name)
{
    static const std::regex pattern(
        "^(.+)_(.*)_([^_/]+-[0-9]{2}-[0-9]{6}-[0-9]{4})_"
        "(Conflict|TailCharacterConflict|WhiteSpaceConflict)(_[0-9]+)?(\\.[^.]*[^.])?$");
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) {
        return false;
    }
    std::string stem = m[1];
    out.computer = m[2];
    std::string marker = "_" + computer;
    if (!computer.empty() && out.computer != computer) {
        std::string before = stem + "_" + out.computer;
        size_t at = before.rfind(marker);
        if (at != std::string::npos && at + marker.size() == before.size()) {
            stem = before.substr(0, at);
            out.computer = computer;
        }
    }
    out.time = m[3];
    out.reason = m[4];
    original_name = stem + std::string(m[6]);
    return true;
}

void walk(const std::string &root, const std::string &rel, uint64_t session,
          const std::string &computer, std::vector<ConflictCopy> &found)
{
    DIR *dir = ::opendir((root + rel).c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> subdirs;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || (rel.empty() && name == kWorkingDirName)) {
            continue;
        }
        std::string path = rel + "/" + name;
        struct stat st;
        if (::lstat((root + path).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(path);
        }
        ConflictCopy copy;
        std::string original_name;
        if (splitName(name, computer, copy, original_name)) {
            copy.session = session;
            copy.copy = path;
            copy.original = rel + "/" + original_name;
            struct stat original_st;
            copy.original_exists = ::lstat((root + copy.original).c_str(), &original_st) == 0;
            found.push_back(copy);
        }
    }
    ::closedir(dir);
    for (const std::string &sub : subdirs) {
        walk(root, sub, session, computer, found);
    }
}

json toJson(const ConflictCopy &c)
{
    return json{{"session_id", c.session}, {"copy", c.copy},
                {"original", c.original},  {"original_exists", c.original_exists},
                {"computer", c.computer},  {"time", c.time},
                {"reason", c.reason}};
}

} // namespace

int commandConflicts(const Options &opt, Args &args)
{
    uint64_t only = 0;
    if (args.has("session-id") && !args.id("session-id", only)) {
        return args.usage();
    }
    json data = loadRemembered();
    if (only != 0 && !data["sessions"].contains(std::to_string(only))) {
        return fail("session " + std::to_string(only) + " is not one that aerolithctl added");
    }
    std::vector<ConflictCopy> found;
    for (auto it = data["sessions"].begin(); it != data["sessions"].end(); ++it) {
        uint64_t id = std::stoull(it.key());
        if (only != 0 && id != only) {
            continue;
        }
        std::string connection = std::to_string(it.value().value("connection_id", uint64_t(1)));
        std::string computer;
        if (data["connections"].contains(connection)) {
            computer = data["connections"][connection].value("computer_name", "");
        }
        if (computer.empty()) {
            computer = DefaultComputerName().c_str_utf8(); // what the daemon names them after
        }
        walk(it.value().value("sync_folder", ""), "", id, computer, found);
    }
    std::sort(found.begin(), found.end(), [](const ConflictCopy &a, const ConflictCopy &b) {
        return a.session != b.session ? a.session < b.session : a.copy < b.copy;
    });
    if (opt.json_output) {
        json list = json::array();
        for (const ConflictCopy &c : found) {
            list.push_back(toJson(c));
        }
        std::printf("%s\n", list.dump().c_str());
        return EXIT_OK;
    }
    if (found.empty()) {
        std::printf("no conflict copies\n");
    }
    for (const ConflictCopy &c : found) {
        std::string where = c.computer.empty() ? std::string() : " on " + c.computer;
        std::printf("session %llu: %s\n    is a %s copy of %s%s, made%s at %s\n",
                    static_cast<unsigned long long>(c.session), c.copy.c_str(), c.reason.c_str(),
                    c.original.c_str(), c.original_exists ? "" : " (which no longer exists)",
                    where.c_str(), c.time.c_str());
    }
    return EXIT_OK;
}
