// SPDX-License-Identifier: MPL-2.0
// Channel: opening and closing, the circular read and write buffers, exact reads and
// flushing. The transports (plain socket, SSL) are in channel-transport.cpp, the SSL
// upgrade in channel-ssl.cpp.
#include "channel.h"

#include "error-code.h"
#include "log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace
{

const char *kComponent = "channel_debug";

uint64_t NowSeconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// True when the no-progress limit (0 = none) has run out since last_progress.
bool TimedOut(unsigned int limit, uint64_t last_progress)
{
    return limit != 0 && NowSeconds() - last_progress >= limit;
}

} // namespace

// Both buffers are cap bytes long, and positions in them are kept modulo capacity. The channel
// starts in plain mode with an invalid socket, so IsClosed is true until an Open succeeds.
Channel::Channel(uint32_t cap)
    : w_buf(new char[cap]), w_head(0), w_size(0), r_buf(new char[cap]), r_head(0), r_size(0),
      capacity(cap), channel_timeout(DEFAULT_TIMEOUT), flag(nullptr), atomic_flag(nullptr),
      m_isSSL(false), m_is_allowing_untrust(true), m_ssl_ctx(nullptr)
{
    m_timeout.tv_sec = 1;
    m_timeout.tv_usec = 0;
    m_ops.context.sock = INVALID_SOCKET;
    // The mode's function table must be in place before anything calls IsClosed, GetSocket or
    // Close, because those go through m_ops.
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
}

Channel::~Channel()
{
    // Only this class's own Close: a subclass's override is gone by now.
    Channel::Close();
    // The buffers are freed only after Close, because Close may still send pending bytes out of
    // w_buf.
    delete[] w_buf;
    delete[] r_buf;
}

// This overload takes any argument and opens nothing, so the channel stays as it was.
int Channel::Open(const char *)
{
    return ERR_OK;
}

// Takes over an existing socket. On any failure it returns without closing sock, so the socket
// stays the caller's to close. On success the channel owns it.
int Channel::Open(SOCKET sock, bool set_options)
{
    if (!IsClosed()) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): Open: Channel already opened [%d]\n", __LINE__,
                       GetSocket());
        Logger::LogMsg(Logger::L_WARNING, kComponent, "[WARNING] channel.cpp(%d): Open: %s\n",
                       __LINE__, GetErrorString(ERR_INVAL));
        return ERR_INVAL;
    }
    if (sock < 0)
        return ERR_INVAL;
    if (set_options) {
        if (SetLinger(sock, 1) < 0) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): Open: SetLinger to socket [%d] failed, %s\n",
                           __LINE__, sock, strerror(errno));
            return ERR_SYS;
        }
        if (SetNonBlock(sock) < 0) {
            Logger::LogMsg(
                Logger::L_WARNING, kComponent,
                "[WARNING] channel.cpp(%d): Open: SetNonBlock to socket [%d] failed, %s\n",
                __LINE__, sock, strerror(errno));
            return ERR_SYS;
        }
    }
    TakeSocket(sock);
    return ERR_OK;
}

// Accepts only a numeric IPv4 address, since inet_pton is called with AF_INET. Once the socket
// exists, every failure path closes it here before returning.
int Channel::Open(const char *ip, int port)
{
    struct in_addr addr;
    if (ip == nullptr || port < 0 || inet_pton(AF_INET, ip, &addr) != 1)
        return ERR_INVAL;
    if (!IsClosed())
        return ERR_INVAL;
    m_failure_text.clear();
    m_issuer_unknown = false;
    SOCKET sock = CreateSock();
    if (sock < 0)
        return ERR_IO;
    if (SetLinger(sock, 1) < 0 || SetNonBlock(sock) < 0) {
        ::close(sock);
        return ERR_SYS;
    }
    // Cleared so that the errno of this connect attempt alone decides whether a reason is appended
    // to the failure text.
    m_connect_errno = 0;
    if (ConnectWithTimeout(sock, ip, port) < 0) {
        ::close(sock);
        m_failure_text = std::string("cannot reach ") + ip + ":" + std::to_string(port);
        if (m_connect_errno != 0)
            m_failure_text += std::string(" (") + strerror(m_connect_errno) + ")";
        return ERR_IO;
    }
    TakeSocket(sock);
    return ERR_OK;
}

// Bytes buffered for an earlier connection are dropped and plain mode is restored before the new
// socket is stored, so no leftovers reach the new peer.
void Channel::TakeSocket(SOCKET sock)
{
    ClearRead();
    ClearWrite();
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
    m_ops.context.sock = sock;
}

