// SPDX-License-Identifier: MPL-2.0
// Request checks common to all requests, fault matching, connect and the token requests.
#include "server/handler.h"

#include "log.h"
#include "server/codes.h"
#include "server/path-rules.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>

namespace srv
{

namespace
{

const char *kComponent = "aerolith_server";

// Pairs a wire command number with the action names it may carry; an action arriving under any
// other command is refused by prepare.
struct CommandActions {
    int command;
    std::set<std::string> actions;
};

// Both KnownCommand and ActionAllowed scan this table in order. "resume_download" appears under 24
// and under 27, so that action is accepted under either command.
const CommandActions kAllowed[] = {
    {22, {"encrypt_channel"}},
    {14, {"connect"}},
    {6, {"pull_event"}},
    {15, {"remove"}},
    {23, {"upload"}},
    {24, {"resume_download", "download"}},
    {27, {"resume_download", "resume_upload", "resume_get_token", "resume_get_status"}},
    // History: each request has a command of its own.
    {28, {"list_versions"}},
    {29, {"list_removed"}},
    {30, {"download_version"}},
};

// The first row whose command matches decides. An empty action, which prepare produces when the
// body has no string "action", is in no set and so is refused.
bool ActionAllowed(int command, const std::string &action)
{
    for (const CommandActions &c : kAllowed)
        if (c.command == command)
            return c.actions.count(action) != 0;
    return false;
}

} // namespace

// True when the command has a row at all, whatever action the body carries.
bool KnownCommand(int command)
{
    for (const CommandActions &c : kAllowed)
        if (c.command == command)
            return true;
    return false;
}

namespace
{

// These three actions need an "rw" grant in commonChecks; every other action also passes with
// "ro".
bool NeedsWrite(const std::string &action)
{
    return action == "upload" || action == "resume_upload" || action == "remove";
}

// Walks maps and arrays recursively and unlinks the backing file of every binary item, except the
// one whose path equals keep, so that one received file can be spared. Items with an empty path
// are skipped.
void DiscardInto(PObject &object, const std::string &keep)
{
    if (object.isBinary()) {
        std::string path(object.asBinary().path.c_str_utf8(), object.asBinary().path.length());
        if (!path.empty() && path != keep)
            unlink(path.c_str());
        return;
    }
    if (object.isMap())
        for (auto &kv : object.asMap())
            DiscardInto(kv.second, keep);
    else if (object.isArray())
        for (auto &item : object.asArray())
            DiscardInto(item, keep);
}

} // namespace

// 0 means no error, because an "error" map with a code only enters the body through SetError.
uint32_t Answer::code() const
{
    const PObject &err = body["error"];
    return err.isMap() ? err["code"].asUInt32() : 0;
}

void SetError(Answer &out, uint32_t code, const char *reason)
{
    // Clearing first keeps success fields written earlier, such as a sync_id, from going out next
    // to the error.
    out.body.clear();
    out.body["error"]["code"] = static_cast<uint64_t>(code);
    out.body["error"]["reason"] = reason;
}

void DiscardBinaries(PObject &object, const std::string &keep)
{
    DiscardInto(object, keep);
}

std::string Str(const PObject &item)
{
    if (!item.isString())
        return std::string();
    const ustring &text = item.asString();
    return std::string(text.c_str_utf8(), text.length());
}

std::string ComputerName(const PObject &body)
{
    std::string name = Str(body["computer_name"]);
    if (name.size() <= kMaxComputerName)
        return name;
    // Example: if bytes N-1 to N+1 form one three-byte character, where N is kMaxComputerName,
    // then name[N] is a continuation byte (10xxxxxx). The cut moves back to N-1, the lead byte,
    // and substr keeps bytes 0 to N-2, dropping the whole character.
    size_t cut = kMaxComputerName;
    // Back to the first byte of the character that straddles the bound.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

// A token is tied to a user and view when it is issued. Its first binding fills in kind and path,
// and for uploads also size, hash and the delta flag, and later bindings must match these exactly.
// It returns a positive code on refusal and INTERNAL_FAILURE when saving fails. With save false,
// the refreshed row exists only in t.
int BindResumeToken(Store &store, const ServerOptions &opt, const std::string &token,
                    uint64_t user_id, uint64_t view_id, const std::string &kind,
                    const std::string &path, uint64_t size, const std::string &hash, bool is_delta,
                    TokenRow &t, bool save)
{
    int64_t now = time(nullptr);
    // Expiry example: with token_ttl 3600 and now 10000, a token last used at 6399 is refused and
    // one last used at 6400 is still accepted.
    if (!store.token(token, t) || t.user_id != user_id || t.view_id != view_id ||
        t.last_use < now - opt.token_ttl)
        return CODE_BAD_TOKEN_STATE;
    if (t.kind.empty()) {
        t.kind = kind;
        t.path = path;
        t.size = size;
        t.hash = hash;
        t.is_delta = is_delta;
    } else if (t.kind != kind || t.path != path ||
               (kind == "upload" && (t.size != size || t.hash != hash || t.is_delta != is_delta))) {
        return CODE_BAD_TOKEN_STATE;
    }
    // Each successful binding moves last_use forward, so a token in steady use does not expire.
    t.last_use = now;
    if (!save)
        return 0;
    return store.saveToken(t) < 0 ? INTERNAL_FAILURE : 0;
}

std::string BinaryPath(const PObject &item)
{
    if (!item.isBinary())
        return std::string();
    return std::string(item.asBinary().path.c_str_utf8(), item.asBinary().path.length());
}

// Turns 16 random bytes into 32 lowercase hex characters, high nibble first. It returns "" when
// the generator fails, which doGetToken treats as an internal failure.
std::string RandomHex()
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof(raw)) != 1)
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int RequestHandler::open()
{
    return m_store.open(m_ctx.opt.root);
}

