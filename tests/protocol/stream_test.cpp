// SPDX-License-Identifier: MPL-2.0
#include "protocol/stream.h"

#include "channel.h"
#include "log.h"
#include "support/hex-text.h"
#include "support/temp-dir.h"
#include "support/tls-loopback.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

std::string Bytes(std::initializer_list<int> values)
{
    // Each int is narrowed to char, so tag and length bytes from 0x80 to 0xFF fit.
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

PObject Int(uint64_t v)
{
    // This makes literal integers pick the uint64_t constructor.
    return PObject(v);
}

class StreamTest : public ::testing::Test
{
protected:
    // Each test gets a connected pair: sender writes and receiver reads.
    void SetUp() override { ASSERT_TRUE(MakeLoopbackPair(sender, receiver)); }

    // What Send puts on the wire for o.
    std::string Encode(const PObject &o)
    {
        EXPECT_EQ(0, stream.Send(sender, o));
        // Closing the sender lets RecvAllRaw see the end of the stream, so it returns exactly what
        // Send wrote, up to 1 MiB.
        sender.Close();
        return RecvAllRaw(receiver.GetSocket(), 1 << 20);
    }

    // Recv of a peer that sends bytes and closes.
    int Decode(const std::string &bytes, PObject &out)
    {
        EXPECT_TRUE(SendAllRaw(sender.GetSocket(), bytes));
        // The close makes the input end right after the bytes. Tests with truncated messages rely
        // on this to get -2.
        sender.Close();
        return stream.Recv(receiver, out);
    }

    Channel sender, receiver;
    PStream stream;
    // This temporary directory holds the files that binary items read from or store into.
    TempDir dir;
};

PObject Binary(const std::string &path, uint64_t offset, uint64_t length)
{
    // The result is an object whose binary item names a file together with an offset and a length.
    PObject::binary_type b;
    b.path = path;
    b.offset = offset;
    b.length = length;
    PObject o;
    o = b;
    return o;
}

} // namespace

TEST_F(StreamTest, EncodingIsByteExact)
{
    PObject map;
    map["_action"] = "x";
    map["n"] = 1;
    PObject keys;
    keys["_id"] = 1;
    keys["_"] = 2;
    PObject array;
    array.asArray().push_back(Int(1));
    array.asArray().push_back(PObject());
    std::string empty_file = dir.write("empty", "");
    struct Case {
        PObject object;
        std::string hex;
    } cases[] = {
        {PObject(), "00 00"},
        {Int(0), "01 01 00"},
        {Int(255), "01 01 FF"},
        {Int(256), "01 02 01 00"},
        {Int(300), "01 02 01 2C"},
        {Int(65535), "01 02 FF FF"},
        {Int(65536), "01 04 00 01 00 00"},
        {Int(0xFFFFFFFFull), "01 04 FF FF FF FF"},
        {Int(1ull << 32), "01 08 00 00 00 01 00 00 00 00"},
        {PObject("abc"), "10 00 03 61 62 63"},
        {PObject(""), "10 00 00"},
        {map, "42 10 00 06 61 63 74 69 6F 6E 10 00 01 78 10 00 01 6E 01 01 01 40"},
        // "_" sorts before "_id"; both lose the underscore.
        {keys, "42 10 00 00 01 01 02 10 00 02 69 64 01 01 01 40"},
        {array, "41 01 01 01 00 00 40"},
        {Binary(empty_file, 0, 0), "30 00 00 00 00 00 00 00 00"},
    };
    for (const Case &c : cases) {
        // A fresh pair for each case keeps each hex string to one message alone.
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        ASSERT_EQ(0, stream.Send(a, c.object)) << c.hex;
        a.Close();
        EXPECT_EQ(c.hex, Hex(RecvAllRaw(b.GetSocket(), 4096))) << c.object.toString().c_str_utf8();
    }
}

TEST_F(StreamTest, DecodesWhatItEncodes)
{
    PObject o;
    o["a"] = 1;
    // A 64-bit value with its top bit set must survive the round trip.
    o["big"] = static_cast<uint64_t>(0xFEDCBA9876543210ull);
    o["list"].asArray().push_back(PObject("x"));
    o["list"].asArray().push_back(PObject());
    o["list"].asArray().push_back(PObject());
    o["list"][2]["nested"] = "y";
    // An empty map and an empty array made only through their accessors must come back as those
    // kinds, not as null.
    o["empty_map"].asMap();
    o["empty_list"].asArray();
    // Send runs on its own thread while Recv reads, so neither side waits on the other.
    std::thread writer([&] { EXPECT_EQ(0, stream.Send(sender, o)); });
    PStream reader;
    PObject got;
    EXPECT_EQ(0, reader.Recv(receiver, got));
    writer.join();
    EXPECT_EQ(o.toString(), got.toString());
}

