// SPDX-License-Identifier: MPL-2.0
#include "proto-common.h"

#include "channel.h"
#include "error-code.h"
#include "protocol/stream.h"
#include "support/temp-dir.h"
#include "support/tls-loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Records what the exchange reported, and maps stream failures to a marker.
class RecordingHooks : public ProtoExchangeHooks
{
public:
    // Each failure hook records the stream code before any mapping, so a test can tell which stage
    // failed and with what raw code.
    void OnHeaderFailed(const PObject &, int code) override
    {
        events.push_back("header " + std::to_string(code));
    }
    void OnSendFailed(const PObject &, int code) override
    {
        events.push_back("send " + std::to_string(code));
    }
    void OnRecvFailed(const PObject &, int code) override
    {
        events.push_back("recv " + std::to_string(code));
    }
    void OnKeepAlive() override { events.push_back("keepalive"); }
    // With mapped set, every code is shifted by -100, so send code -5 becomes -105. Otherwise the
    // base class mapping applies.
    int MapStreamError(int code) override
    {
        return mapped ? -100 + code : ProtoExchangeHooks::MapStreamError(code);
    }
    std::vector<std::string> events;
    bool mapped = false;
};

// A stand-in server: reads the header and one request, answers with the given messages
// and hangs up.
class FakeServer
{
public:
    explicit FakeServer(Channel &ch) : channel(ch) {}
    void Answer(const std::vector<PObject> &answers)
    {
        // answers is captured by value because callers pass a temporary list that is gone once
        // Answer returns. Close after Serve lets the client see the hangup.
        thread = std::thread([this, answers] {
            Serve(answers);
            channel.Close();
        });
    }
    // Must be called before the FakeServer is destroyed, since destroying a joinable std::thread
    // terminates the program.
    void Join() { thread.join(); }
    void Serve(const std::vector<PObject> &answers)
    {
        char header[8];
        if (channel.Read(header, sizeof(header)) != 0)
            return;
        // The sixth header byte carries the command, as the header bytes test shows.
        command = static_cast<uint8_t>(header[5]);
        PStream stream;
        if (stream.Recv(channel, request) != 0)
            return;
        for (const PObject &answer : answers)
            if (stream.Send(channel, answer) != 0)
                return;
    }

    // Held by reference, so the Channel must outlive the server thread.
    Channel &channel;
    std::thread thread;
    uint8_t command = 0;
    PObject request;
};

PObject KeepAlive()
{
    PObject o;
    o["type"] = "keep_alive";
    return o;
}

class ProtoExchangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MakeLoopbackPair(client, server_channel));
        // Every test sends this pull_event request with sync_id 5, which the first test reads back
        // on the server side.
        InitRequest(request, "pull_event");
        request["sync_id"] = 5;
    }
    Channel client, server_channel;
    PStream stream;
    PObject request;
    RecordingHooks hooks;
    ProtoExchangeOptions options;
};

} // namespace

TEST_F(ProtoExchangeTest, KeepAlivesAreSkippedUntilTheAnswer)
{
    PObject answer;
    answer["alive"] = 30;
    answer["next"] = "x";
    FakeServer server(server_channel);
    // The three keep-alives before the answer each fire OnKeepAlive, and none of them lands in
    // response.
    server.Answer({KeepAlive(), KeepAlive(), KeepAlive(), answer});
    PObject response;
    EXPECT_EQ(0,
              ProtoRunExchange(client, stream, SCMD_EVT_PULL, request, response, options, hooks));
    server.Join();
    EXPECT_EQ(answer.toString(), response.toString());
    EXPECT_EQ((std::vector<std::string>{"keepalive", "keepalive", "keepalive"}), hooks.events);
    EXPECT_EQ(SCMD_EVT_PULL, server.command);
    EXPECT_EQ(ustring("pull_event"), server.request["action"].asString());
    EXPECT_EQ(5u, server.request["sync_id"].asUInt64());
    // After the exchange the client channel's timeout reads 60, both on success here and after the
    // recv failure below.
    EXPECT_EQ(60u, client.GetTimeout());
}

TEST_F(ProtoExchangeTest, BinaryTargetSurvivesKeepAlives)
{
    TempDir dir;
    // The source file is seven bytes long, matching b.length.
    std::string source = dir.write("source", "payload");
    PObject answer;
    PObject::binary_type b;
    b.path = source;
    b.length = 7;
    answer["file"]["data"] = b;
    FakeServer server(server_channel);
    server.Answer({KeepAlive(), answer});
    PObject response;
    PObject::binary_type target;
    target.path = dir.file("target");
    // The response is shaped in advance with a binary target, so the received data is written to
    // that file. The keep-alive before the answer must neither replace this shape nor leave its
    // type member behind.
    response["file"]["data"] = target;
    EXPECT_EQ(0, ProtoRunExchange(client, stream, SCMD_GET_FOLDER_LIST, request, response, options,
                                  hooks));
    server.Join();
    EXPECT_EQ("payload", readFile(dir.file("target")));
    EXPECT_FALSE(response.hasMember("type"));
}

