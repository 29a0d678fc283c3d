// SPDX-License-Identifier: MPL-2.0
#include "tunnel-channel.h"

#include "error-code.h"
#include "proxy-channel.h"
#include "support/fake-proxy.h"
#include "support/fake-tunnel.h"
#include "support/process-usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{

// Only use_tunnel, tunnel_ip and tunnel_port are set, so each channel built from this goes through
// the relay at ip:port. The int port is narrowed to uint16_t, and the host defaults to the
// loopback address.
TunnelInfo Relay(int port, const char *ip = "127.0.0.1")
{
    TunnelInfo info;
    info.use_tunnel = true;
    info.tunnel_ip = ip;
    info.tunnel_port = static_cast<uint16_t>(port);
    return info;
}

// Writes text through the channel and reads the echo back.
std::string Echo(Channel &channel, const std::string &text)
{
    // A failed Write or FlushWrite(0) returns an empty string, so each caller can check the whole
    // round trip with one comparison against the text it sent.
    if (channel.Write(text.data(), text.size()) != 0 || channel.FlushWrite(0) != 0)
        return "";
    // The buffer is sized to the text, so Read must deliver exactly that many bytes; any non-zero
    // Read result also gives an empty string.
    std::string got(text.size(), '\0');
    return channel.Read(&got[0], got.size()) == 0 ? got : "";
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    // duration<double> keeps fractional seconds, so the elapsed time can be compared against
    // bounds such as 2.5.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(TunnelChannelTest, HandshakeNamesTheTargetAndThenCarriesItsStreamInTheClear)
{
    EchoTarget target;
    FakeTunnel relay;
    TunnelChannel channel(Relay(relay.port()));
    ASSERT_EQ(0, channel.Open("127.0.0.1", target.port()));
    EXPECT_FALSE(channel.IsSSL());
    EXPECT_EQ("after the handshake", Echo(channel, "after the handshake"));
    // The relay counted exactly one valid token for this one Open.
    EXPECT_EQ(1, relay.valid_tokens());
    std::string head = relay.last_request();
    // find returning 0 means the request line opens the head. The other headers are searched with
    // a CRLF on each side, so a match inside a longer header does not count.
    EXPECT_EQ(0u, head.find("GET /zent-tunnel HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, head.find("\r\nHost: 127.0.0.1\r\n"));
    EXPECT_NE(std::string::npos, head.find("\r\nUpgrade: ZentoraTunnel\r\n"));
    EXPECT_NE(std::string::npos, head.find("\r\nX-Target-Host: 127.0.0.1\r\n"));
    EXPECT_NE(std::string::npos,
              head.find("\r\nX-Target-Port: " + std::to_string(target.port()) + "\r\n"));
    // The stream may be upgraded to SSL later, as any channel.
    channel.Close();
    // Close must leave the channel reporting itself closed.
    EXPECT_TRUE(channel.IsClosed());
}

TEST(TunnelChannelTest, EndpointAnswers)
{
    EchoTarget target;
    struct Case {
        const char *name;
        FakeTunnel::Behaviour behaviour;
        int status;
        int result;
    } cases[] = {
        {"status 0", FakeTunnel::ANSWER, 0, 0},
        {"status 402", FakeTunnel::ANSWER, 402, ERR_IO},
        {"status 401", FakeTunnel::ANSWER, 401, ERR_IO},
        {"no status, then closed", FakeTunnel::NO_STATUS_CLOSE, 0, 0},
        {"closed after SSL", FakeTunnel::CLOSE_AFTER_SSL, 0, ERR_IO},
        {"garbage", FakeTunnel::GARBAGE, 0, ERR_IO},
    };
    {
        // SSL and the logger keep a descriptor or two from their first use on.
        FakeTunnel relay;
        // This Open runs once before the loop and its result is ignored. Descriptors kept from
        // first use are then already part of every per-case baseline.
        TunnelChannel channel(Relay(relay.port()));
        channel.Open("127.0.0.1", target.port());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Waiting for the target to go idle first keeps connections from the previous case out of
        // the counts.
        ASSERT_TRUE(target.WaitIdle());
        int fds = CountOpenFds(), threads = CountThreads();
        {
            FakeTunnel relay(c.behaviour, c.status);
            TunnelChannel channel(Relay(relay.port()));
            // The "no status, then closed" case expects success even though the relay sends no
            // status before closing.
            EXPECT_EQ(c.result, channel.Open("127.0.0.1", target.port()));
            // A failed Open must leave the channel closed, and a successful one must leave it
            // open.
            EXPECT_EQ(c.result != 0, channel.IsClosed());
        }
        ASSERT_TRUE(target.WaitIdle());
        // By now both the channel and the relay are destroyed. Matching counts show that no path
        // through Open left a descriptor or a thread behind.
        EXPECT_EQ(fds, CountOpenFds());
        EXPECT_EQ(threads, CountThreads());
    }
}

TEST(TunnelChannelTest, SilentEndpointEndsWithTheChannelTimeoutOrTheAbortFlag)
{
    int fds = CountOpenFds(), threads = CountThreads();
    {
        FakeTunnel relay(FakeTunnel::NEVER_ANSWER);
        TunnelChannel channel(Relay(relay.port()));
        // The relay never answers, so only the 2-second channel timeout can end this Open. The
        // 4.0-second bound allows some slack over it.
        channel.SetTimeout(2);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ERR_IO, channel.Open("127.0.0.1", 9));
        EXPECT_LT(SecondsSince(start), 4.0);

        std::atomic<int> abort_flag(0);
        // With the timeout set to 0, the test expects the abort flag, raised after 300 ms by the
        // stopper thread, to end Open within 2.5 seconds.
        channel.SetTimeout(0);
        channel.SetFlag(&abort_flag);
        std::thread stopper([&abort_flag] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            abort_flag = 1;
        });
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(ERR_IO, channel.Open("127.0.0.1", 9));
        EXPECT_LT(SecondsSince(start), 2.5);
        // The thread is joined inside the scope so that the thread count checked afterwards
        // matches the baseline.
        stopper.join();
    }
    EXPECT_EQ(fds, CountOpenFds());
    EXPECT_EQ(threads, CountThreads());
}

TEST(TunnelChannelTest, BadArgumentsAndUnreachableEndpoint)
{
    TunnelChannel named(Relay(1, "relay.example"));
    // A relay given by name fails with ERR_IO rather than ERR_INVAL.
    EXPECT_EQ(ERR_IO, named.Open("127.0.0.1", 1)); // the plain connect needs a dotted address
    TunnelChannel channel(Relay(1));
    // A null host and a negative port give ERR_INVAL, while the unreachable relay on port 1 would
    // give ERR_IO. This distinction shows the arguments are checked before any connection attempt.
    EXPECT_EQ(ERR_INVAL, channel.Open(nullptr, 1));
    EXPECT_EQ(ERR_INVAL, channel.Open("127.0.0.1", -1));
}

TEST(ProxyTunnelChannelTest, ProxyCarriesTheConnectionToTheRelay)
{
    EchoTarget target;
    FakeTunnel relay;
    // The fake proxy reads the request head and answers with Establish. If ReadHead fails, it
    // sends no answer on that descriptor.
    FakeProxy proxy([](int fd) {
        std::string head;
        if (FakeProxy::ReadHead(fd, head))
            FakeProxy::Establish(fd, head);
    });
    ProxyInfo info;
    info.use_proxy = true;
    info.proxy_ip = "127.0.0.1";
    info.proxy_port = static_cast<uint16_t>(proxy.port());
    // The channel connects to the proxy, which carries the connection to the relay. The tunnel
    // handshake then runs over it as it does for a direct TunnelChannel.
    ProxyTunnelChannel channel(info, Relay(relay.port()));
    ASSERT_EQ(0, channel.Open("127.0.0.1", target.port()));
    EXPECT_EQ("proxy then relay", Echo(channel, "proxy then relay"));
    EXPECT_EQ(1, relay.valid_tokens());
    channel.Close();

    // A relay refusing with 403 through the proxy must fail Open with ERR_IO and leave the channel
    // closed, as in the direct case.
    FakeTunnel refusing(FakeTunnel::ANSWER, 403);
    ProxyTunnelChannel refused(info, Relay(refusing.port()));
    EXPECT_EQ(ERR_IO, refused.Open("127.0.0.1", target.port()));
    EXPECT_TRUE(refused.IsClosed());
}
