// SPDX-License-Identifier: MPL-2.0
// Readers of the server's answers to the history requests ("list_versions",
// "list_removed", "download_version") into plain structs. The answers come from the
// network: every key and type is checked, and anything malformed gives a clear error
// instead of a half-filled result. Paging is checked too (newest first for versions, byte
// order for removals, the cursor naming the page's last entry), so that a caller following
// the cursors always ends.
#pragma once

#include "protocol/object.h"
#include "ustring/ustring.h"

#include <cstdint>
#include <string>
#include <vector>

// Command bytes of the history requests.
const uint8_t SCMD_LIST_VERSIONS = 28;
const uint8_t SCMD_LIST_REMOVED = 29;
const uint8_t SCMD_DOWNLOAD_VERSION = 30;

// How a history answer turned out.
enum class HistoryStatus {
    OK,
    NO_HISTORY,      // the server keeps no history
    NO_SUCH_PATH,    // the view never held the path
    NO_SUCH_VERSION, // no file version with that sync id
    PRUNED,          // the version is older than the history kept
    REFUSED,         // any other error answer (see `server_code`)
    MALFORMED,       // the answer breaks the protocol
};

struct HistoryResult {
    HistoryStatus status = HistoryStatus::OK;
    uint32_t server_code = 0; // of an error answer
    std::string message;      // for a person: what went wrong ("" when OK)

    bool ok() const { return status == HistoryStatus::OK; }
};

// One journal row of a path.
struct HistoryVersion {
    uint64_t sync_id = 0;
    bool is_dir = false;
    bool removed = false;
    uint64_t size = 0;
    uint64_t mtime = 0;
    std::string hash; // 32 hex digits; "" for a removal or a folder
    uint64_t time = 0; // when the server took it, seconds since 1970
    ustring computer_name;
    bool pruned = false; // listed, but its content is gone
};

struct HistoryVersionPage {
    std::vector<HistoryVersion> versions; // newest first
    bool more = false;
    uint64_t next_before_id = 0; // "before_id" of the next page when more
};

// A file or folder removed below the listed folder.
struct HistoryRemoved {
    ustring path; // view path
    bool is_dir = false;
    uint64_t sync_id = 0; // its last live version
    uint64_t size = 0;
    uint64_t time = 0;    // of the removal
    ustring moved_to;     // a live path holding the same content, or ""
};

struct HistoryRemovedPage {
    std::vector<HistoryRemoved> removed; // in byte order of their paths
    bool more = false;
    ustring next_after; // "after" of the next page when more
};

// A downloaded older version: the received whole content.
struct HistoryVersionFile {
    uint64_t sync_id = 0;
    ustring path; // view path the version belonged to
    std::string hash;
    uint64_t size = 0;
    uint64_t mtime = 0;
    PObject::binary_type data; // the received bytes (a file, or memory)
};

HistoryResult DecodeVersionList(const PObject &answer, HistoryVersionPage &out);
HistoryResult DecodeRemovedList(const PObject &answer, HistoryRemovedPage &out);
// `asked` is the version_sync_id of the request; the answer must be that version.
HistoryResult DecodeVersionDownload(const PObject &answer, uint64_t asked,
                                    HistoryVersionFile &out);
