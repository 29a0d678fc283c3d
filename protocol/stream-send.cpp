// SPDX-License-Identifier: MPL-2.0
// PStream: writing items onto a channel.
#include "protocol/stream.h"
#include "protocol/stream-log.h"

#include "channel.h"
#include "log.h"

#include <cinttypes>
#include <memory>
#include <new>

namespace
{

// The INFO progress line of a file body is written each time the count of bytes sent passes a
// multiple of this step.
const uint64_t kProgressLogStep = 104857600; // 100 MiB

// Picks the smallest of 1, 2, 4 or 8 bytes that holds value: 300 is at least 0x100 but below
// 0x10000, so it takes 2 bytes. Widths 3, 5, 6 and 7 are never produced.
unsigned int IntegerWidth(uint64_t value)
{
    if (value < 0x100)
        return 1;
    if (value < 0x10000)
        return 2;
    if (value < 0x100000000ULL)
        return 4;
    return 8;
}

bool DumpEnabled()
{
    return Logger::IsEnabled(Logger::L_DEBUG, PStreamComponent());
}

} // namespace

// A type outside the six known ones writes nothing and returns -1.
int PStream::SendObject(Channel &channel, const PObject &object)
{
    switch (object.getType()) {
    case PObject::TYPE_NULL:
        return SendNull(channel);
    case PObject::TYPE_INTEGER:
        return Send(channel, object.asUInt64());
    case PObject::TYPE_STRING:
        return Send(channel, object.asString());
    case PObject::TYPE_MAP:
        return Send(channel, object.asMap());
    case PObject::TYPE_ARRAY:
        return Send(channel, object.asArray());
    case PObject::TYPE_BINARY:
        return Send(channel, object.asBinary());
    default:
        return -1;
    }
}

int PStream::SendNull(Channel &channel)
{
    SetProgress(0, 0);
    // The null item is its tag and a length byte of 0; the receiver rejects any other length.
    const char item[2] = {TAG_NULL, 0};
    int ret = channel.Write(item, sizeof(item));
    return ret < 0 ? ChannelFailure(__LINE__, ret) : 0;
}

// The integer goes out as tag, width byte, then the value's bytes most significant first: 300
// becomes TAG_INTEGER, 2, 0x01, 0x2C. The receiver shifts them back together in the same order.
int PStream::Send(Channel &channel, uint64_t value)
{
    SetProgress(0, 0);
    unsigned int width = IntegerWidth(value);
    // Room for the tag, the width byte and at most 8 value bytes.
    char item[2 + 8];
    item[0] = TAG_INTEGER;
    item[1] = static_cast<char>(width);
    for (unsigned int i = 0; i < width; ++i)
        item[2 + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    int ret = channel.Write(item, 2 + width);
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    if (DumpEnabled())
        Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%s%llu\n", Indent(),
                       static_cast<unsigned long long>(value));
    return 0;
}

int PStream::Send(Channel &channel, const ustring &text)
{
    SetProgress(0, 0);
    // The count field is 16 bits wide: a longer text would be cut and the peer would read
    // its tail as items.
    if (text.length() > 0xFFFF) {
        Logger::LogMsg(Logger::L_ERR, PStreamComponent(),
                       "[ERROR] stream.cpp(%d): string of %llu bytes is too long to send\n",
                       __LINE__, static_cast<unsigned long long>(text.length()));
        return -5;
    }
    // Tag, 16-bit count, then the bytes. An empty text sends only tag and count.
    int ret = channel.WriteByte(TAG_STRING);
    if (ret >= 0)
        ret = channel.WriteInt16(static_cast<uint16_t>(text.length()));
    if (ret >= 0 && !text.empty())
        ret = channel.Write(text.c_str_utf8(), text.length());
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    if (DumpEnabled())
        Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%s\"%s\"\n", Indent(),
                       text.c_str_utf8());
    return 0;
}

int PStream::Send(Channel &channel, const PObject::map_type &map)
{
    int ret = channel.WriteByte(TAG_MAP);
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%s{\n", Indent());
    ++indent;
    // Each key is written through Send(text), so it carries its own TAG_STRING, which the receiver
    // requires before every map value.
    for (const auto &entry : map) {
        const ustring &key = entry.first;
        // A leading "_" only orders the key in memory; it does not travel.
        ustring wire_key = !key.empty() && key[0] == '_' ? key.substr(1) : key;
        ret = Send(channel, wire_key);
        if (ret < 0)
            return ret;
        // The key is pushed only after it is on the wire, so the history names the value that is
        // in flight while it is sent.
        PushKey(wire_key);
        ret = SendObject(channel, entry.second);
        if (ret < 0)
            return ret; // the key stays on the history for the error stack
        PopKey();
    }
    ret = channel.WriteByte(TAG_END);
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    // On a failed entry or end tag indent stays raised; the caller's EndSend sets it back to 0.
    --indent;
    Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%s}\n", Indent());
    return 0;
}

int PStream::Send(Channel &channel, const PObject::array_type &array)
{
    int ret = channel.WriteByte(TAG_ARRAY);
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%s[\n", Indent());
    ++indent;
    for (const PObject &element : array) {
        ret = SendObject(channel, element);
        if (ret < 0)
            return ret;
    }
    ret = channel.WriteByte(TAG_END);
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    --indent;
    Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%s]\n", Indent());
    return 0;
}

