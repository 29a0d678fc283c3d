// SPDX-License-Identifier: MPL-2.0
#include "channel.h"

#include "error-code.h"
#include "support/tls-loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change to the wall clock while a test runs cannot shrink or stretch
// the elapsed time that the timing checks compare against.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives each test a fresh connected pair of channels. The client side writes and the server side
// reads in most tests.
class ChannelTest : public ::testing::Test
{
protected:
    // A fatal failure here ends SetUp, and gtest then skips the test body. So every body can
    // assume both channels are connected.
    void SetUp() override { ASSERT_TRUE(MakeLoopbackPair(client, server)); }
    Channel client, server;
};

// A port on which nothing listens: bound, then closed.
int UnusedPort()
{
    // Binds to port 0 on the loopback address, which lets the kernel pick a free port. getsockname
    // reads that port back, and closing the socket leaves nothing listening there, so a connect to
    // it is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    close(s);
    // sin_port is in network byte order, so it is converted before it is returned as a plain int.
    return ntohs(addr.sin_port);
}

} // namespace

TEST_F(ChannelTest, IntegersTravelBigEndian)
{
    // These writes are only buffered until FlushWrite. The sizes add up to 1 + 2 + 4 + 8 = 15
    // bytes, which is why raw holds exactly 15.
    ASSERT_EQ(0, client.WriteByte(0xAB));
    ASSERT_EQ(0, client.WriteInt16(0x1234));
    ASSERT_EQ(0, client.WriteInt32(300));
    ASSERT_EQ(0, client.WriteInt64(0x0102030405060708ull));
    ASSERT_EQ(0, client.FlushWrite(0));
    char raw[15];
    ASSERT_EQ(0, server.Read(raw, sizeof(raw)));
    // Every integer appears most significant byte first. For example, 300 is 0x0000012C and so
    // travels as 00 00 01 2C.
    EXPECT_EQ(std::string("\xAB\x12\x34\x00\x00\x01\x2C\x01\x02\x03\x04\x05\x06\x07\x08", 15),
              std::string(raw, 15));

    // Six bytes go straight to the socket without the client's write buffer. The server must then
    // split them by width: four bytes, then two.
    ASSERT_TRUE(SendAllRaw(client.GetSocket(), std::string("\x00\x00\x01\x2C\xFF\xFE", 6)));
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    // ReadInt32 takes the first four bytes (00 00 01 2C), giving 300. ReadInt16 then takes FF FE,
    // giving 0xFFFE, which shows no sign extension happens.
    EXPECT_EQ(0, server.ReadInt32(v32));
    EXPECT_EQ(300u, v32);
    EXPECT_EQ(0, server.ReadInt16(v16));
    EXPECT_EQ(0xFFFEu, v16);
    // The test expects Convert to reverse the bytes of each width. For example, 300 (0x0000012C)
    // becomes 0x2C010000.
    EXPECT_EQ(0x0807060504030201ull, client.Convert(static_cast<uint64_t>(0x0102030405060708ull)));
    EXPECT_EQ(0x2C010000u, client.Convert(static_cast<uint32_t>(300)));
    EXPECT_EQ(0x3412u, client.Convert(static_cast<uint16_t>(0x1234)));
}

TEST_F(ChannelTest, WriteBuffersUpToTheCapacity)
{
    std::string block(client.GetCapacity(), 'x');
    // One byte over the capacity is refused as a whole with ERR_INVAL, and nothing of the block is
    // buffered.
    EXPECT_EQ(ERR_INVAL, client.Write(block.data(), block.size() + 1));
    EXPECT_EQ(0u, client.GetWritePending());
    // A block of exactly the capacity is accepted and kept entirely in the buffer without being
    // sent.
    EXPECT_EQ(0, client.Write(block.data(), block.size()));
    EXPECT_EQ(client.GetCapacity(), client.GetWritePending());
    // Drops the buffered bytes unsent, so the next scenario starts from an empty buffer.
    client.ClearWrite();

    // 100 bytes pending and a block that overflows by 50: the pending bytes go out before
    // the block is taken, and the order holds.
    ASSERT_EQ(0, client.Write(std::string(100, 'a').data(), 100));
    // With 100 bytes already pending, capacity - 50 more bytes would total capacity + 50. The
    // Write must therefore push the pending bytes out first.
    std::string tail(client.GetCapacity() - 50, 'b');
    ASSERT_EQ(0, client.Write(tail.data(), tail.size()));
    EXPECT_LE(client.GetWritePending(), client.GetCapacity());
    std::string got(100, '\0');
    // Timeouts are in seconds. The two-second limit turns a channel that never sent the first 100
    // bytes into a failed read instead of a hang.
    server.SetTimeout(2);
    ASSERT_EQ(0, server.Read(&got[0], got.size())) << "sent without an explicit flush";
    EXPECT_EQ(std::string(100, 'a'), got);
    // The tail still sits in the buffer after the implicit send, so an explicit flush is needed
    // before the server can read it.
    ASSERT_EQ(0, client.FlushWrite(0));
    EXPECT_EQ(0u, client.GetWritePending());
    got.assign(tail.size(), '\0');
    ASSERT_EQ(0, server.Read(&got[0], got.size()));
    EXPECT_EQ(tail, got);
}