// Pending writes are sent first (want 0 means all of them). If that fails, both buffers are
// dropped and the transport is closed anyway. The state reset that follows runs even on an already
// closed channel, and the result is always ERR_OK; a flush error is only logged.
int Channel::Close()
{
    if (!IsClosed()) {
        int ret = FlushWrite(0);
        if (ret < 0) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): FlushWrite: %s\n", __LINE__,
                           GetErrorString(ret));
            ClearRead();
            ClearWrite();
        }
        m_ops.close(this);
    }
    ClearRead();
    ClearWrite();
    m_isSSL = false;
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
    m_ops.context.sock = INVALID_SOCKET;
    return ERR_OK;
}

bool Channel::IsClosed()
{
    return m_ops.isInvalid(this);
}

SOCKET Channel::GetSocket() const
{
    return m_ops.isInvalid(this) ? INVALID_SOCKET : m_ops.get_fd(this);
}

void Channel::SetTimeout(unsigned int seconds)
{
    channel_timeout = seconds;
}

// Only one abort source is kept: setting one kind of flag clears the other, and passing nullptr
// turns abort checks off.
void Channel::SetFlag(const volatile int *f)
{
    flag = f;
    atomic_flag = nullptr;
}

void Channel::SetFlag(const std::atomic<int> *f)
{
    atomic_flag = f;
    flag = nullptr;
}

// Any non-zero value means abort. ReadMore, ReadDirect and FlushWrite check it once per loop turn,
// so an abort is seen between transport calls, not during one.
bool Channel::IsAborted() const
{
    if (atomic_flag != nullptr)
        return atomic_flag->load(std::memory_order_relaxed) != 0;
    // The flag is written by another thread: read it atomically.
    return flag != nullptr && __atomic_load_n(const_cast<const int *>(flag), __ATOMIC_RELAXED) != 0;
}

int Channel::GetPeerInfo(ustring &, int &)
{
    return ERR_SYS;
}

void Channel::ClearRead()
{
    r_head = 0;
    r_size = 0;
}

void Channel::ClearWrite()
{
    w_head = 0;
    w_size = 0;
}

// Receives until at least want new bytes are buffered. It may take more, up to the free room, and
// that surplus stays buffered. It returns 0 or a negative code, and bytes received before an error
// remain counted in r_size.
int Channel::ReadMore(int want)
{
    if (want <= 0)
        return 0;
    uint64_t last_progress = NowSeconds();
    int got = 0;
    while (got < want) {
        if (IsAborted())
            return ERR_INT;
        // With nothing buffered, starting over at 0 makes the whole buffer one contiguous free
        // stretch.
        if (r_size == 0)
            r_head = 0;
        // The largest free stretch that follows the unread data without wrapping.
        uint32_t tail = (r_head + r_size) % capacity;
        // With capacity 8: head 2 and size 3 give tail 5 and room 3. Head 6 and size 4 wrap to
        // tail 2, so room is 6-2=4. A full buffer (size 8, head 0) gives tail 0, and since size is
        // not below capacity, room is 0.
        uint32_t room = tail >= r_head && r_size < capacity ? capacity - tail : r_head - tail;
        // A full buffer with want still unmet ends the read. Read only calls this after CopyOut
        // has emptied the buffer and with need below capacity.
        if (room == 0)
            return ERR_INVAL;
        // A 0 from ReceiveSome means nothing arrived yet but time remains, so the loop simply
        // tries again.
        int ret = ReceiveSome(r_buf + tail, room, last_progress);
        if (ret < 0)
            return ret;
        r_size += ret;
        got += ret;
    }
    return 0;
}

// One receive of a read loop: the count received, 0 when nothing came yet but the
// channel's timeout has not run out since last_progress, or a negative code. The
// transports give a positive count or a negative code, never 0.
int Channel::ReceiveSome(char *dst, size_t room, uint64_t &last_progress)
{
    int ret = m_ops.read(this, dst, room);
    if (ret > 0) {
        // Each successful receive restarts the clock, so channel_timeout limits the gap between
        // receives, not the length of the whole read.
        last_progress = NowSeconds();
        return ret;
    }
    if (ret != ERR_TIMEOUT)
        return ret;
    // NowSeconds counts whole seconds, so a limit of 1 can expire after only a fraction of a
    // second: progress at 5.9 s is recorded as 5, and a check at 6.0 s gives 6-5=1.
    if (TimedOut(channel_timeout, last_progress)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] channel.cpp(%d): ReadMore: Channel timeout for %u seconed\n",
                       __LINE__, channel_timeout);
        return ERR_TIMEOUT;
    }
    return 0;
}