// An item with bytes in memory sends from them and ignores its path; otherwise the file at path is
// read from offset.
int PStream::Send(Channel &channel, const PObject::binary_type &binary)
{
    // Checks offset + length against the size without adding them, so a huge length cannot wrap:
    // with size 10 and offset 4, a length of 7 is above 6 and is rejected.
    if (binary.bytes && (binary.offset > binary.bytes->size() ||
                         binary.length > binary.bytes->size() - binary.offset)) {
        Logger::LogMsg(Logger::L_ERR, PStreamComponent(),
                       "[ERROR] stream.cpp(%d): binary item beyond its bytes\n", __LINE__);
        return -5;
    }
    int ret = channel.WriteByte(TAG_BINARY);
    if (ret >= 0)
        ret = channel.WriteInt64(binary.length);
    if (ret < 0)
        return ChannelFailure(__LINE__, ret);
    if (binary.bytes) {
        SetProgress(0, binary.length);
        // The whole in-memory length is throttled at once, before the single write.
        ret = channel.ThrottleSend(static_cast<size_t>(binary.length));
        if (ret < 0)
            return ChannelFailure(__LINE__, ret);
        ret = binary.length == 0 ? 0
                                 : channel.Write(binary.bytes->data() + binary.offset,
                                                 static_cast<size_t>(binary.length));
        if (ret < 0)
            return ChannelFailure(__LINE__, ret);
        SetProgress(binary.length, binary.length);
        return 0;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[TRANSFER_BUFFER_SIZE]);
    if (!buf) {
        Logger::LogMsg(Logger::L_ERR, PStreamComponent(), "[ERROR] stream.cpp(%d): malloc error\n",
                       __LINE__);
        return -1;
    }
    // Opening for reading fails on anything but a regular file, so a pipe or device at path gives
    // -1 here.
    FILE *fp = PStreamOpenFile(binary.path, "rb");
    if (fp == nullptr) {
        Logger::LogMsg(Logger::L_ERR, PStreamComponent(),
                       "[ERROR] stream.cpp(%d): fopen(%s) error\n", __LINE__,
                       binary.path.c_str_utf8());
        return -1;
    }
    ret = SendBinaryBody(channel, fp, binary, buf.get());
    fclose(fp);
    return ret;
}

int PStream::SendBinaryBody(Channel &channel, FILE *fp, const PObject::binary_type &binary,
                            char *buf)
{
    // An offset above INT64_MAX would turn negative as off_t, so it is refused before seeking.
    if (binary.offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(fp, static_cast<off_t>(binary.offset), SEEK_SET) != 0) {
        Logger::LogMsg(Logger::L_ERR, PStreamComponent(), "[ERROR] stream.cpp(%d): fseek error\n",
                       __LINE__);
        return -1;
    }
    SetProgress(0, binary.length);
    uint64_t done = 0;
    while (done < binary.length) {
        // The piece is the remaining length or the buffer size, whichever is smaller, as shaped by
        // the channel for sending.
        size_t want = channel.ShapedPiece(true, binary.length - done < TRANSFER_BUFFER_SIZE
                                                    ? static_cast<size_t>(binary.length - done)
                                                    : TRANSFER_BUFFER_SIZE);
        size_t got = fread(buf, 1, want, fp);
        // A short read without an error is the end of the file; what was read is still sent, then
        // the loop stops below.
        if (got < want && ferror(fp)) {
            Logger::LogMsg(Logger::L_ERR, PStreamComponent(),
                           "[ERROR] stream.cpp(%d): fread error\n", __LINE__);
            return -1;
        }
        if (got > 0) {
            // File content waits for its share of the bandwidth limits.
            int ret = channel.ThrottleSend(got);
            if (ret >= 0)
                ret = channel.Write(buf, got);
            if (ret < 0)
                return ChannelFailure(__LINE__, ret);
        }
        done += got;
        SetProgress(done, binary.length);
        // Pieces are smaller under a bandwidth limit: log where a step is crossed.
        if (got > 0 && (done - got) / kProgressLogStep != done / kProgressLogStep)
            Logger::LogMsg(Logger::L_INFO, PStreamComponent(),
                           "[INFO] stream.cpp(%d): sending %s ... (%llu / %llu)\n", __LINE__,
                           binary.path.c_str_utf8(), static_cast<unsigned long long>(done),
                           static_cast<unsigned long long>(binary.length));
        // The file ended before the announced length; the check after the loop returns -5.
        if (got < want)
            break;
    }
    // The tag and length already on the channel announced binary.length bytes, but fewer were
    // sent.
    if (done < binary.length) {
        Logger::LogMsg(Logger::L_ERR, PStreamComponent(),
                       "[ERROR] stream.cpp(%d): file length is incorrect.\n", __LINE__);
        return -5;
    }
    // The debug dump of a file body comes only after all of it was written.
    if (DumpEnabled())
        Logger::LogMsg(Logger::L_DEBUG, PStreamComponent(), "%sbinary, %llu bytes\n", Indent(),
                       static_cast<unsigned long long>(binary.length));
    return 0;
}
