// SPDX-License-Identifier: MPL-2.0
// The connection loop of the server.
#include "server/connection.h"

#include "error-code.h"
#include "log.h"
#include "proto-common.h"
#include "protocol/stream.h"
#include "server/codes.h"
#include "server/received-digests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace srv
{

namespace
{

// Component name given to every log call of this file.
const char *kComponent = "aerolith_server";
// Non-binary bytes and items of one request.
const uint64_t kRequestMaxBytes = 1 << 20;
// Together with kRequestMaxBytes, this caps how much of one request is kept in memory. serve
// installs both as receive limits.
const uint64_t kRequestMaxItems = 4096;

// Fixed request header read before each body. Fields arrive in this order: magic, version,
// command, length.
struct Header {
    uint32_t magic = 0;
    uint8_t version = 0;
    uint8_t command = 0;
    uint16_t length = 0;
};

// Reads the fields in order and stops at the first failing read, returning its code.
int ReadHeader(Channel &ch, Header &h)
{
    int rc = ch.ReadInt32(h.magic);
    if (rc == 0)
        rc = ch.ReadByte(h.version);
    if (rc == 0)
        rc = ch.ReadByte(h.command);
    if (rc == 0)
        rc = ch.ReadInt16(h.length);
    return rc;
}

// Sleeps for seconds in one-second steps; false when the server stops meanwhile.
bool SleepWatching(const std::atomic<int> &stop, uint32_t seconds)
{
    // Stop is checked before each one-second step, so a stop is noticed within about a second.
    // With zero seconds, the function only reports whether stop is already set.
    for (uint32_t i = 0; i < seconds; ++i) {
        if (stop.load())
            return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return !stop.load();
}

uint64_t FileSize(const std::string &path)
{
    struct stat st;
    // A path that cannot be stat'ed counts as size 0, which callers treat as "nothing received".
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Replaces the answer's data with a copy that has one byte flipped in its middle.
void CorruptData(ServerContext &ctx, Answer &a)
{
    PObject &data = a.body["file"]["data"];
    if (!data.isBinary() || data.asBinary().length == 0)
        return;
    PObject::binary_type bin = data.asBinary();
    if (bin.bytes) {
        // In-memory data: only the slice [offset, offset+length) is copied, and its byte at
        // length/2 is flipped. For a length of 5, that is index 2. The original buffer is left
        // unchanged.
        auto flipped = std::make_shared<std::string>(*bin.bytes, bin.offset, bin.length);
        (*flipped)[flipped->size() / 2] = static_cast<char>((*flipped)[flipped->size() / 2] ^ 0xFF);
        bin.bytes = flipped;
        bin.offset = 0;
        data = bin;
        return;
    }
    std::string copy = ctx.content.newSpoolFile();
    if (copy.empty())
        return;
    FILE *in = fopen(bin.path.c_str_utf8(), "rb");
    FILE *out = fopen(copy.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr &&
              fseeko(in, static_cast<off_t>(bin.offset), SEEK_SET) == 0;
    // File-backed data is copied to a spool file in 1 MiB chunks. The byte at length/2 is flipped
    // in whichever chunk contains it.
    std::vector<char> buf(1 << 20);
    uint64_t left = bin.length, at = 0, middle = bin.length / 2;
    while (ok && left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        size_t got = fread(buf.data(), 1, want, in);
        if (got == 0)
            break;
        if (middle >= at && middle < at + got)
            buf[middle - at] = static_cast<char>(buf[middle - at] ^ 0xFF);
        ok = fwrite(buf.data(), 1, got, out) == got;
        at += got;
        left -= got;
    }
    if (in)
        fclose(in);
    if (out)
        fclose(out);
    // The copy is scheduled for deletion even when copying failed, so no spool file is left
    // behind. On failure, the answer keeps its original data.
    a.remove_after.push_back(copy);
    if (!ok)
        return;
    PObject::binary_type flipped;
    flipped.path = copy;
    flipped.offset = 0;
    // The length is the number of bytes actually copied, which is less than bin.length if the
    // source ended early.
    flipped.length = at;
    data = flipped;
}

class Connection
{
public:
    Connection(ServerContext &ctx, ServerChannel &ch, const std::string &peer)
        : m_ctx(ctx), m_ch(ch), m_peer(peer), m_handler(ctx)
    {
    }
    void serve();

private:
    bool serveOne();
    int receiveBody(const Header &h, PObject &body);
    void keepPartialUpload(PObject &body);
    void runWork(Prepared &p, Answer &a);
    bool sendAnswer(Prepared &p, Answer &a);
    void logRequest(const Prepared &p, const Answer &a, double ms);

    ServerContext &m_ctx;
    ServerChannel &m_ch;
    std::string m_peer;
    RequestHandler m_handler;
    PStream m_stream;
    ReceivedDigests m_digests;
    // Set after a successful login answer. It is passed to prepare for each later request.
    bool m_logged_in = false;
    // Set when a keep-alive send fails. After that, neither keep-alives nor the answer are sent.
    bool m_send_failed = false;
};

void Connection::serve()
{
    if (m_handler.open() < 0)
        return;
    // The stop flag is handed to the channel, so reads and writes can end when the server stops.
    m_ch.SetFlag(&m_ctx.stop);
    m_stream.SetDefaultRecvLocation(ustring(m_ctx.content.spoolDir()));
    // A client can make the server hold at most this much of one request in memory, and
    // store no more than two binary items of the largest accepted file size; a request
    // beyond any bound closes the connection before the excess is read or stored.
    PStreamRecvLimits limits;
    limits.bytes = kRequestMaxBytes;
    limits.items = kRequestMaxItems;
    limits.depth = 8;
    limits.map_entries = 64;
    limits.array_elements = 1024;
    limits.binary_items = 2;
    limits.binary_length = m_ctx.opt.max_file_size;
    m_stream.SetRecvLimits(limits);
    // Binary bytes are passed to m_digests as they arrive. This lets the upload's digest be
    // finished without reading the spooled file again.
    m_stream.SetRecvBinaryTap(
        [this](const ustring &path, uint64_t at, const char *data, size_t n) {
            m_digests.feed(std::string(path.c_str_utf8(), path.length()), at, data, n);
        });
    while (!m_ctx.stop.load() && serveOne()) {
    }
}

int Connection::receiveBody(const Header &h, PObject &body)
{
    // A drop_recv fault cuts the body after its byte count; it is used up only when it
    // actually cuts something.
    FaultRow drop;
    // peekFault leaves the fault in place. It is consumed below only when the read limit actually
    // fired.
    bool have_drop = m_handler.store().peekFault("drop_recv", h.command, drop);
    if (have_drop)
        m_ch.LimitReads(drop.arg);
    m_ch.ResetFired();
    // Digests are reset for each request, so a previous request's data never mixes into this one.
    m_digests.clear();
    int rc = m_stream.Recv(m_ch, body);
    // Limits are cleared right after the body, so later header reads are not cut.
    m_ch.ClearLimits();
    if (have_drop && m_ch.Fired())
        m_handler.store().consumeFault(drop.id);
    return rc;
}

// A resumable upload cut while its data arrived keeps what did arrive under its token (the
// token precedes the data in the message).
void Connection::keepPartialUpload(PObject &body)
{
    std::string data = BinaryPath(body["file"]["data"]);
    std::string token = Str(body["resume_token"]);
    // Only a resume_upload that carried both a token and spooled data qualifies. A token of
    // another kind, or data with no received bytes, keeps nothing.
    if (Str(body["action"]) != "resume_upload" || token.empty() || data.empty())
        return;
    TokenRow t;
    Store &store = m_handler.store();
    if (!store.token(token, t) || t.kind != "upload" || FileSize(data) == 0)
        return;
    // The first interruption creates the held file. Later interruptions append to it, so pieces
    // accumulate in arrival order.
    if (t.held.empty()) {
        t.held = m_ctx.content.newSpoolFile();
        if (t.held.empty())
            return;
    }
    if (AppendFile(t.held, data) < 0 || SyncPath(t.held) < 0)
        return;
    // last_use is refreshed only after the bytes are appended and synced, then the token is saved
    // with its held path.
    t.last_use = time(nullptr);
    store.saveToken(t);
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] connection.cpp(%d): %s: kept %llu bytes of an interrupted upload\n",
                   __LINE__, m_peer.c_str(), static_cast<unsigned long long>(FileSize(t.held)));
}

void Connection::runWork(Prepared &p, Answer &a)
{
    auto last = std::chrono::steady_clock::now();
    // The first callable does the request's work. The second sends a keep_alive at most once every
    // opt.keepalive seconds, and stops for good after one send fails.
    m_ctx.keepalive.run(
        [&] {
            // An exception must not leave the connection thread (it would end the
            // server): the connection closes without an answer instead.
            try {
                // The configured delay runs before the work. A stop during the delay means no
                // answer is sent.
                if (SleepWatching(m_ctx.stop, p.delay))
                    m_handler.work(p, a);
                else
                    a.send = false;
            } catch (const std::exception &e) {
                Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] connection.cpp(%d): %s: %s\n",
                               __LINE__, m_peer.c_str(), e.what());
                a.send = false;
            }
        },
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (m_send_failed || now - last < std::chrono::seconds(m_ctx.opt.keepalive))
                return;
            last = now;
            PObject keep;
            keep["type"] = "keep_alive";
            if (m_stream.Send(m_ch, keep) < 0)
                m_send_failed = true;
        });
}