TEST_F(ProtoExchangeTest, FailuresAreReportedAndMapped)
{
    // The server reads the request and hangs up without answering.
    FakeServer server(server_channel);
    server.Answer({});
    PObject response;
    EXPECT_EQ(ERR_IO,
              ProtoRunExchange(client, stream, SCMD_EVT_PULL, request, response, options, hooks));
    server.Join();
    // The hook sees the raw stream code -2, while the call returns ERR_IO.
    EXPECT_EQ((std::vector<std::string>{"recv -2"}), hooks.events);
    EXPECT_EQ(60u, client.GetTimeout());

    hooks.events.clear();
    hooks.mapped = true;
    PObject too_long;
    too_long["name"] = ustring(std::string(70000, 'n'));
    // The 70000-character value fails at send with code -5, which the mapping turns into -100 + -5
    // = -105. No header event is recorded, so the header itself went out.
    EXPECT_EQ(-105,
              ProtoRunExchange(client, stream, SCMD_EVT_PULL, too_long, response, options, hooks));
    EXPECT_EQ((std::vector<std::string>{"send -5"}), hooks.events);

    Channel closed;
    hooks.events.clear();
    // hooks.mapped is still true here, and the expected ERR_IO pins what a header failure returns
    // under that mapping.
    EXPECT_EQ(ERR_IO,
              ProtoRunExchange(closed, stream, SCMD_EVT_PULL, request, response, options, hooks));
    EXPECT_EQ((std::vector<std::string>{"header -2"}), hooks.events);
}

TEST_F(ProtoExchangeTest, AnswerBeyondItsBoundsIsAnIOFailure)
{
    // A stream without bounds gets the answer bounds; bounds a requester set stay.
    FakeServer server(server_channel);
    PObject small;
    small["list"].asArray().resize(3);
    server.Answer({small});
    PObject response;
    // The stream starts without a receive limit and leaves the first exchange with one.
    EXPECT_FALSE(stream.HasRecvLimit());
    EXPECT_EQ(0,
              ProtoRunExchange(client, stream, SCMD_EVT_PULL, request, response, options, hooks));
    server.Join();
    EXPECT_TRUE(stream.HasRecvLimit());

    Channel again, server_again;
    ASSERT_TRUE(MakeLoopbackPair(again, server_again));
    PObject four;
    four["list"].asArray().resize(4);
    FakeServer second(server_again);
    // Under the limit of 5 set below, the map, the list and four elements make 6 values, one too
    // many.
    second.Answer({four});
    stream.SetRecvLimit(0, 5); // the map, the list and three of its four elements
    EXPECT_EQ(ERR_IO,
              ProtoRunExchange(again, stream, SCMD_EVT_PULL, request, response, options, hooks));
    EXPECT_TRUE(stream.RecvLimitExceeded());
    // events was empty after the first, successful exchange, so this is its only entry.
    EXPECT_EQ((std::vector<std::string>{"recv -2"}), hooks.events);
    second.Join();
}

TEST_F(ProtoExchangeTest, StopFlagEndsTheWaitUnlessDetachedAfterSending)
{
    std::atomic<int> stop(1);
    options.abort_atomic = &stop;
    PObject response;
    // The flag is already set: the request cannot even be flushed.
    EXPECT_EQ(ERR_IO,
              ProtoRunExchange(client, stream, SCMD_EVT_PULL, request, response, options, hooks));
    // Drop the unsent request and the flag from the channel, so the second exchange starts from an
    // empty write buffer.
    client.ClearWrite();
    client.SetFlag(nullptr);

    // An upload: once sent, the stop request no longer interrupts the wait for the answer.
    options.detach_flag_after_send = true;
    // Together these let the stop set in the server thread pass without interrupting the wait for
    // the answer, and leave the client not aborted at the end.
    options.detach_flag_at_end = true;
    stop = 0;
    PObject answer;
    answer["ok"] = 1;
    std::thread server([&] {
        char header[8];
        PStream s;
        PObject got;
        ASSERT_EQ(0, server_channel.Read(header, sizeof(header)));
        ASSERT_EQ(0, s.Recv(server_channel, got));
        stop = 1; // the worker is asked to stop while the server works
        // The pause gives a wait that still watched the flag ample time to see it before the
        // answer arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(0, s.Send(server_channel, answer));
    });
    EXPECT_EQ(
        0, ProtoRunExchange(client, stream, SCMD_PKG_VER_QUERY, request, response, options, hooks));
    server.join();
    EXPECT_EQ(1u, response["ok"].asUInt64());
    EXPECT_FALSE(client.IsAborted());
}

// A server that only sends keep-alives: past the overall deadline the exchange fails as an
// I/O failure instead of waiting forever.
TEST_F(ProtoExchangeTest, AnswerDeadlineEndsAnEndlessRunOfKeepAlives)
{
    std::atomic<bool> stop{false};
    std::thread server([&] {
        char header[8];
        PObject got;
        PStream s;
        if (server_channel.Read(header, sizeof(header)) != 0 || s.Recv(server_channel, got) != 0)
            return;
        while (!stop && s.Send(server_channel, KeepAlive()) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // With a keep-alive every 200 ms, the wait would never run out on its own. The deadline turns
    // it into a recv timeout, reported to the hook and returned as ERR_IO.
    options.answer_deadline = 1;
    PObject response;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ERR_IO,
              ProtoRunExchange(client, stream, SCMD_EVT_PULL, request, response, options, hooks));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ("recv " + std::to_string(ERR_TIMEOUT), hooks.events.back());
    stop = true;
    // Closing the client makes the server's next send fail, so its loop ends and join returns.
    client.Close();
    server.join();
}