// A binary item held in memory goes on the wire exactly as the same stretch of a file
// would; one that claims more than its bytes is refused.
TEST_F(StreamTest, BinaryItemFromMemoryEncodesAsFromAFile)
{
    const std::string content = "0123456789abcdef";
    const std::string file = dir.write("stretch", content);
    PObject::binary_type held;
    held.bytes = std::make_shared<std::string>(content);
    held.offset = 3;
    // Offset 3 and length 9 select "3456789ab" from the held bytes.
    held.length = 9;
    PObject in_memory;
    in_memory["data"] = held;
    PObject on_disk;
    on_disk["data"] = Binary(file, 3, 9);
    std::string wire[2];
    const PObject *objects[2] = {&in_memory, &on_disk};
    for (int i = 0; i < 2; ++i) {
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        ASSERT_EQ(0, stream.Send(a, *objects[i]));
        a.Close();
        wire[i] = RecvAllRaw(b.GetSocket(), 4096);
    }
    // Both sources give the same wire bytes, and the stretch appears verbatim.
    EXPECT_EQ(Hex(wire[1]), Hex(wire[0]));
    EXPECT_NE(std::string::npos, wire[0].find("3456789ab"));

    // Offset 3 plus length 20 needs 23 bytes, but only 16 are held, so Send returns -5.
    held.length = 20;
    PObject beyond;
    beyond["data"] = held;
    Channel a, b;
    ASSERT_TRUE(MakeLoopbackPair(a, b));
    EXPECT_EQ(-5, stream.Send(a, beyond));
}

TEST_F(StreamTest, MalformedInputIsRefused)
{
    // MAX_DEPTH + 1 array tags, nested one inside the next, exceed the nesting bound.
    std::string deep(PStream::MAX_DEPTH + 1, '\x41');
    struct Case {
        const char *name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"null with a length", Bytes({0x00, 0x05}), -5},
        {"map key that is not a string", Bytes({0x42, 0x01, 0x01, 0x01}), -5},
        {"integer wider than 8 bytes", Bytes({0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), -5},
        {"unknown tag", Bytes({0x20}), -5},
        {"stray end marker", Bytes({0x40}), -5},
        {"nesting too deep", deep, -5},
        {"peer closes inside a string", Bytes({0x10, 0x00, 0x05, 'a'}), -2},
        {"peer closes inside a map", Bytes({0x42, 0x10, 0x00, 0x01, 'k'}), -2},
        {"nothing at all", "", -2},
    };
    for (const Case &c : cases) {
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        ASSERT_TRUE(SendAllRaw(a.GetSocket(), c.bytes));
        a.Close();
        PObject out;
        EXPECT_EQ(c.expected, stream.Recv(b, out)) << c.name;
    }
}

TEST_F(StreamTest, ErrorStackNamesTheEnclosingKeys)
{
    TempDir logs;
    std::string log_path = logs.file("stream.log");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, log_path, "", 1));
    // {"file": {"data": {<integer where a key belongs>}}}
    std::string bytes = Bytes({0x42, 0x10, 0x00, 0x04}) + "file" + Bytes({0x42, 0x10, 0x00, 0x04}) +
                        "data" + Bytes({0x42, 0x01, 0x01, 0x07});
    PObject out;
    int ret = Decode(bytes, out);
    // The stderr logger is restored before any check, so a failed expectation does not leave later
    // tests logging to this file.
    Logger::Initialize(Logger::STDERR_LOGGER, "", "", 1);
    EXPECT_EQ(-5, ret);
    std::string log = readFile(log_path);
    EXPECT_NE(std::string::npos, log.find("PStream: expect string, but get tag 1")) << log;
    // The stack in the log lists the enclosing keys joined by dots, ending in data.
    EXPECT_NE(std::string::npos, log.find("Error stack: file.file.data\n")) << log;
}

