// SPDX-License-Identifier: MPL-2.0
#include "client/core/connection.h"

#include "log.h"

#include <ctime>

namespace
{

const char kComponent[] = "connection_debug";

// The wall clock in whole seconds, truncated to 32 bits to match the stored expire values.
uint32_t nowSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

// ---- ChannelStat ----

bool Connection::ChannelStat::isExpired() const
{
    // kNotConnected needs its own test: it is the largest 32-bit value, so no clock reading can
    // ever exceed it.
    return expire == kNotConnected || nowSeconds() > expire;
}

void Connection::ChannelStat::setExpired()
{
    // The stat is marked before Close runs. With no channel, Close goes to the shared BadChannel,
    // where it does nothing.
    expire = kNotConnected;
    getChannel().Close();
}

void Connection::ChannelStat::setAliveInterval(uint32_t alive)
{
    if (alive == 0) {
        setExpired();
        return;
    }
    // A huge interval must not wrap round to a time in the past or reach the value that
    // means "not connected".
    uint64_t until = static_cast<uint64_t>(nowSeconds()) + alive;
    // Example: at now 1000, alive 30 gives 1030. At now 1000, alive 0xFFFFFFFF gives a sum above
    // kNotConnected, so expire becomes kNotConnected - 1.
    expire = until >= kNotConnected ? kNotConnected - 1 : static_cast<uint32_t>(until);
}

Channel &Connection::ChannelStat::getChannel() const
{
    if (channel == nullptr) {
        // Callers can use the result without a null test; every data call on it then fails.
        return BadChannel::getInstance();
    }
    return *channel;
}

// ---- BadChannel ----

BadChannel &BadChannel::getInstance()
{
    // Never deleted: borrowers may still hold a reference while the process ends.
    static BadChannel *instance = new BadChannel();
    return *instance;
}

BadChannel::BadChannel() : Channel(DEFAULT_CAPACITY) {}

namespace
{

// Logs the caller's line and returns the failure code it is given: -2 for opening and data calls,
// -3 for the SSL conversion.
int badCall(int line, int result)
{
    Logger::LogMsg(Logger::L_CRIT, kComponent, "[CRIT] connection.cpp(%d): bad function in use\n",
                   line);
    return result;
}

} // namespace

int BadChannel::Open(const char *)
{
    return badCall(__LINE__, -2);
}

int BadChannel::Open(SOCKET, bool)
{
    return badCall(__LINE__, -2);
}

int BadChannel::Open(const char *, int)
{
    return badCall(__LINE__, -2);
}

int BadChannel::ConvertToSSLChannel(bool)
{
    return badCall(__LINE__, -3);
}

int BadChannel::ReadByte(uint8_t &)
{
    return badCall(__LINE__, -2);
}

int BadChannel::ReadInt16(uint16_t &)
{
    return badCall(__LINE__, -2);
}

int BadChannel::ReadInt32(uint32_t &)
{
    return badCall(__LINE__, -2);
}

int BadChannel::ReadInt64(uint64_t &)
{
    return badCall(__LINE__, -2);
}

int BadChannel::WriteByte(uint8_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::WriteInt16(uint16_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::WriteInt32(uint32_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::WriteInt64(uint64_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::Read(char *, size_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::Read(char *, size_t, size_t &got)
{
    // Reports zero bytes read before failing, so the caller's count is never stale.
    got = 0;
    return badCall(__LINE__, -2);
}

int BadChannel::Write(const char *, size_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::FlushWrite(size_t)
{
    return badCall(__LINE__, -2);
}

int BadChannel::ReadMore(int)
{
    return badCall(__LINE__, -2);
}

bool BadChannel::IsClosed()
{
    // The call is logged as a misuse but answers true, so the caller treats the channel as closed.
    badCall(__LINE__, 0);
    return true;
}

// The instance is shared by every thread: nothing may change its state.
int BadChannel::Close()
{
    return 0;
}

// These setters keep nothing for the same reason and, unlike the data calls, log nothing.
void BadChannel::SetTimeout(unsigned int) {}

void BadChannel::SetFlag(const volatile int *) {}

void BadChannel::SetFlag(const std::atomic<int> *) {}

void BadChannel::SetAllowUntrust(bool) {}

void BadChannel::SetSSLHostname(const ustring &) {}

void BadChannel::SetConnectionCAPath(const ustring &) {}

void BadChannel::ClearRead() {}

void BadChannel::ClearWrite() {}
