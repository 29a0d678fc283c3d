// SPDX-License-Identifier: MPL-2.0
#include "client/core/history-answer.h"

#include "server-path.h"

#include <cstdio>

namespace
{

// Error codes of the history requests.
const uint32_t kNoHistory = 0xC001;
const uint32_t kNoSuchPath = 0xC002;
const uint32_t kNoSuchVersion = 0xC003;
const uint32_t kPruned = 0xC004;

// Longest computer name kept from an answer (the server keeps no more).
const size_t kMaxComputerName = 255;

// Every shape problem becomes a single MALFORMED result whose message names what was wrong, so a
// caller never gets a partial reading.
HistoryResult Malformed(const std::string &what)
{
    HistoryResult r;
    r.status = HistoryStatus::MALFORMED;
    r.message = "malformed answer from the server: " + what;
    return r;
}

// An error answer as a result; OK when the answer holds no "error".
HistoryResult ErrorOf(const PObject &answer)
{
    HistoryResult r;
    // A non-map answer is refused before any member is looked up.
    if (!answer.isMap())
        return Malformed("not a map");
    // Without an "error" member the default result is returned; callers treat it as success and go
    // on to decode the rest.
    if (!answer.hasMember("error"))
        return r;
    const PObject &error = answer["error"];
    if (!error.isMap() || !error["code"].isInteger())
        return Malformed("error without a code");
    // The code is read as unsigned 32 bits, the type of the constants it is compared with.
    r.server_code = error["code"].asUInt32();
    switch (r.server_code) {
    case kNoHistory:
        r.status = HistoryStatus::NO_HISTORY;
        r.message = "the server keeps no history";
        break;
    case kNoSuchPath:
        r.status = HistoryStatus::NO_SUCH_PATH;
        r.message = "no such path on the server";
        break;
    case kNoSuchVersion:
        r.status = HistoryStatus::NO_SUCH_VERSION;
        r.message = "no such version on the server";
        break;
    case kPruned:
        r.status = HistoryStatus::PRUNED;
        r.message = "the version is older than the history the server keeps";
        break;
    // Codes not listed become REFUSED, with the code in hex: for 255 the message ends in "(0xFF)".
    // The 32-byte buffer holds any 32-bit value written this way.
    default: {
        char code[32];
        snprintf(code, sizeof(code), "0x%X", r.server_code);
        r.status = HistoryStatus::REFUSED;
        r.message = std::string("the server refused the request (") + code + ")";
        break;
    }
    }
    return r;
}

// Readers of one member: false when it is missing or of the wrong type (optional ones may
// be missing).
bool Number(const PObject &map, const char *key, uint64_t &out)
{
    const PObject &item = map[key];
    // Only an integer counts; a string holding digits is refused.
    if (!item.isInteger())
        return false;
    out = item.asUInt64();
    return true;
}

// A flag travels as the integer 0 or 1; a missing one is false.
bool Flag(const PObject &map, const char *key, bool &out)
{
    out = false;
    if (!map.hasMember(key))
        return true;
    const PObject &item = map[key];
    // Example: 0 gives false and 1 gives true, and both are accepted; 2, or a string, makes the
    // read fail.
    if (!item.isInteger() || item.asUInt64() > 1)
        return false;
    out = item.asUInt64() == 1;
    return true;
}

bool Text(const PObject &map, const char *key, ustring &out)
{
    const PObject &item = map[key];
    if (!item.isString())
        return false;
    out = item.asString();
    return true;
}

bool IsHash(const std::string &text)
{
    // A hash must be exactly 32 hex digits, in either case. An empty string fails, so callers that
    // allow no hash check for empty first.
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool ValidPath(const ustring &path)
{
    // Accepts the root "/" as well as whatever IsValidServerPath accepts; callers that must not
    // name the root reject "/" themselves.
    return path == "/" || IsValidServerPath(path);
}

std::string Utf8(const ustring &text)
{
    return std::string(text.c_str_utf8(), text.length());
}

const char *VersionProblem(const PObject &item, HistoryVersion &v)
{
    if (!item.isMap())
        return "a version is not a map";
    ustring hash;
    // A missing sync id is refused, and so is a sync id of zero.
    if (!Number(item, "sync_id", v.sync_id) || v.sync_id == 0)
        return "a version without a sync id";
    if (!Flag(item, "is_dir", v.is_dir) || !Flag(item, "removed", v.removed) ||
        !Flag(item, "pruned", v.pruned))
        return "a version with a bad flag";
    if (!Number(item, "size", v.size) || !Number(item, "mtime", v.mtime) ||
        !Number(item, "time", v.time))
        return "a version without its size or times";
    // The hash member must be present as a string even for a folder or a removed version, where it
    // may be empty.
    if (!Text(item, "hash", hash))
        return "a version without a hash";
    v.hash = Utf8(hash);
    // A live file must carry a full hash. Any other version may have an empty hash, but a
    // non-empty one must still be well formed.
    if (!v.is_dir && !v.removed && !IsHash(v.hash))
        return "a file version with a bad hash";
    if (!v.hash.empty() && !IsHash(v.hash))
        return "a version with a bad hash";
    // computer_name is optional; when present it must be a string of at most kMaxComputerName
    // characters.
    if (item.hasMember("computer_name") && !Text(item, "computer_name", v.computer_name))
        return "a version with a bad computer name";
    if (v.computer_name.length() > kMaxComputerName)
        return "a version with a computer name too long";
    return nullptr;
}

const char *RemovedProblem(const PObject &item, HistoryRemoved &r)
{
    if (!item.isMap())
        return "a removed entry is not a map";
    // The root itself can never be a removed entry.
    if (!Text(item, "path", r.path) || r.path == "/" || !IsValidServerPath(r.path))
        return "a removed entry with a bad path";
    if (!Flag(item, "is_dir", r.is_dir))
        return "a removed entry with a bad flag";
    if (!Number(item, "sync_id", r.sync_id) || !Number(item, "size", r.size) ||
        !Number(item, "time", r.time))
        return "a removed entry without its version, size or time";
    // A removed folder may have sync id 0, but a removed file must name its last version.
    if (!r.is_dir && r.sync_id == 0)
        return "a removed file without its last version";
    // moved_to is optional; when present it must be a valid path other than the root.
    if (item.hasMember("moved_to") &&
        (!Text(item, "moved_to", r.moved_to) || !ValidPath(r.moved_to) || r.moved_to == "/"))
        return "a removed entry with a bad moved_to";
    return nullptr;
}

HistoryResult ReadVersionList(const PObject &answer, HistoryVersionPage &out)
{
    HistoryResult r = ErrorOf(answer);
    if (r.status != HistoryStatus::OK)
        return r;
    const PObject &list = answer["versions"];
    if (!list.isArray())
        return Malformed("no version list");
    for (const PObject &item : list.asArray()) {
        HistoryVersion v;
        if (const char *problem = VersionProblem(item, v))
            return Malformed(problem);
        // Sync ids must fall strictly: 9, 7, 4 passes, while 9, 9 or 4, 7 is refused.
        if (!out.versions.empty() && v.sync_id >= out.versions.back().sync_id)
            return Malformed("versions not newest first");
        out.versions.push_back(std::move(v));
    }
    if (!Flag(answer, "more", out.more))
        return Malformed("bad paging");
    // When more pages follow, next_before_id must equal the oldest sync id on this page (4 in the
    // example above), so the next request goes on from there.
    if (out.more &&
        (out.versions.empty() || !Number(answer, "next_before_id", out.next_before_id) ||
         out.next_before_id != out.versions.back().sync_id))
        return Malformed("a next page that does not follow this one");
    return r;
}

HistoryResult ReadRemovedList(const PObject &answer, HistoryRemovedPage &out)
{
    HistoryResult r = ErrorOf(answer);
    if (r.status != HistoryStatus::OK)
        return r;
    const PObject &list = answer["removed"];
    if (!list.isArray())
        return Malformed("no removed list");
    for (const PObject &item : list.asArray()) {
        HistoryRemoved e;
        if (const char *problem = RemovedProblem(item, e))
            return Malformed(problem);
        // Paths must rise strictly when compared as UTF-8 bytes, which also rules out a duplicate
        // path.
        if (!out.removed.empty() && Utf8(e.path) <= Utf8(out.removed.back().path))
            return Malformed("removed entries out of order");
        out.removed.push_back(std::move(e));
    }
    if (!Flag(answer, "more", out.more))
        return Malformed("bad paging");
    // The next page starts after this page's last path, so next_after must be exactly that path.
    if (out.more && (out.removed.empty() || !Text(answer, "next_after", out.next_after) ||
                     out.next_after != out.removed.back().path))
        return Malformed("a next page that does not follow this one");
    return r;
}

HistoryResult ReadVersionDownload(const PObject &answer, uint64_t asked,
                                  HistoryVersionFile &out)
{
    HistoryResult r = ErrorOf(answer);
    if (r.status != HistoryStatus::OK)
        return r;
    // The answer must be for the sync id that was asked for; any other is refused instead of being
    // stored under the wrong version.
    if (!Number(answer, "sync_id", out.sync_id) || out.sync_id != asked)
        return Malformed("not the version asked for");
    if (!Text(answer, "path", out.path) || out.path == "/" || !IsValidServerPath(out.path))
        return Malformed("a version without a valid path");
    bool is_dir = false;
    if (!Flag(answer, "is_dir", is_dir) || is_dir)
        return Malformed("a version that is not a file");
    const PObject &file = answer["file"];
    ustring hash;
    bool refer = false, is_delta = false;
    if (!file.isMap() || !Text(file, "hash", hash) || !IsHash(Utf8(hash)) ||
        !Number(file, "size", out.size))
        return Malformed("a version without its hash or size");
    // A reference to other data or a delta is refused; only a whole file carried in the answer is
    // accepted.
    if (!Flag(file, "refer", refer) || !Flag(file, "is_delta", is_delta) || refer || is_delta)
        return Malformed("a version that is not whole");
    const PObject &data = file["data"];
    // The data length must equal the declared size, so a body that is too short or too long is
    // refused.
    if (!data.isBinary() || data.asBinary().length != out.size)
        return Malformed("a version whose data is not its size");
    if (!Number(answer["mtime"], "mtime", out.mtime))
        return Malformed("a version without its modification time");
    // hash and data are stored last, once every check has passed.
    out.hash = Utf8(hash);
    out.data = data.asBinary();
    return r;
}

// Everything read is dropped unless the whole answer is good.
template <typename T> HistoryResult Whole(HistoryResult r, T &out)
{
    // On failure out is reset to a default value, so a caller never sees half a page.
    if (!r.ok())
        out = T();
    return r;
}

} // namespace

HistoryResult DecodeVersionList(const PObject &answer, HistoryVersionPage &out)
{
    // out is reset first, so nothing from an earlier call stays in it, even when the answer is
    // refused at once.
    out = HistoryVersionPage();
    return Whole(ReadVersionList(answer, out), out);
}

HistoryResult DecodeRemovedList(const PObject &answer, HistoryRemovedPage &out)
{
    out = HistoryRemovedPage();
    return Whole(ReadRemovedList(answer, out), out);
}

HistoryResult DecodeVersionDownload(const PObject &answer, uint64_t asked,
                                    HistoryVersionFile &out)
{
    out = HistoryVersionFile();
    return Whole(ReadVersionDownload(answer, asked, out), out);
}