// Copies up to n buffered bytes (the data may wrap around the end of the buffer).
int Channel::CopyOut(char *buf, size_t n)
{
    size_t take = std::min<size_t>(n, r_size);
    // With capacity 8, head 6, size 4 and n 5: take is 4, first is 2 (positions 6..7), then 2
    // bytes come from 0..1. Head becomes (6+4)%8=2, size becomes 0, and head is reset to 0.
    size_t first = std::min<size_t>(take, capacity - r_head);
    memcpy(buf, r_buf + r_head, first);
    memcpy(buf + first, r_buf, take - first);
    r_head = static_cast<uint32_t>((r_head + take) % capacity);
    r_size -= static_cast<uint32_t>(take);
    if (r_size == 0)
        r_head = 0;
    return static_cast<int>(take);
}

// Delivers exactly n bytes or fails. got reports how many reached buf even when an error is
// returned, and a closed channel gives ERR_IO with got 0.
int Channel::Read(char *buf, size_t n, size_t &got)
{
    got = 0;
    if (IsClosed())
        return ERR_IO;
    if (n == 0) {
        // Nothing to deliver; the transport reports the empty request.
        return m_ops.read(this, buf, 0);
    }
    // Buffered bytes go first. If fewer than n were buffered, the buffer is empty afterwards,
    // which keeps the byte order right for the direct path below.
    got = CopyOut(buf, n);
    while (got < n) {
        // A whole buffer-full or more still missing: receive straight into the caller's
        // memory rather than through the (now empty) read buffer.
        if (n - got >= capacity)
            return ReadDirect(buf, n, got);
        size_t need = n - got;
        int ret = ReadMore(static_cast<int>(need));
        // Copied before ret is checked, so bytes received just before an error still reach the
        // caller and are counted in got.
        got += CopyOut(buf + got, n - got);
        if (ret < 0)
            return ret;
    }
    return ERR_OK;
}

// Entered only with an empty read buffer. It fills the caller's memory from offset got and uses
// the same no-progress timeout and abort checks as ReadMore.
int Channel::ReadDirect(char *buf, size_t n, size_t &got)
{
    uint64_t last_progress = NowSeconds();
    while (got < n) {
        if (IsAborted())
            return ERR_INT;
        int ret = ReceiveSome(buf + got, n - got, last_progress);
        if (ret < 0)
            return ret;
        got += ret;
    }
    return ERR_OK;
}

int Channel::Read(char *buf, size_t n)
{
    size_t got = 0;
    return Read(buf, n, got);
}

int Channel::ReadByte(uint8_t &value)
{
    return Read(reinterpret_cast<char *>(&value), 1);
}

// Network order is big-endian: bytes 01 02 give 0x0102. On failure, value is left unchanged.
int Channel::ReadInt16(uint16_t &value)
{
    uint16_t raw = 0;
    int ret = Read(reinterpret_cast<char *>(&raw), sizeof(raw));
    if (ret == ERR_OK)
        value = ntohs(raw);
    return ret;
}

int Channel::ReadInt32(uint32_t &value)
{
    uint32_t raw = 0;
    int ret = Read(reinterpret_cast<char *>(&raw), sizeof(raw));
    if (ret == ERR_OK)
        value = ntohl(raw);
    return ret;
}

// Assembled big-endian by hand: bytes 00 00 00 00 00 00 01 00 give 256.
int Channel::ReadInt64(uint64_t &value)
{
    unsigned char raw[8];
    int ret = Read(reinterpret_cast<char *>(raw), sizeof(raw));
    if (ret == ERR_OK) {
        value = 0;
        for (unsigned char byte : raw)
            value = (value << 8) | byte;
    }
    return ret;
}

// The Write helpers only buffer the bytes. Nothing is sent until FlushWrite, Close, or a Write
// that does not fit in the buffer.
int Channel::WriteByte(uint8_t value)
{
    return Write(reinterpret_cast<const char *>(&value), 1);
}

int Channel::WriteInt16(uint16_t value)
{
    uint16_t raw = htons(value);
    return Write(reinterpret_cast<const char *>(&raw), sizeof(raw));
}

int Channel::WriteInt32(uint32_t value)
{
    uint32_t raw = htonl(value);
    return Write(reinterpret_cast<const char *>(&raw), sizeof(raw));
}