bool Connection::sendAnswer(Prepared &p, Answer &a)
{
    if (a.code() != 0) {
        // An error answer keeps only its "error" member. Errors to connect and encrypt_channel
        // also close the connection.
        PObject error = a.body["error"];
        a.body.clear();
        a.body["error"] = error;
        if (p.action == "connect" || p.action == "encrypt_channel")
            a.close = true;
    }
    // alive is 0 on an answer that closes the connection.
    a.body["alive"] = static_cast<uint64_t>(a.close ? 0 : m_ctx.opt.alive);
    a.body["type"] = "response";
    if (a.corrupt)
        CorruptData(m_ctx, a);
    // A drop_send value of 0 or more cuts the answer after that many bytes. The limit is cleared
    // once the send returns.
    if (a.drop_send >= 0)
        m_ch.LimitWrites(a.drop_send);
    int rc = m_stream.Send(m_ch, a.body);
    m_ch.ClearLimits();
    return rc >= 0;
}

void Connection::logRequest(const Prepared &p, const Answer &a, double ms)
{
    // The platform of the request's preamble ("-" when the request has none).
    const PObject &body = p.body;
    const std::string agent = body.hasMember("agent") && body["agent"].hasMember("platform")
                                  ? Str(body["agent"]["platform"])
                                  : std::string();
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] request peer=%s action=%s agent=%s view=%llu path=%s result=0x%x "
                   "ms=%.1f in=%llu out=%llu transfer=%s%s\n",
                   m_peer.c_str(), p.action.empty() ? "-" : p.action.c_str(),
                   agent.empty() ? "-" : agent.c_str(),
                   static_cast<unsigned long long>(p.view_id), p.path.empty() ? "-" : p.path.c_str(),
                   a.code(), ms, static_cast<unsigned long long>(a.data_in),
                   static_cast<unsigned long long>(a.data_out),
                   a.transfer.empty() ? "none" : a.transfer.c_str(), a.send ? "" : " (closed)");
}