TEST_F(StreamTest, ReceiveLimitBoundsStringBytesAndItemsButNotBinaries)
{
    std::string blob = dir.write("blob", std::string(100, 'b'));
    std::string eight = "12345678";
    // Bounds of 8 bytes and 4 items: the message itself is an item, so are array elements
    // and map values; keys and strings count their bytes.
    struct Case {
        const char *name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"array of 3 nulls", Bytes({0x41, 0, 0, 0, 0, 0, 0, 0x40}), 0},
        {"array of 4 nulls", Bytes({0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}), -2},
        {"string at the byte bound", Bytes({0x10, 0, 8}) + eight, 0},
        {"string one byte over", Bytes({0x10, 0, 9}) + eight + "9", -2},
        {"key and value within",
         Bytes({0x42, 0x10, 0, 4}) + "abcd" + Bytes({0x10, 0, 4}) + "efgh" + Bytes({0x40}), 0},
        {"key bytes count too",
         Bytes({0x42, 0x10, 0, 5}) + "abcde" + Bytes({0x10, 0, 4}) + "efgh" + Bytes({0x40}), -2},
        {"a binary of 100 bytes is one item",
         Bytes({0x41, 0x30, 0, 0, 0, 0, 0, 0, 0, 100}) + std::string(100, 'b') + Bytes({0x40}), 0},
        // Nothing after the bound is waited for: the peer is still sending.
        {"endless array", Bytes({0x41}) + std::string(1000, '\x41'), -2},
    };
    for (const Case &c : cases) {
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        ASSERT_TRUE(SendAllRaw(a.GetSocket(), c.bytes));
        PStream limited;
        // A receive location is needed so the binary case has somewhere to store.
        limited.SetDefaultRecvLocation(dir.path());
        limited.SetRecvLimit(8, 4);
        PObject out;
        EXPECT_EQ(c.expected, limited.Recv(b, out)) << c.name;
        // RecvLimitExceeded separates a bound failure from other -2 results.
        EXPECT_EQ(c.expected != 0, limited.RecvLimitExceeded()) << c.name;
        // Without bounds the same messages are taken (the endless one stops at the depth).
        PStream open;
        open.SetDefaultRecvLocation(dir.path());
        Channel c2, d2;
        ASSERT_TRUE(MakeLoopbackPair(c2, d2));
        ASSERT_TRUE(SendAllRaw(c2.GetSocket(), c.bytes));
        c2.Close();
        PObject all;
        int unbounded = open.Recv(d2, all);
        // Without bounds, every case except the endless array is taken whole.
        EXPECT_TRUE(unbounded == 0 || std::string(c.name) == "endless array") << c.name;
        EXPECT_FALSE(open.RecvLimitExceeded()) << c.name;
    }
}