TEST_F(ChannelTest, LargeTransfersSurviveBufferWrapping)
{
    // Odd block sizes make both circular buffers wrap at changing places.
    std::string data;
    // Builds one megabyte of varied bytes, so a chunk delivered twice, dropped or out of order
    // would show up in the final comparison.
    for (int i = 0; i < 1000000; ++i)
        data += static_cast<char>(i * 7 + i / 251);
    // The writer runs on its own thread while the main thread reads. Without a concurrent reader
    // the socket buffers would fill and the writes would block.
    std::thread writer([&] {
        size_t done = 0, step = 1;
        while (done < data.size()) {
            // Chunk sizes run from 1 to 90000 and change every step. For example, step 1 gives
            // 7919 % 90000 + 1 = 7920 bytes.
            size_t n = std::min(data.size() - done, (step * 7919) % 90000 + 1);
            // Write refuses any block larger than the capacity, so each chunk is capped.
            n = std::min<size_t>(n, client.GetCapacity());
            // An ASSERT inside the lambda returns only from the lambda, not from the test.
            ASSERT_EQ(0, client.Write(data.data() + done, n));
            done += n;
            ++step;
        }
        // The last chunks may still sit in the buffer, and the reader below waits for every byte.
        ASSERT_EQ(0, client.FlushWrite(0));
    });
    std::string got(data.size(), '\0');
    size_t done = 0, step = 1;
    while (done < got.size()) {
        // Read sizes follow a different sequence, up to 200000 bytes (step 1 gives 104730). This
        // way the read boundaries fall across the write boundaries and the buffer wrap points.
        size_t n = std::min(got.size() - done, (step * 104729) % 200000 + 1);
        ASSERT_EQ(0, server.Read(&got[done], n));
        done += n;
        ++step;
    }
    writer.join();
    // The check compares as a bool, so a failure does not print two one-megabyte strings.
    EXPECT_TRUE(got == data);
}

TEST_F(ChannelTest, ReadOfNothingIsInvalid)
{
    char c;
    // A zero-length read is refused rather than returning success with nothing read.
    EXPECT_EQ(ERR_INVAL, server.Read(&c, 0));
}

TEST_F(ChannelTest, PeerThatClosesGivesIoError)
{
    ASSERT_TRUE(SendAllRaw(client.GetSocket(), "ab"));
    client.Close();
    char buf[4];
    size_t got = 0;
    // Four bytes are asked for but only two arrive before the peer closes. The call fails with
    // ERR_IO, yet the got overload reports the two bytes already stored in buf.
    EXPECT_EQ(ERR_IO, server.Read(buf, sizeof(buf), got));
    EXPECT_EQ(2u, got);
    EXPECT_EQ("ab", std::string(buf, 2));
}

TEST_F(ChannelTest, SilentPeerTimesOutAfterChannelTimeout)
{
    // This makes a one-second limit on waiting for data from a peer that sends nothing.
    server.SetTimeout(1);
    char c;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ERR_TIMEOUT, server.Read(&c, 1));
    // The wait must last about the timeout, not return at once. The upper bound of 4 seconds
    // catches a wait far longer than asked.
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 4.0);
}

TEST_F(ChannelTest, AbortFlagEndsABlockedReadWithinASecond)
{
    // The same scenario runs twice, once with a plain int flag and once with std::atomic<int>,
    // because SetFlag accepts both.
    for (bool atomic : {false, true}) {
        int plain_flag = 0;
        std::atomic<int> atomic_flag(0);
        if (atomic)
            server.SetFlag(&atomic_flag);
        else
            server.SetFlag(&plain_flag);
        // With a timeout of 0 the test expects the read to end through the flag (ERR_INT), not
        // through ERR_TIMEOUT.
        server.SetTimeout(0);
        std::thread stopper([&] {
            // The delay lets the main thread enter the blocking Read before the flag changes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (atomic)
                atomic_flag = 1;
            else
                __atomic_store_n(&plain_flag, 1, __ATOMIC_RELAXED);
        });
        Clock::time_point start = Clock::now();
        char c;
        EXPECT_EQ(ERR_INT, server.Read(&c, 1));
        // The flag is set after 0.3 s, so anything under 2.5 s means the read noticed the flag
        // well before any long wait.
        EXPECT_LT(SecondsSince(start), 2.5);
        stopper.join();
        // The flags are locals of this iteration and die at its end, so the channel must stop
        // referring to them first.
        server.SetFlag(nullptr);
    }
}