// The body is taken by swap, so the caller's object is left empty. The order is: action check
// (which also closes the connection), login check, per-action checks, then fault matching. False
// means out already holds the answer, or says that none is sent.
bool RequestHandler::prepare(int command, PObject &body, bool logged_in, bool is_tls, Prepared &p,
                             Answer &out)
{
    m_is_tls = is_tls;
    p.command = command;
    const PObject &action = body["action"];
    p.action = action.isString() ? std::string(action.asString().c_str_utf8(),
                                               action.asString().length())
                                 : std::string();
    p.body.swap(body);
    if (!ActionAllowed(command, p.action)) {
        SetError(out, CODE_BAD_ACTION, "action missing or not allowed for the command");
        out.close = true;
        return false;
    }
    // In the table, 22 carries encrypt_channel and 14 carries connect. Every other command needs a
    // login, and an unlogged request gets no answer at all.
    if (command != 22 && command != 14 && !logged_in) {
        out.send = false;
        return false;
    }
    // encrypt_channel skips the session, view and path checks.
    if (p.action == "encrypt_channel")
        return matchFaults(p, is_tls, out);
    // These actions need no path, but commonChecks still validates a "path" member if one is
    // present.
    bool need_path = p.action != "connect" && p.action != "resume_get_token" &&
                     p.action != "resume_get_status" && p.action != "download_version";
    if (commonChecks(p, NeedsWrite(p.action), need_path, out) != 0)
        return false;
    return matchFaults(p, is_tls, out);
}

// Fills user_id, view_id and path in that order. Each failure sets an error and returns -1,
// leaving the later fields unset. A user id of 0 means the session token is unknown.
int RequestHandler::commonChecks(Prepared &p, bool need_rw, bool need_path, Answer &out)
{
    const PObject &session = p.body["session"];
    std::string token = session.isString() ? std::string(session.asString().c_str_utf8(),
                                                         session.asString().length())
                                           : std::string();
    p.user_id = m_store.userByToken(token);
    if (p.user_id == 0) {
        SetError(out, CODE_BAD_TOKEN, "unknown token");
        return -1;
    }
    p.view_id = p.body["view_id"].asUInt64();
    std::string mode = m_store.grantMode(p.view_id, p.user_id);
    if (mode != "rw" && mode != "ro") {
        SetError(out, CODE_NO_VIEW, "view missing or not granted");
        return -1;
    }
    if (need_rw && mode != "rw") {
        SetError(out, CODE_READ_ONLY, "read-only grant");
        return -1;
    }
    // A missing or non-string path becomes "" and is then judged by ValidViewPath.
    if (need_path || p.body.hasMember("path")) {
        const PObject &path = p.body["path"];
        p.path = path.isString()
                     ? std::string(path.asString().c_str_utf8(), path.asString().length())
                     : std::string();
        if (!ValidViewPath(p.path)) {
            SetError(out, CODE_BAD_PATH, "path breaks the path rules");
            return -1;
        }
    }
    return 0;
}