TEST_F(StreamTest, ReceiveLimitsOnNestingContainersAndBinaries)
{
    auto limits = [](unsigned depth, uint64_t entries, uint64_t elements, uint64_t binaries,
                     uint64_t length) {
        // Each case sets one bound and leaves the others at 0. The passing cases show that a 0
        // bound restricts nothing, for example array_elements of 0 with a one-element array.
        PStreamRecvLimits l;
        l.depth = depth;
        l.map_entries = entries;
        l.array_elements = elements;
        l.binary_items = binaries;
        l.binary_length = length;
        return l;
    };
    // Each key is the string "a", "b" or "c" followed by a null value (00 00). The "@" appended
    // later is 0x40, the end marker.
    std::string key_a = Bytes({0x10, 0, 1, 'a', 0, 0});
    std::string key_b = Bytes({0x10, 0, 1, 'b', 0, 0});
    std::string key_c = Bytes({0x10, 0, 1, 'c', 0, 0});
    auto binary = [](int n) {
        // The count goes only into the last of the 8 length bytes, so n must stay below 256.
        return Bytes({0x30, 0, 0, 0, 0, 0, 0, 0, n}) + std::string(static_cast<size_t>(n), 'b');
    };
    struct Case {
        const char *name;
        PStreamRecvLimits limits;
        std::string bytes;
        int expected;
    } cases[] = {
        {"depth 2 of 2", limits(2, 0, 0, 0, 0), Bytes({0x41, 0x41, 0x40, 0x40}), 0},
        {"depth 3 of 2", limits(2, 0, 0, 0, 0), Bytes({0x41, 0x41, 0x41, 0x40, 0x40, 0x40}), -2},
        {"2 map entries of 2", limits(0, 2, 0, 0, 0), Bytes({0x42}) + key_a + key_b + "@", 0},
        {"3 map entries of 2", limits(0, 2, 0, 0, 0), Bytes({0x42}) + key_a + key_b + key_c + "@",
         -2},
        {"2 array elements of 2", limits(0, 0, 2, 0, 0), Bytes({0x41, 0, 0, 0, 0, 0x40}), 0},
        {"3 array elements of 2", limits(0, 0, 2, 0, 0), Bytes({0x41, 0, 0, 0, 0, 0, 0, 0x40}), -2},
        {"1 binary of 1", limits(0, 0, 0, 1, 0), Bytes({0x41}) + binary(3) + "@", 0},
        {"2 binaries of 1", limits(0, 0, 0, 1, 0), Bytes({0x41}) + binary(3) + binary(3) + "@", -2},
        {"binary of 10 bytes, bound 10", limits(0, 0, 0, 0, 10), binary(10), 0},
        {"binary of 11 bytes, bound 10", limits(0, 0, 0, 0, 10), binary(11), -2},
    };
    for (const Case &c : cases) {
        TempDir store;
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        ASSERT_TRUE(SendAllRaw(a.GetSocket(), c.bytes));
        PStream limited;
        limited.SetDefaultRecvLocation(store.path());
        limited.SetRecvLimits(c.limits);
        EXPECT_TRUE(limited.HasRecvLimit());
        PObject out;
        EXPECT_EQ(c.expected, limited.Recv(b, out)) << c.name;
        EXPECT_EQ(c.expected != 0, limited.RecvLimitExceeded()) << c.name;
        if (std::string(c.name) == "binary of 11 bytes, bound 10") {
            // The 11-byte binary is refused before any file is written into the store.
            EXPECT_TRUE(std::filesystem::is_empty(store.path())) << "nothing stored";
        }
    }
}

TEST_F(StreamTest, ReceiveLimitHoldsForEveryMessageAndResetsItsCount)
{
    // Each message is an array of two nulls, which makes 3 items. All three messages pass, so the
    // item count restarts for every message.
    stream.SetRecvLimit(0, 3);
    EXPECT_TRUE(stream.HasRecvLimit());
    std::string two = Bytes({0x41, 0, 0, 0, 0, 0x40});
    ASSERT_TRUE(SendAllRaw(sender.GetSocket(), two + two + two));
    for (int i = 0; i < 3; ++i) {
        PObject out;
        EXPECT_EQ(0, stream.Recv(receiver, out)) << i;
    }
    // Setting both bounds to 0 removes the limit.
    stream.SetRecvLimit(0, 0);
    EXPECT_FALSE(stream.HasRecvLimit());
}

TEST_F(StreamTest, ReceivedStringEndsAtEmbeddedNul)
{
    PObject out;
    // The announced length is 5, but the string stops at the NUL, leaving "ab".
    ASSERT_EQ(0, Decode(Bytes({0x10, 0x00, 0x05, 'a', 'b', 0, 'c', 'd'}), out));
    EXPECT_EQ(ustring("ab"), out.asString());
}

TEST_F(StreamTest, TooLongStringIsRefusedBeforeAnythingIsWritten)
{
    PObject ok(ustring(std::string(65535, 'x')));
    PObject too_long(ustring(std::string(65536, 'x')));
    // A 2-byte length field holds at most 65535, so a 65536-byte string is refused with -5.
    EXPECT_EQ(-5, stream.Send(sender, too_long));
    PObject as_key;
    as_key[ustring(std::string(70000, 'k'))] = 1;
    EXPECT_EQ(-5, stream.Send(sender, as_key));
    // The first message left nothing pending, while the second had already queued its map tag when
    // its key was refused.
    EXPECT_EQ(1u, sender.GetWritePending()) << "only the map tag of the second message";
    // Dropping that stray byte lets the next message start clean on the wire.
    sender.ClearWrite();
    std::thread writer([&] { EXPECT_EQ(0, stream.Send(sender, ok)); });
    PStream reader;
    PObject got;
    EXPECT_EQ(0, reader.Recv(receiver, got));
    writer.join();
    EXPECT_EQ(65535u, got.asString().length());
}

