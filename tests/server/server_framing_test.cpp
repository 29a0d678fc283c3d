// SPDX-License-Identifier: MPL-2.0
// aerolith-server against malformed and hostile input: request headers, bodies, limits,
// path rules, the TLS upgrade, and many connections at once. After each case the server
// must still serve a fresh connection normally.
#include "server-test-util.h"

#include <thread>

namespace
{

using namespace servertest;

// A minimal valid request body: action, then the given raw entries, then the end tag.
std::string Body(const std::string &action, const std::string &entries = std::string())
{
    // Encodes a map holding the action then the given raw entries, which must already be encoded
    // key and value pairs.
    Raw r;
    r.mapBegin().kv("action", action);
    r.b += entries;
    r.end();
    return r.b;
}

std::string ConnectBody(const ServerAccount &a)
{
    Raw e;
    e.kv("session", a.token).kv("view_id", a.view_id);
    return Body("connect", e.b);
}

class ServerFraming : public ServerFixture
{
protected:
    // A fresh connection is served normally.
    void ExpectServing()
    {
        // Uses a new client rather than the fixture's, so each check shows that a fresh connection
        // is served.
        std::unique_ptr<ServerClient> c = NewClient();
        ASSERT_TRUE(c);
        PObject ans = Send(6, "pull_event", PullRequest(0), c.get());
        EXPECT_EQ(AnswerCode(ans), 0u);
    }
};

TEST_F(ServerFraming, BadHeadersAndBodiesEndTheConnection)
{
    Raw login;
    // Command 14 with a connect body; sent first in the after_login cases so the bad request
    // reaches the logged-in stage.
    login.header(14).b += ConnectBody(acct);
    struct Case {
        const char *name;
        std::string bytes;
        bool after_login;
        // The client keeps its side open: the server must end the connection by itself.
        bool open_end = false;
    };
    // The outer map holds key x whose value opens 8 nested maps, giving 9 levels; the integer is
    // the innermost value and nine end tags close every level.
    Raw deep;
    deep.mapBegin().kv("action", "pull_event").str("x");
    for (int i = 0; i < 8; ++i)
        deep.mapBegin().str("k");
    deep.integer(1);
    for (int i = 0; i < 9; ++i)
        deep.end();
    // 65 integer entries follow the action key.
    Raw wide;
    wide.mapBegin().kv("action", "pull_event");
    for (int i = 0; i < 65; ++i)
        wide.kv("k" + std::to_string(i), static_cast<uint64_t>(i));
    wide.end();
    Raw int9;
    // The width byte says 9, and nine bytes follow: u64(0) then one zero byte.
    int9.mapBegin().kv("action", "pull_event").str("sync_id").u8(0x01).u8(9).u64(0).u8(0).end();
    // Tag 0x30 with a 64-bit length of 2^40; no data follows and the maps stay open, so the server
    // has to end the connection from the declared length alone.
    Raw huge_binary;
    huge_binary.mapBegin().kv("action", "upload").str("file").mapBegin().str("data").u8(0x30).u64(
        1ull << 40);
    // The first six cases are sent on a connection that never logged in; the last four follow a
    // successful connect.
    const Case cases[] = {
        {"bad magic", Raw().header(14, 70, 0x12345678).b + ConnectBody(acct), false},
        {"payload length 1", Raw().header(14, 70, 0x25521814u, 1).b + ConnectBody(acct), false},
        {"command 7", Raw().header(7).b + ConnectBody(acct), false},
        {"truncated body", Raw().header(14).b + ConnectBody(acct).substr(0, 10), false},
        {"unknown tag", Raw().header(14).b + "\x42\x10\x00\x01x\x77", false},
        {"request before connect", Raw().header(6).b + Body("pull_event"), false},
        {"integer of 9 bytes", Raw().header(6).b + int9.b, true},
        {"nesting depth 9", Raw().header(6).b + deep.b, true},
        {"65 map entries", Raw().header(6).b + wide.b, true},
        {"binary above the size limit", Raw().header(23).b + huge_binary.b, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(server.port());
        ASSERT_GE(conn.fd, 0);
        if (c.after_login) {
            ASSERT_TRUE(conn.send(login.b));
            // The connect answer arrives; then the bad request must end the connection.
        }
        // The result is ignored because the server may close before all bytes are sent.
        conn.send(c.bytes);
        // The client has said all it will: a truncated body ends at the end of the stream.
        if (!c.open_end)
            shutdown(conn.fd, SHUT_WR);
        // Only the connect answer (after login) comes back, then the connection ends.
        std::string got = conn.drain();
        size_t answers = 0;
        // Counts each occurrence of the text response in the received bytes as one answer.
        for (size_t at = got.find("response"); at != std::string::npos;
             at = got.find("response", at + 1))
            ++answers;
        EXPECT_EQ(answers, c.after_login ? 1u : 0u);
        // A timeout instead of a close leaves closed false and fails here.
        EXPECT_TRUE(conn.closed);
        ExpectServing();
    }
}

TEST_F(ServerFraming, WrongVersionAndActionAreAnsweredThenClosed)
{
    struct Case {
        const char *name;
        uint8_t command;
        uint8_t version;
        std::string action;
        uint32_t code;
    };
    const Case cases[] = {
        {"version 71", 14, 71, "connect", 0x5001},
        {"upload on command 6", 6, 70, "upload", 0x5003},
        {"missing action", 14, 70, "", 0x5003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerClient raw(server.port());
        ASSERT_EQ(raw.open(), 0);
        Raw bytes;
        bytes.header(c.command, c.version);
        // The header is written by hand with the chosen command and version, and the body goes
        // through the normal stream, so only the header differs from a proper request.
        ASSERT_EQ(raw.channel().Write(bytes.b.data(), bytes.b.size()), 0);
        PObject req = Base();
        if (!c.action.empty())
            req["action"] = c.action;
        ASSERT_EQ(raw.stream().Send(raw.channel(), req), 0);
        PObject ans;
        ASSERT_EQ(raw.stream().Recv(raw.channel(), ans), 0);
        EXPECT_EQ(AnswerCode(ans), c.code);
        // An alive of 0 in the answer comes before the close checked below.
        EXPECT_EQ(ans["alive"].asUInt32(), 0u);
        PObject more;
        // A negative Recv means the server closed the connection after its answer.
        EXPECT_LT(raw.stream().Recv(raw.channel(), more), 0) << "connection must be closed";
    }
    ExpectServing();
}

TEST_F(ServerFraming, ConnectChecksTokenAndGrantAndOneConnectionServesTwoViews)
{
    // stranger keeps the view but has a made-up token; ungranted keeps the token and gets a new
    // view made by admin that alice has no grant to.
    ServerAccount stranger = acct;
    stranger.token = "not-a-token";
    ServerAccount ungranted = acct;
    ungranted.view_id = server.adminJson({"add-view", "other"})["view_id"].get<uint64_t>();
    struct Case {
        const char *name;
        const ServerAccount *who;
        uint32_t code;
    };
    const Case cases[] = {{"unknown token", &stranger, 0x1001}, {"view not granted", &ungranted, 0x3001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerClient raw(server.port());
        ASSERT_EQ(raw.open(), 0);
        PObject ans;
        ASSERT_EQ(raw.request(14, "connect", Base("", c.who), ans), 0);
        EXPECT_EQ(AnswerCode(ans), c.code);
        EXPECT_EQ(ans["alive"].asUInt32(), 0u);
    }
    // Authorization is per request: the same connection acts on a second view once granted.
    server.admin({"grant", std::to_string(ungranted.view_id), "alice", "rw"});
    EXPECT_EQ(AnswerCode(Send(6, "pull_event", PullRequest(0))), 0u);
    PObject other = PullRequest(0);
    other["view_id"] = ungranted.view_id;
    EXPECT_EQ(AnswerCode(Send(6, "pull_event", other)), 0u);
    // TLS without --tls is refused with 0x5002 and the connection closed.
    ServerClient plain(server.port());
    ASSERT_EQ(plain.open(), 0);
    PObject ans;
    // Command 22 asks for encryption on a server started without TLS.
    ASSERT_EQ(plain.request(22, "encrypt_channel", PObject(), ans), 0);
    EXPECT_EQ(AnswerCode(ans), 0x5002u);
    PObject req = Base();
    // do_ssl on connect asks for the same upgrade and is refused with the same code.
    req["do_ssl"] = 1u;
    ServerClient plain2(server.port());
    ASSERT_EQ(plain2.open(), 0);
    ASSERT_EQ(plain2.request(14, "connect", req, ans), 0);
    EXPECT_EQ(AnswerCode(ans), 0x5002u);
}

TEST_F(ServerFraming, PathRuleViolationsAreRefused)
{
    // Names of 256 bytes are refused while the 255-byte name below is accepted.
    const std::string long_name(256, 'n');
    const char *bad[] = {"/a/../b", "/a/./b", "//a", "/a/", "a", "", "/a//b"};
    std::vector<std::string> paths(bad, bad + sizeof(bad) / sizeof(bad[0]));
    paths.push_back("/" + long_name);
    // 4097 slashes in one path.
    paths.push_back(std::string(4097, '/'));
    for (const std::string &p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(AnswerCode(Upload(p, "x", 0)), 0x3003u);
        EXPECT_EQ(AnswerCode(Pull(0, p)), 0x3003u);
    }
    // The root itself cannot be uploaded or removed.
    EXPECT_EQ(AnswerCode(Upload("/", "x", 0)), 0x3003u);
    EXPECT_EQ(AnswerCode(Remove("/", 0, 0)), 0x3003u);
    EXPECT_EQ(AnswerCode(Upload("/" + std::string(255, 'n'), "x", 0)), 0u);
    ExpectServing();
}

TEST_F(ServerFraming, TwoHundredConnectionsAtOnce)
{
    std::vector<std::unique_ptr<RawConn>> conns;
    // All 200 connections are opened before any of them logs in.
    for (int i = 0; i < 200; ++i) {
        conns.emplace_back(new RawConn(server.port()));
        ASSERT_GE(conns.back()->fd, 0);
    }
    Raw login;
    login.header(14).b += ConnectBody(acct);
    int answered = 0, closed = 0;
    for (auto &c : conns)
        c->send(login.b);
    for (auto &c : conns) {
        char buf[512];
        // One recv per connection, bounded by the 20-second timeout; any bytes count as an answer,
        // and 0 or an error counts as closed.
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0)
            ++answered;
        else
            ++closed;
    }
    // At most --max-conn (64) are served; the others are closed at once.
    EXPECT_GT(answered, 0);
    EXPECT_LE(answered, 64);
    EXPECT_EQ(answered + closed, 200);
    // Clearing closes every socket; the wait lasts until a new client can connect again.
    conns.clear();
    ASSERT_TRUE(WaitFor([&] {
        std::unique_ptr<ServerClient> c = NewClient();
        return c != nullptr;
    }));
    ExpectServing();
}

class ServerTls : public ServerFixture
{
protected:
    ServerProcess::Options ServerOptions() override
    {
        ServerProcess::Options o;
        o.tls = true;
        return o;
    }

    // Opens without connecting; untrusted certificates are refused and the hostname localhost is
    // set for the TLS check.
    std::unique_ptr<ServerClient> Plain()
    {
        std::unique_ptr<ServerClient> c(new ServerClient(server.port()));
        if (c->open() != 0)
            return nullptr;
        c->channel().SetAllowUntrust(false);
        c->channel().SetSSLHostname(ustring("localhost"));
        return c;
    }
};

TEST_F(ServerTls, EncryptChannelThenConnectAndPullInsideTls)
{
    // The CA path is set statically before any channel converts to TLS.
    Channel::SetVerifyCAPath(ustring(server.caPath()));
    std::unique_ptr<ServerClient> c = Plain();
    ASSERT_TRUE(c);
    PObject ans;
    ASSERT_EQ(c->request(22, "encrypt_channel", PObject(), ans), 0);
    ASSERT_EQ(AnswerCode(ans), 0u);
    // The client converts only after reading the plain answer, then connects and pulls inside TLS.
    ASSERT_EQ(c->channel().ConvertToSSLChannel(false), 0);
    ASSERT_EQ(c->connect(acct), 0);
    ASSERT_EQ(c->request(6, "pull_event", PullRequest(0), ans), 0);
    EXPECT_EQ(AnswerCode(ans), 0u);
    EXPECT_TRUE(c->channel().IsSSL());
}

TEST_F(ServerTls, ConnectWithDoSslUpgradesAfterTheAnswer)
{
    Channel::SetVerifyCAPath(ustring(server.caPath()));
    std::unique_ptr<ServerClient> c = Plain();
    ASSERT_TRUE(c);
    PObject req = Base(), ans;
    req["do_ssl"] = 1u;
    // The connect with do_ssl is answered in plain text; the upgrade follows, and the pull goes
    // over TLS.
    ASSERT_EQ(c->request(14, "connect", req, ans), 0);
    ASSERT_EQ(AnswerCode(ans), 0u);
    ASSERT_EQ(c->channel().ConvertToSSLChannel(false), 0);
    ASSERT_EQ(c->request(6, "pull_event", PullRequest(0), ans), 0);
    EXPECT_EQ(AnswerCode(ans), 0u);
}

} // namespace