bool Connection::serveOne()
{
    // While waiting for the next header, an idle client gets alive seconds plus 30. For example,
    // an alive of 60 gives 90.
    m_ch.SetTimeout(m_ctx.opt.alive + 30);
    Header h;
    if (ReadHeader(m_ch, h) < 0)
        return false;
    // A header is accepted only with the protocol magic, a known command and length 0. Anything
    // else closes the connection without an answer.
    if (h.magic != PROTO_MAGIC || !KnownCommand(static_cast<int>(h.command)) || h.length != 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] connection.cpp(%d): %s: bad header (magic 0x%x, command %u, "
                       "length %u), closing\n",
                       __LINE__, m_peer.c_str(), h.magic, h.command, h.length);
        return false;
    }
    auto start = std::chrono::steady_clock::now();
    // Once the header has arrived, the body must come within a 60-second read timeout.
    m_ch.SetTimeout(60);
    PObject body;
    int rc = receiveBody(h, body);
    // The path of the file data is taken before DiscardBinaries runs, so the spooled upload can
    // still be kept or deleted below.
    std::string data = BinaryPath(body["file"]["data"]);
    DiscardBinaries(body, data);
    if (rc < 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] connection.cpp(%d): %s: request not received (%d), closing\n",
                       __LINE__, m_peer.c_str(), rc);
        // An interrupted resumable upload keeps its received bytes under the token before the
        // spool file is deleted.
        keepPartialUpload(body);
        if (!data.empty())
            unlink(data.c_str());
        return false;
    }
    Prepared p;
    Answer a;
    // A version mismatch is still answered, with CODE_VERSION, and then closes the connection.
    if (h.version != PROTO_VERSION) {
        p.action = Str(body["action"]);
        SetError(a, CODE_VERSION, "protocol version not supported");
        a.close = true;
    } else if (m_handler.prepare(h.command, body, m_logged_in, m_ch.IsSSL(), p, a)) {
        // The digest is used only when data arrived and the digests finished it for that exact
        // file.
        p.data_digested = !data.empty() && m_digests.finish(data, p.data_digest) == 0;
        if (p.stall > 0 && !SleepWatching(m_ctx.stop, p.stall))
            a.send = false;
        else
            runWork(p, a);
    }
    bool keep_going = a.send && !m_send_failed;
    if (keep_going)
        keep_going = sendAnswer(p, a);
    // Spooled data and any answer-owned temporary files are deleted whether or not the answer was
    // sent. Every request is logged.
    if (!data.empty())
        unlink(data.c_str());
    for (const std::string &f : a.remove_after)
        unlink(f.c_str());
    logRequest(p, a,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count());
    if (!keep_going || a.close)
        return false;
    // A login counts only when the answer was sent and the connection stays open.
    if (a.login)
        m_logged_in = true;
    if (a.start_tls) {
        // Whatever the client sent after its request would be read as TLS records.
        if (m_ch.GetReadPending() != 0 || m_ch.ConvertToSSLChannel(true) < 0) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] connection.cpp(%d): %s: TLS handshake failed\n", __LINE__,
                           m_peer.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

void ServeConnection(ServerContext &ctx, ServerChannel &channel, const std::string &peer)
{
    // An exception from setting up or serving the connection is logged, and the channel is closed
    // in every case.
    try {
        Connection conn(ctx, channel, peer);
        conn.serve();
    } catch (const std::exception &e) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] connection.cpp(%d): %s: %s\n",
                       __LINE__, peer.c_str(), e.what());
    }
    channel.Close();
}

} // namespace srv