TEST_F(StreamTest, BinaryStretchOfAFileTravelsIntoTheTargetFile)
{
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>('a' + i % 26);
    std::string source = dir.write("source", content);
    PObject request;
    request["file"]["data"] = Binary(source, 1000, 200000);
    std::thread writer([&] { EXPECT_EQ(0, stream.Send(sender, request)); });
    PStream reader;
    PObject response;
    std::string target = dir.file("target");
    response["file"]["data"] = Binary(target, 0, 0);
    // The response's binary names the target file. Recv stores the stretch there and updates the
    // item in place, so its offset and length both reach 200000.
    EXPECT_EQ(0, reader.Recv(receiver, response));
    writer.join();
    EXPECT_EQ(content.substr(1000, 200000), readFile(target));
    const PObject::binary_type &b = response["file"]["data"].asBinary();
    EXPECT_EQ(200000u, b.offset);
    EXPECT_EQ(200000u, b.length);
    EXPECT_EQ(ustring(target), b.path);
}

TEST_F(StreamTest, StoringRulesForResumedTransfers)
{
    struct Case {
        const char *name;
        std::string existing;
        uint64_t offset, length;
        std::string expected;
    } cases[] = {
        {"offset 0 empties the file", "old content", 0, 0, "world"},
        {"offset equal to length appends", "hello", 5, 5, "helloworld"},
        {"offset below length cuts first", "helloXXXX", 5, 9, "helloworld"},
    };
    std::string source = dir.write("source", "world");
    for (const Case &c : cases) {
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        std::string target = dir.write("target", c.existing);
        ASSERT_EQ(0, stream.Send(a, Binary(source, 0, 5)));
        PObject into = Binary(target, c.offset, c.length);
        EXPECT_EQ(0, stream.Recv(b, into)) << c.name;
        EXPECT_EQ(c.expected, readFile(target)) << c.name;
        EXPECT_EQ(c.offset + 5, into.asBinary().offset) << c.name;
        EXPECT_EQ(c.offset + 5, into.asBinary().length) << c.name;
    }
}

TEST_F(StreamTest, EmptyBinaryCreatesTheFileAndKeepsTheOffset)
{
    std::string target = dir.write("target", "stale");
    PObject into = Binary(target, 0, 0);
    // A zero-length binary still truncates the target, so "stale" is gone.
    ASSERT_EQ(0, Decode(Bytes({0x30, 0, 0, 0, 0, 0, 0, 0, 0}), into));
    EXPECT_EQ("", readFile(target));
    EXPECT_EQ(0u, into.asBinary().offset);
    EXPECT_EQ(0u, into.asBinary().length);
}

TEST_F(StreamTest, BinaryWithoutTargetNeedsAReceiveLocation)
{
    PObject nowhere;
    // With no target in the object and no receive location set, Recv returns -1 and leaves the
    // binary empty.
    EXPECT_EQ(-1, Decode(Bytes({0x30, 0, 0, 0, 0, 0, 0, 0, 3, 'x', 'y', 'z'}), nowhere));
    EXPECT_TRUE(nowhere.asBinary().empty());
}

TEST_F(StreamTest, BinaryWithoutTargetGoesToTheReceiveLocation)
{
    stream.SetDefaultRecvLocation(dir.path());
    PObject into;
    ASSERT_EQ(0, Decode(Bytes({0x30, 0, 0, 0, 0, 0, 0, 0, 3, 'x', 'y', 'z'}), into));
    const PObject::binary_type &b = into.asBinary();
    // The stored file sits in the receive location under a generated name of 8 characters, so the
    // path length is the directory length plus 9.
    ASSERT_EQ(dir.path().size() + 9, b.path.length()) << b.path.c_str_utf8();
    EXPECT_EQ(0, b.path.find(ustring(dir.path() + "/")));
    EXPECT_EQ("xyz", readFile(b.path.c_str_utf8()));
    EXPECT_EQ(3u, b.length);
}

TEST_F(StreamTest, InterruptedBinaryRecordsWhatWasStored)
{
    std::string target = dir.file("partial");
    PObject into = Binary(target, 0, 0);
    // Announces 10 bytes, delivers 4, closes.
    EXPECT_EQ(-2, Decode(Bytes({0x30, 0, 0, 0, 0, 0, 0, 0, 10, 'a', 'b', 'c', 'd'}), into));
    // The 4 bytes that did arrive stay in the file, and offset and length record 4, so a later
    // transfer can resume there.
    EXPECT_EQ("abcd", readFile(target));
    EXPECT_EQ(4u, into.asBinary().offset);
    EXPECT_EQ(4u, into.asBinary().length);
}