TEST_F(ChannelTest, AbortFlagEndsAStuckFlush)
{
    // Nobody reads: the socket buffers fill and the flush waits until the flag is set.
    std::atomic<int> flag(0);
    client.SetFlag(&flag);
    // Timeout 0 leaves the flag as the only way out once the socket buffers are full.
    client.SetTimeout(0);
    std::string block(client.GetCapacity(), 'x');
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag = 1;
    });
    int ret = 0;
    // Each full-capacity Write must first send what is already buffered. Once nobody reads, one of
    // them blocks, and the loop stops at the first non-zero result.
    for (int i = 0; i < 1000 && ret == 0; ++i)
        ret = client.Write(block.data(), block.size());
    // Joining first guarantees the flag was set before the result is judged.
    stopper.join();
    EXPECT_EQ(ERR_INT, ret);
    // The flag dies with this test; the unsent bytes need not outlive it either.
    client.SetFlag(nullptr);
    client.ClearWrite();
}

TEST_F(ChannelTest, StuckPeerMakesWriteTimeOut)
{
    // Nobody reads: once the socket buffers are full, a write that must flush gives up after
    // channel_timeout, with nothing buffered beyond the capacity.
    client.SetTimeout(1);
    // With capacity - 1 bytes pending, the next block of the same size overflows the buffer. Every
    // second Write therefore has to send data and can block.
    std::string block(client.GetCapacity() - 1, 'x');
    int ret = 0;
    for (int i = 0; i < 1000 && ret == 0; ++i)
        ret = client.Write(block.data(), block.size());
    EXPECT_EQ(ERR_TIMEOUT, ret);
    // Even the Write that timed out leaves no more than the capacity buffered.
    EXPECT_LE(client.GetWritePending(), client.GetCapacity());
    // Discards the bytes that could not be sent to the peer that never reads.
    client.ClearWrite();
}

TEST(ChannelOpenTest, OpeningRules)
{
    Channel ch;
    // A default-constructed channel starts closed.
    EXPECT_TRUE(ch.IsClosed());
    // The one-argument Open returns 0 for this string.
    EXPECT_EQ(0, ch.Open("anything"));
    // A host string that is not a numeric address is refused as invalid, not reported as an I/O
    // error.
    EXPECT_EQ(ERR_INVAL, ch.Open("not.an.address", 80));
    EXPECT_EQ(ERR_INVAL, ch.Open(nullptr, 80));
    EXPECT_EQ(ERR_INVAL, ch.Open("127.0.0.1", -1));
    // An invalid socket value is refused before any use.
    EXPECT_EQ(ERR_INVAL, ch.Open(static_cast<SOCKET>(-1), false));
    // A refused connection gives ERR_IO, and the channel is left closed.
    EXPECT_EQ(ERR_IO, ch.Open("127.0.0.1", UnusedPort()));
    EXPECT_TRUE(ch.IsClosed());
    char c;
    // Reading or writing on a closed channel gives ERR_IO rather than ERR_INVAL.
    EXPECT_EQ(ERR_IO, ch.Read(&c, 1));
    EXPECT_EQ(ERR_IO, ch.Write("x", 1));
    ustring ip;
    int port;
    // GetPeerInfo has no peer to report on a closed channel and answers ERR_SYS.
    EXPECT_EQ(ERR_SYS, ch.GetPeerInfo(ip, port));

    Channel a, b;
    ASSERT_TRUE(MakeLoopbackPair(a, b));
    int other[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, other));
    // Channel a already holds a connection. Handing it another socket, here a Unix-domain one, is
    // refused with ERR_INVAL.
    EXPECT_EQ(ERR_INVAL, a.Open(other[0], false));
    // a did not take the socket pair, so the test closes both ends itself.
    close(other[0]);
    close(other[1]);
}

TEST(ChannelOpenTest, CloseFlushesPendingBytesAndAllowsReopening)
{
    Channel a, b;
    ASSERT_TRUE(MakeLoopbackPair(a, b));
    // "bye" stays in a's write buffer; nothing flushes it here.
    ASSERT_EQ(0, a.Write("bye", 3));
    // Close sends the pending bytes before it shuts the connection, as the read on b below shows.
    EXPECT_EQ(0, a.Close());
    EXPECT_TRUE(a.IsClosed());
    // RecvAllRaw reads b's socket directly, up to 16 bytes, and must see exactly the three bytes a
    // buffered.
    EXPECT_EQ("bye", RecvAllRaw(b.GetSocket(), 16));
    b.Close();
    // The same Channel objects can be connected again after Close.
    EXPECT_TRUE(MakeLoopbackPair(a, b));
    EXPECT_FALSE(a.IsClosed());
}