// Asks the store for a fault matching the action, command, view and path. An "error" or "close"
// fault ends the request. The remaining kinds only mark p or out, and true lets work run.
bool RequestHandler::matchFaults(Prepared &p, bool is_tls, Answer &out)
{
    (void)is_tls;
    FaultProbe probe;
    probe.action = p.action;
    probe.command = p.command;
    probe.view_id = static_cast<int64_t>(p.view_id);
    probe.path = p.path;
    FaultRow f;
    if (!m_store.fireFault(
            probe, {"error", "delay", "stall", "close", "alive0", "drop_send", "corrupt"}, f))
        return true;
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] handler.cpp(%d): fault %s fires on %s\n",
                   __LINE__, f.kind.c_str(), p.action.c_str());
    if (f.kind == "error") {
        SetError(out, static_cast<uint32_t>(f.arg), "injected fault");
        return false;
    }
    if (f.kind == "close") {
        out.send = false;
        return false;
    }
    if (f.kind == "delay")
        p.delay = static_cast<uint32_t>(f.arg);
    else if (f.kind == "stall")
        p.stall = static_cast<uint32_t>(f.arg);
    else if (f.kind == "alive0")
        out.close = true;
    else if (f.kind == "drop_send")
        out.drop_send = f.arg;
    else if (f.kind == "corrupt")
        out.corrupt = true;
    return true;
}

// Dispatches on the action string. Actions that are not listed do nothing here, but prepare has
// already refused any action outside kAllowed.
void RequestHandler::work(Prepared &p, Answer &out)
{
    if (p.action == "encrypt_channel") {
        if (!m_ctx.opt.tls()) {
            SetError(out, CODE_NO_TLS, "TLS is not offered");
            return;
        }
        out.start_tls = !m_is_tls;
    } else if (p.action == "connect")
        doConnect(p, m_is_tls, out);
    else if (p.action == "pull_event")
        doPull(p, out);
    else if (p.action == "resume_download" || p.action == "download")
        doDownload(p, out);
    else if (p.action == "upload" || p.action == "resume_upload" || p.action == "remove") {
        // Only an answer that is sent and carries no error code wakes the held pulls. A refused or
        // failed change sets an error or clears out.send, so waiters are not woken for it.
        if (p.action == "remove")
            doRemove(p, out);
        else
            doUpload(p, out);
        // Committed: the pulls held for this view answer now.
        if (out.send && out.code() == 0)
            m_ctx.changes.changed(p.view_id);
    }
    else if (p.action == "resume_get_token")
        doGetToken(p, out);
    else if (p.action == "resume_get_status")
        doGetStatus(p, out);
    else if (p.action == "list_versions")
        doListVersions(p, out);
    else if (p.action == "list_removed")
        doListRemoved(p, out);
    else if (p.action == "download_version")
        doDownloadVersion(p, out);
}

// do_ssl counts only when it equals exactly 1. start_tls is set only when TLS is asked for and the
// channel is not already encrypted.
void RequestHandler::doConnect(Prepared &p, bool is_tls, Answer &out)
{
    bool do_ssl = p.body["do_ssl"].asUInt64() == 1;
    if (do_ssl && !m_ctx.opt.tls()) {
        SetError(out, CODE_NO_TLS, "TLS is not offered");
        return;
    }
    out.body["server"]["package_version"]["build"] = static_cast<uint64_t>(1);
    // This server holds a pull that asks for it ("hold_ms") until its view changes.
    out.body["server"]["pull_hold_ms"] = static_cast<uint64_t>(m_ctx.opt.max_pull_hold_ms);
    // It keeps every version and removal this many days and answers the history requests.
    if (m_ctx.opt.history_days != 0)
        out.body["server"]["history_days"] = static_cast<uint64_t>(m_ctx.opt.history_days);
    out.login = true;
    out.start_tls = do_ssl && !is_tls;
}

// Expired and surplus tokens are cleared once a second, or sooner after a burst of new
// ones, instead of at every request: the clearing is a write of its own. The bound per
// user leaves room for the tokens a burst issues before the next clearing.
void RequestHandler::expireTokensNow()
{
    // Once 256 tokens have been issued since the last clearing, the clearing runs even within the
    // same second.
    const unsigned kBurst = 256;
    int64_t now = time(nullptr);
    unsigned issued = ++m_ctx.tokens_since_expiry;
    int64_t last = m_ctx.tokens_expired_at.load();
    if (issued < kBurst && now == last)
        return;
    // Only the connection whose exchange succeeds clears within a given second. A loser returns
    // unless the burst count has been reached.
    if (!m_ctx.tokens_expired_at.compare_exchange_strong(last, now) && issued < kBurst)
        return; // another connection is clearing now
    m_ctx.tokens_since_expiry = 0;
    std::vector<std::string> files;
    // The store reports the held files of the tokens it removed, and these are unlinked here after
    // the rows are gone.
    m_store.expireTokens(now, m_ctx.opt.token_ttl, 4096 - kBurst, files);
    for (const std::string &f : files)
        if (!f.empty())
            unlink(f.c_str());
}