TEST_F(StreamTest, HugeAnnouncedBinaryReservesNothing)
{
    std::string target = dir.file("huge");
    PObject into = Binary(target, 0, 0);
    // The announced length is about 2^63 bytes, but only 'a' arrives. Recv still returns -2 with
    // that one byte stored and no space taken for the announced size.
    EXPECT_EQ(-2, Decode(Bytes({0x30, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), into));
    EXPECT_EQ("a", readFile(target));
}

TEST_F(StreamTest, FileShorterThanItsBinaryIsRefused)
{
    std::string source = dir.write("short", "12345");
    // Offset 0 with length 10 and offset 3 with length 3 both run past the 5-byte file and give
    // -5. A missing file gives -1 instead.
    EXPECT_EQ(-5, stream.Send(sender, Binary(source, 0, 10)));
    EXPECT_EQ(-5, stream.Send(sender, Binary(source, 3, 3)));
    EXPECT_EQ(-1, stream.Send(sender, Binary(dir.file("missing"), 0, 1)));
}

TEST_F(StreamTest, DiskFullWhileStoringGivesMinus4)
{
    // Writes to /dev/full fail for lack of space, which Recv reports as -4.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // 100 bytes fit in one chunk, while 200000 span several 81920-byte chunks, so the failure is
    // met on both paths.
    for (uint64_t size : {100ull, 200000ull}) {
        Channel a, b;
        ASSERT_TRUE(MakeLoopbackPair(a, b));
        std::string source = dir.write("source", std::string(size, 'z'));
        std::thread writer([&] { stream.Send(a, Binary(source, 0, size)); });
        PStream reader;
        PObject into = Binary("/dev/full", 0, 0);
        EXPECT_EQ(-4, reader.Recv(b, into)) << size;
        // Closing the receiving end lets the writer thread's Send end once the reader has stopped,
        // so join does not hang.
        b.Close();
        writer.join();
    }
}

TEST_F(StreamTest, StatusShowsTheKeyPathAndProgressOfTheBinaryInTransfer)
{
    ustring path;
    uint64_t sent = 1, size = 1;
    // While nothing is in transfer, the path is empty and sent is 0. Both start at 1 so the writes
    // are visible.
    stream.GetStatus(path, sent, size);
    EXPECT_EQ(ustring(""), path);
    EXPECT_EQ(0u, sent);

    // 200000 bytes announced, 100000 delivered: the first 81920-byte chunk is stored and
    // the second one waits.
    const uint64_t total = 200000;
    std::string head = Bytes({0x42, 0x10, 0x00, 0x04}) + "file" + Bytes({0x42, 0x10, 0x00, 0x04}) +
                       "data" + Bytes({0x30, 0, 0, 0, 0, 0, 0x03, 0x0D, 0x40});
    ASSERT_TRUE(SendAllRaw(sender.GetSocket(), head + std::string(100000, 'q')));
    PObject response;
    response["file"]["data"] = Binary(dir.file("data"), 0, 0);
    int result = 1;
    std::thread reader([&] { result = stream.Recv(receiver, response); });
    // Status is polled for up to 5 seconds until the first chunk is stored.
    for (int i = 0; i < 500 && sent != 81920; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stream.GetStatus(path, sent, size);
    }
    EXPECT_EQ(ustring("file.file.data"), path);
    EXPECT_EQ(81920u, sent);
    EXPECT_EQ(total, size);
    // The rest of the binary and two end markers close both maps, so Recv can finish.
    ASSERT_TRUE(SendAllRaw(sender.GetSocket(), std::string(100000, 'q') + Bytes({0x40, 0x40})));
    reader.join();
    EXPECT_EQ(0, result);
    stream.GetStatus(path, sent, size);
    EXPECT_EQ(ustring(""), path);
    // Once Recv returns, the status is cleared again.
    EXPECT_EQ(0u, size);
    EXPECT_EQ(std::string(total, 'q'), readFile(dir.file("data")));
}

TEST(StreamVersionTest, ReportsOneZeroZero)
{
    // The starting values differ from the expected ones, so the checks show that GetVersion wrote
    // each of them.
    int major = 0, minor = 9, mini = 9;
    PStream::GetVersion(major, minor, mini);
    EXPECT_EQ(1, major);
    EXPECT_EQ(0, minor);
    EXPECT_EQ(0, mini);
}
