// SPDX-License-Identifier: MPL-2.0
// The request handler: everything the server does with one received request, from the
// checks common to all requests to the answer. The connection (connection.cpp) owns the
// framing, keep-alives and the socket; nothing here touches the channel.
#pragma once

#include "protocol/object.h"
#include "server/content-store.h"
#include "server/keepalive-ticker.h"
#include "server/options.h"
#include "server/store.h"
#include "server/view-changes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace srv
{

// What all connections of one server share.
struct ServerContext {
    explicit ServerContext(const ServerOptions &o) : opt(o), content(o.root) {}
    ServerOptions opt;
    ContentStore content;
    ViewChanges changes;
    std::atomic<int> stop{0};
    std::atomic<int> connections{0};
    // When expired tokens were last cleared away, and the tokens issued since.
    std::atomic<int64_t> tokens_expired_at{0};
    std::atomic<unsigned> tokens_since_expiry{0};
    KeepAliveTicker keepalive;
    // Held shared by the requests that bring contents in (uploads) or read an old one out
    // (version downloads); pruning deletes contents holding it alone, so that it never
    // takes bytes that a request is about to name or send.
    std::shared_timed_mutex content_lock;
};

// The final answer to a request and what the connection does around it.
struct Answer {
    PObject body;          // the answer's own keys; "alive" and "type" are added on sending
    bool send = true;      // false: close without an answer
    bool close = false;    // send "alive" 0, then close
    bool start_tls = false; // run the server side of the TLS handshake after the answer
    bool login = false;    // the connection counts as logged in afterwards
    int64_t drop_send = -1; // close once this many bytes of the answer are written
    bool corrupt = false;  // flip one byte in the middle of the data sent
    std::string transfer;  // "delta", "patch", "whole" or "" for the log line
    uint64_t data_in = 0;
    uint64_t data_out = 0;
    std::vector<std::string> remove_after; // files deleted once the answer is sent
    uint32_t code() const;
};

// A request after its checks, ready for the work that may take long.
struct Prepared {
    int command = 0;
    std::string action;
    PObject body;
    uint64_t user_id = 0;
    uint64_t view_id = 0;
    std::string path;
    uint32_t delay = 0; // seconds to wait (with keep-alives) before the work
    uint32_t stall = 0; // seconds to wait without keep-alives
    // Digest of the received "file" -> "data" item, taken while it arrived (when
    // data_digested).
    bool data_digested = false;
    Digest data_digest;
};

struct UploadContent;

class RequestHandler
{
public:
    explicit RequestHandler(ServerContext &ctx) : m_ctx(ctx) {}
    // Opens this connection's database handle. 0, or -1.
    int open();

    // Decides whether a command may carry an action and, for the commands that need it,
    // whether the connection has logged in. false: answer (or close) as out says.
    // logged_in/is_tls describe the connection.
    bool prepare(int command, PObject &body, bool logged_in, bool is_tls, Prepared &p,
                 Answer &out);
    // The work of a prepared request (runs on a helper thread while the connection sends
    // keep-alives).
    void work(Prepared &p, Answer &out);

    Store &store() { return m_store; }

private:
    int commonChecks(Prepared &p, bool need_rw, bool need_path, Answer &out);
    bool matchFaults(Prepared &p, bool is_tls, Answer &out);

    void doConnect(Prepared &p, bool is_tls, Answer &out);
    void doPull(Prepared &p, Answer &out);
    // The changes after the request's position into out; false when the listing failed.
    bool listChanges(Prepared &p, Answer &out);
    void doDownload(Prepared &p, Answer &out);
    void doUpload(Prepared &p, Answer &out);
    int importContent(UploadContent &content);
    void doRemove(Prepared &p, Answer &out);
    void doGetToken(Prepared &p, Answer &out);
    void expireTokensNow();
    void doGetStatus(Prepared &p, Answer &out);
    // The history requests (handler-history.cpp).
    void doListVersions(Prepared &p, Answer &out);
    void doListRemoved(Prepared &p, Answer &out);
    void doDownloadVersion(Prepared &p, Answer &out);
    // Fills file with the bytes of a kept content (a spool file the answer removes, or
    // memory). false when they cannot be had.
    bool versionBytes(const Entry &e, Answer &out, std::string &file,
                      std::shared_ptr<const std::string> &memory);
    // A file holding the content `sha`: its blob (written first for a content stored as a
    // delta), or for a small content (which lives in the database) a spool copy that goes
    // once the answer is sent; with `lasting` the small content becomes a blob of its own
    // first (a resume token records the file). `small` tells which. "" when no file can be
    // made.
    std::string contentFile(const std::string &sha, Answer &out, bool lasting, bool *small);
    // Makes sure the content `sha` has a blob file, writing it from its stored delta when
    // it has none: 0 when it has one, 1 when it has none (a small content), -1 when it
    // could not be written.
    int ensureBlob(const std::string &sha);
    // The bytes of a small content (one without a blob file). False for any other.
    bool smallContent(const std::string &sha, std::shared_ptr<const std::string> &bytes);
    // The stored delta that makes `sha` from the content `basis`, lent to the answer as a
    // spool file: "" when `sha` is not stored as a delta over that basis.
    std::string storedPatch(const std::string &sha, const std::string &basis);

    ServerContext &m_ctx;
    Store m_store;
    bool m_is_tls = false;
};

// Whether a request header's command byte is one the server serves.
bool KnownCommand(int command);

// Contents up to this size are kept in the database rather than as blob files.
const uint64_t kSmallBlobBytes = 64 * 1024;

// The bytes of a string item ("" for any other kind).
std::string Str(const PObject &item);
// Checks a resume token for this user and view and binds it to (kind, path, size, hash,
// is_delta) on first use. 0, or CODE_BAD_TOKEN_STATE. t is the token's row; unless save is
// false (the caller then stores t itself) the binding is stored at once.
int BindResumeToken(Store &store, const ServerOptions &opt, const std::string &token,
                    uint64_t user_id, uint64_t view_id, const std::string &kind,
                    const std::string &path, uint64_t size, const std::string &hash, bool is_delta,
                    TokenRow &t, bool save = true);
// The request's "computer_name" (the client's computer), at most kMaxComputerName bytes cut
// at a character boundary; "" when the request names none.
std::string ComputerName(const PObject &body);
const size_t kMaxComputerName = 255;
// The answer keys of a file version (a download's answer): a reference to the client's
// basis, or data (the file, or the bytes in memory) from offset on.
void FileAnswer(Answer &out, uint64_t sync_id, uint64_t max_id, bool refer, bool is_delta,
                const std::string &hash, uint64_t size, uint32_t mtime, const std::string &data,
                uint64_t data_len, uint64_t offset,
                const std::shared_ptr<const std::string> &memory = nullptr);
// Fills out with an error answer.
void SetError(Answer &out, uint32_t code, const char *reason);
// Deletes every binary item's file in a received request except keep.
void DiscardBinaries(PObject &object, const std::string &keep);
// The path of a binary item's file ("" when none).
std::string BinaryPath(const PObject &item);
// 32 random hex digits.
std::string RandomHex();

} // namespace srv