// A new token has an empty kind, so its first BindResumeToken fixes its kind, path and, for
// uploads, its content fields.
void RequestHandler::doGetToken(Prepared &p, Answer &out)
{
    expireTokensNow();
    TokenRow t;
    t.token = RandomHex();
    t.user_id = p.user_id;
    t.view_id = p.view_id;
    t.last_use = time(nullptr);
    if (t.token.empty() || m_store.addToken(t) < 0) {
        out.send = false;
        return;
    }
    out.body["resume_token"] = t.token;
}

// Returns a readable path for the content sha. That is the blob path when the blob exists or was
// rebuilt from its delta. Otherwise small bytes from the database are written to a spool file.
// With lasting, that copy is imported and the blob path is returned; without it, the copy is
// removed after the answer and *small is set. It returns "" on failure.
std::string RequestHandler::contentFile(const std::string &sha, Answer &out, bool lasting,
                                        bool *small)
{
    const std::string blob = m_ctx.content.blobPath(sha);
    std::string bytes;
    *small = false;
    const int have = ensureBlob(sha);
    if (have <= 0)
        return have == 0 ? blob : std::string();
    if (!m_store.smallBlob(sha, bytes))
        return blob;
    std::string copy = m_ctx.content.newSpoolFile();
    if (copy.empty() || WriteFileBytes(copy, bytes) < 0) {
        if (!copy.empty())
            unlink(copy.c_str());
        return std::string();
    }
    if (lasting)
        return m_ctx.content.importFile(copy, sha) == 0 ? blob : std::string();
    out.remove_after.push_back(copy);
    *small = true;
    return copy;
}

// True only when no blob file exists and the database holds small bytes for sha. On false, bytes
// is left untouched.
bool RequestHandler::smallContent(const std::string &sha,
                                  std::shared_ptr<const std::string> &bytes)
{
    struct stat st;
    if (stat(m_ctx.content.blobPath(sha).c_str(), &st) == 0)
        return false;
    auto held = std::make_shared<std::string>();
    if (!m_store.smallBlob(sha, *held))
        return false;
    bytes = std::move(held);
    return true;
}

// Returns 0 when the blob file exists or was just rebuilt from its stored delta and basis, 1 when
// neither a blob file nor a delta row exists, and -1 when rebuilding fails.
int RequestHandler::ensureBlob(const std::string &sha)
{
    struct stat st;
    if (stat(m_ctx.content.blobPath(sha).c_str(), &st) == 0)
        return 0;
    std::string basis;
    if (!m_store.deltaBlob(sha, basis))
        return 1;
    return m_ctx.content.materialize(sha, basis) == 0 ? 0 : -1;
}

// Gives a spool link to the stored delta only when sha was stored as a delta over exactly this
// basis; otherwise it returns "".
std::string RequestHandler::storedPatch(const std::string &sha, const std::string &basis)
{
    std::string stored_basis;
    if (!m_store.deltaBlob(sha, stored_basis) || stored_basis != basis)
        return std::string();
    return m_ctx.content.linkIntoSpool(m_ctx.content.deltaPath(sha));
}

// Checks the same owner, view and expiry rules as BindResumeToken, but binds no kind or path. The
// offset is the size of the held file, or 0 when there is none or stat fails. Refreshing last_use
// lets status polling keep the token alive.
void RequestHandler::doGetStatus(Prepared &p, Answer &out)
{
    TokenRow t;
    std::string text = std::string(p.body["resume_token"].asString().c_str_utf8(),
                                   p.body["resume_token"].asString().length());
    if (!m_store.token(text, t) || t.user_id != p.user_id || t.view_id != p.view_id ||
        t.last_use < time(nullptr) - m_ctx.opt.token_ttl) {
        SetError(out, CODE_BAD_TOKEN_STATE, "unknown resume token");
        return;
    }
    uint64_t held = 0;
    struct stat st;
    if (!t.held.empty() && stat(t.held.c_str(), &st) == 0)
        held = static_cast<uint64_t>(st.st_size);
    t.last_use = time(nullptr);
    m_store.saveToken(t);
    out.body["file"]["offset"] = held;
}

} // namespace srv