// Filled from the last byte backwards, so 256 is written as 00 00 00 00 00 00 01 00.
int Channel::WriteInt64(uint64_t value)
{
    unsigned char raw[8];
    for (int i = 7; i >= 0; --i) {
        raw[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return Write(reinterpret_cast<const char *>(raw), sizeof(raw));
}

// The caller must ensure that n is at most capacity - w_size. With capacity 8, head 5, size 2 and
// n 4: tail is 7, 1 byte goes to position 7 and 3 bytes to 0..2, and size becomes 6.
void Channel::AppendToWriteBuffer(const char *buf, size_t n)
{
    if (w_size == 0)
        w_head = 0;
    uint32_t tail = (w_head + w_size) % capacity;
    size_t first = std::min<size_t>(n, capacity - tail);
    memcpy(w_buf + tail, buf, first);
    memcpy(w_buf, buf + first, n - first);
    w_size += static_cast<uint32_t>(n);
}

// A block larger than capacity is refused before the closed check. ERR_OK means the bytes were
// buffered or handed to the socket, not that they were delivered.
int Channel::Write(const char *buf, size_t n)
{
    if (n > capacity) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): Write: Exceed maximum data block size\n",
                       __LINE__);
        return ERR_INVAL;
    }
    if (IsClosed())
        return ERR_IO;
    if (n > capacity - w_size) {
        // The block does not fit behind the pending bytes: send those, then hand the socket
        // as much of the block as it takes at once, straight from the caller's memory, and
        // buffer only the rest. Large items thus cross without an extra copy.
        int ret = FlushWrite(0);
        if (ret >= 0) {
            // A wait that ran out only means the socket took nothing yet: the (now empty)
            // buffer holds the block.
            ret = m_ops.write(this, buf, n);
            if (ret == ERR_TIMEOUT)
                ret = 0;
            buf += ret > 0 ? ret : 0;
            n -= ret > 0 ? static_cast<size_t>(ret) : 0;
        }
        // On failure the unsent pending bytes stay buffered, and none of this block is added.
        if (ret < 0) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): Write: FlushWrite failed\n", __LINE__);
            return ret;
        }
    }
    // After a successful FlushWrite(0) the buffer is empty and n is at most capacity, so the rest
    // always fits.
    AppendToWriteBuffer(buf, n);
    return ERR_OK;
}

// Sends at least want pending bytes; 0 or a count above w_size means all of them. A closed channel
// counts as success only when nothing is pending.
int Channel::FlushWrite(size_t want)
{
    if (IsClosed())
        return w_size == 0 ? ERR_OK : ERR_IO;
    if (want == 0 || want > w_size)
        want = w_size;
    uint64_t last_progress = NowSeconds();
    size_t sent = 0;
    while (sent < want) {
        if (IsAborted())
            return ERR_INT;
        // Each write covers the contiguous stretch from head to the end of the data or of the
        // buffer. With capacity 8, head 6 and size 4, 2 bytes go first, head wraps to 0, then the
        // other 2 follow. The total sent may exceed want.
        uint32_t stretch = std::min<uint32_t>(w_size, capacity - w_head);
        int ret = m_ops.write(this, w_buf + w_head, stretch);
        if (ret > 0) {
            sent += ret;
            w_head += ret;
            w_size -= ret;
            if (w_head == capacity || w_size == 0)
                w_head = 0;
            last_progress = NowSeconds();
            continue;
        }
        if (ret != ERR_TIMEOUT)
            return ret;
        if (TimedOut(channel_timeout, last_progress)) {
            Logger::LogMsg(
                Logger::L_WARNING, kComponent,
                "[WARNING] channel.cpp(%d): FlushWrite: Channel timeout for %u seconds\n", __LINE__,
                channel_timeout);
            return ERR_TIMEOUT;
        }
    }
    return ERR_OK;
}

// Reverses the byte order whatever the host's order is: 0x0102 becomes 0x0201.
uint64_t Channel::Convert(uint64_t value)
{
    return __builtin_bswap64(value);
}
uint32_t Channel::Convert(uint32_t value)
{
    return __builtin_bswap32(value);
}
uint16_t Channel::Convert(uint16_t value)
{
    return __builtin_bswap16(value);
}

// Any mode other than CHANNEL_SSL_MODE selects plain. All five operations change together, and
// m_ops.context is not touched.
void Channel::SwitchChannelOp(int mode)
{
    if (mode == CHANNEL_SSL_MODE) {
        m_ops.read = SSLRead;
        m_ops.write = SSLWrite;
        m_ops.get_fd = SSLGetFd;
        m_ops.close = SSLClose;
        m_ops.isInvalid = SSLIsInvalid;
    } else {
        m_ops.read = PlainRead;
        m_ops.write = PlainWrite;
        m_ops.get_fd = PlainGetFd;
        m_ops.close = PlainClose;
        m_ops.isInvalid = PlainIsInvalid;
    }
}
