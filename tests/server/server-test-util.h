// SPDX-License-Identifier: MPL-2.0
// Shared pieces of the server's protocol tests: a fixture with one running server, one
// account and one connected client, request builders for every action, and a raw byte
// encoder for messages the project's own stream would never produce.
#pragma once

#include "support/server-process.h"
#include "support/temp-dir.h"

#include "rsapi-cpp/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace servertest
{

// Runs the file at path through SimpleFileReader with a hash string attached and returns that hash
// as text, or an empty string when readFile reports a negative result.
inline std::string Md4Of(const std::string &path)
{
    ustring hash;
    SimpleFileReader reader;
    reader.setFile(ustring(path));
    reader.setHashString(&hash);
    if (reader.readFile() < 0)
        return std::string();
    return std::string(hash.c_str_utf8(), hash.length());
}

// Copies a string item into a std::string from its UTF-8 bytes and length, so answer fields can be
// compared with EXPECT_EQ against literals.
inline std::string Text(const PObject &item)
{
    return std::string(item.asString().c_str_utf8(), item.asString().length());
}

inline std::string BinaryFile(const PObject &item)
{
    return std::string(item.asBinary().path.c_str_utf8(), item.asBinary().path.length());
}

// Runs a shell command; its exit status.
inline int Shell(const std::string &command)
{
    // system returns a wait status: only a normal exit gives the command's own status, and
    // anything else reports -1.
    int rc = system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The project's engine: signature of basis, then the delta of target against it.
inline std::string EngineDelta(TempDir &tmp, const std::string &basis, const std::string &target,
                               const std::string &name)
{
    // Both files are named after name inside tmp, so two calls with the same name overwrite each
    // other's signature and delta.
    std::string sig = tmp.file(name + ".sig"), delta = tmp.file(name + ".delta");
    SimpleFileReader s;
    s.setFile(ustring(basis));
    s.setSignature(ustring(sig), 2048, 8);
    EXPECT_GE(s.readFile(), 0);
    SimpleFileReader d;
    d.setFile(ustring(target));
    d.setDelta(ustring(delta), ustring(sig));
    // The delta pass reads the signature file written just above, so the signature pass must run
    // first.
    EXPECT_GE(d.readFile(), 0);
    return delta;
}

// Deterministic pseudo-random bytes.
inline std::string RandomBytes(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    // The seed is multiplied and offset by one before use, so seed 0 still starts from state 1; a
    // xorshift state of 0 would stay 0 and yield only zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // Three xorshift steps per byte; the cast below keeps only the low 8 bits of the new
        // state.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Raw wire bytes, big-endian, for hand-made requests.
struct Raw {
    // Encoded bytes so far; every method appends to b and returns *this so calls chain.
    std::string b;
    Raw &u8(uint8_t v)
    {
        b += static_cast<char>(v);
        return *this;
    }
    // Big-endian: u16(0x1234) appends 0x12 then 0x34, and u32 and u64 split the same way, high
    // half first.
    Raw &u16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    Raw &u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    Raw &u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    // Eight header bytes: 4-byte magic, version, command, then a 16-bit length; header(14) gives
    // the default magic, 70, 14, 0x00, 0x00.
    Raw &header(uint8_t command, uint8_t version = 70, uint32_t magic = 0x25521814u,
                uint16_t length = 0)
    {
        return u32(magic).u8(version).u8(command).u16(length);
    }
    Raw &str(const std::string &s)
    {
        // A string is tag 0x10, a 16-bit length and the raw bytes; the cast truncates the length
        // of strings over 65535 bytes.
        u8(0x10).u16(static_cast<uint16_t>(s.size()));
        b += s;
        return *this;
    }
    Raw &integer(uint64_t v)
    {
        // An integer is tag 0x01, a width byte of 8, then 8 big-endian bytes; tests write other
        // widths by hand with u8.
        u8(0x01).u8(8);
        return u64(v);
    }
    // 0x42 opens a map and 0x41 an array; end() appends 0x40, which closes either.
    Raw &mapBegin() { return u8(0x42); }
    Raw &arrayBegin() { return u8(0x41); }
    Raw &end() { return u8(0x40); }
    // Keys are always strings; the value is a string or an 8-byte integer by overload.
    Raw &kv(const std::string &k, const std::string &v) { return str(k).str(v); }
    Raw &kv(const std::string &k, uint64_t v) { return str(k).integer(v); }
};

// A raw TCP connection to the server.
class RawConn
{
public:
    explicit RawConn(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On a failed connect fd is left at -1, which tests check with ASSERT_GE(conn.fd, 0).
        if (::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
            ::close(fd);
            fd = -1;
        }
        // A 20-second receive timeout bounds drain and closedByPeer when the server keeps the
        // connection open.
        struct timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawConn()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead
            // of raising SIGPIPE in the test process.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything until the server closes (or the receive timeout).
    std::string drain()
    {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                // Only an orderly close (0) or a reset sets closed; a receive timeout leaves it
                // false, so a server that never closes fails the tests that check it.
                closed = n == 0 || errno == ECONNRESET;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // true when the server closed the connection (recv gave 0 or a reset).
    bool closedByPeer()
    {
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        // Reads at most one byte and consumes it; any data received means the connection is still
        // open.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    int fd = -1;
    bool closed = false; // drain ended because the server closed
};

class ServerFixture : public ::testing::Test
{
protected:
    // Subclasses override this to start the server with other options; SetUp calls it before every
    // test.
    virtual ServerProcess::Options ServerOptions() { return ServerProcess::Options(); }

    void SetUp() override
    {
        // Each ASSERT ends SetUp early, so a test body never runs without a started server, an
        // account with a view and a connected client.
        ASSERT_TRUE(server.start(ServerOptions()));
        acct = server.createAccount("alice", "docs");
        ASSERT_NE(acct.view_id, 0u);
        client = NewClient();
        ASSERT_TRUE(client);
    }

    // A null who uses the fixture's account; returns nullptr when either open or connect fails,
    // and received files go to tmp.
    std::unique_ptr<ServerClient> NewClient(const ServerAccount *who = nullptr)
    {
        std::unique_ptr<ServerClient> c(new ServerClient(server.port()));
        if (c->open() != 0)
            return nullptr;
        c->setRecvDir(tmp.path());
        if (c->connect(who ? *who : acct) != 0)
            return nullptr;
        return c;
    }

    PObject Base(const std::string &path = std::string(), const ServerAccount *who = nullptr)
    {
        const ServerAccount &a = who ? *who : acct;
        PObject req;
        req["session"] = a.token;
        req["view_id"] = a.view_id;
        // path is set only when non-empty, so Base() suits actions that carry no path.
        if (!path.empty())
            req["path"] = path;
        return req;
    }

    std::string Local(const std::string &content)
    {
        // counter gives each call its own file name, local-0, local-1 and so on, so earlier local
        // files are never overwritten.
        return tmp.write("local-" + std::to_string(counter++), content);
    }

    // The request of a file upload of local (whole, or a delta file when delta is set).
    PObject UploadRequest(const std::string &path, const std::string &local, uint64_t sync_id,
                          const std::string &delta = std::string())
    {
        PObject req = Base(path);
        // sync_id and max_id are both the version this upload follows; tests pass 0 for a path
        // that is new.
        req["sync_id"] = sync_id;
        req["max_id"] = sync_id;
        req["is_dir"] = false;
        std::string content = readFile(local);
        req["file"]["size"] = static_cast<uint64_t>(content.size());
        // size and hash always describe local, the full content; only data and is_delta change
        // when a delta file is given.
        req["file"]["hash"] = Md4Of(local);
        req["file"]["refer"] = false;
        req["file"]["is_delta"] = !delta.empty();
        PObject::binary_type bin;
        bin.path = delta.empty() ? local : delta;
        // The data length is found by reading the whole file at bin.path, which is the delta when
        // one is given.
        bin.length = readFile(bin.path.c_str_utf8()).size();
        req["file"]["data"] = bin;
        req["mtime"]["refer"] = false;
        // A fixed mtime that history tests compare against.
        req["mtime"]["mtime"] = 1700000000u;
        return req;
    }

    PObject Send(uint8_t command, const std::string &action, const PObject &req,
                 ServerClient *via = nullptr, int *keepalives = nullptr)
    {
        PObject ans;
        // via sends on another client instead of the fixture's; a non-zero result fails the test,
        // labelled with the action, but the answer is still returned.
        int rc = (via ? via : client.get())->request(command, action, req, ans, keepalives);
        EXPECT_EQ(rc, 0) << action;
        return ans;
    }

    PObject Upload(const std::string &path, const std::string &content, uint64_t sync_id)
    {
        // Command 23 carries the upload action; the content is first written to a new local file.
        return Send(23, "upload", UploadRequest(path, Local(content), sync_id));
    }

    PObject Mkdir(const std::string &path)
    {
        PObject req = Base(path);
        // A folder upload has sync_id 0 and no file section.
        req["sync_id"] = 0u;
        req["is_dir"] = true;
        req["mtime"]["refer"] = false;
        req["mtime"]["mtime"] = 1700000000u;
        return Send(23, "upload", req);
    }

    PObject PullRequest(uint64_t since, const std::string &path = "/", bool recursive = true)
    {
        PObject req = Base(path);
        req["sync_id"] = since;
        req["recursive"] = recursive;
        req["node_id"] = 0u;
        req["file"]["offset"] = 0u;
        req["mtime"]["offset"] = 0u;
        return req;
    }

    PObject Pull(uint64_t since, const std::string &path = "/", bool recursive = true)
    {
        return Send(6, "pull_event", PullRequest(since, path, recursive));
    }

    PObject DownloadRequest(const std::string &path, uint64_t basis, uint64_t offset = 0,
                            const std::string &token = std::string())
    {
        PObject req = Base(path);
        req["sync_id"] = basis;
        req["max_id"] = basis;
        // The resume token is sent only when given.
        req["target_sync_id"] = 0u;
        req["file"]["offset"] = offset;
        req["mtime"]["offset"] = 0u;
        req["force_current_version"] = false;
        if (!token.empty())
            req["_resume_token"] = token;
        return req;
    }

    PObject Download(const std::string &path, uint64_t basis)
    {
        return Send(24, "download", DownloadRequest(path, basis));
    }

    PObject Remove(const std::string &path, uint64_t sync_id, uint64_t max_id)
    {
        PObject req = Base(path);
        req["sync_id"] = sync_id;
        req["max_id"] = max_id;
        req["node_id"] = 0u;
        return Send(15, "remove", req);
    }

    std::string NewToken()
    {
        // Command 27 asks for a resume token with the account's session and view only.
        PObject ans = Send(27, "resume_get_token", Base());
        return Text(ans["resume_token"]);
    }

    // The admin "put" of content at path; its sync id.
    uint64_t Put(const std::string &path, const std::string &content)
    {
        nlohmann::json j = server.adminJson(
            {"put", std::to_string(acct.view_id), path, Local(content)});
        // Returns 0 when the admin output is not a JSON object.
        return j.is_object() ? j["sync_id"].get<uint64_t>() : 0;
    }

    ServerProcess server;
    ServerAccount acct;
    TempDir tmp;
    std::unique_ptr<ServerClient> client;
    // Numbers the local files made by Local.
    int counter = 0;
};

} // namespace servertest
