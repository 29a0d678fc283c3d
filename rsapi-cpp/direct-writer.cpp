// SPDX-License-Identifier: MPL-2.0
#include "rsapi-cpp/direct-writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Direct writes need addresses, sizes and offsets in units of the device's logical block;
// 4096 covers the usual 512 and 4096.
const size_t kUnit = 4096;
// Fewer, larger writes: the bytes wait until this many whole units are held.
const size_t kMinWrite = 256 * 1024;

std::atomic<bool> g_refuse_writes{false};

size_t RoundUp(size_t n)
{
    return (n + kUnit - 1) / kUnit * kUnit;
}

} // namespace

DirectWriter::~DirectWriter()
{
    fd_aio_wait(&aio);
    close();
}

void DirectWriter::close()
{
    if (direct.handle >= 0)
        ::close(direct.handle);
    direct.handle = -1;
}

void DirectWriter::refuseWritesForTest(bool refuse)
{
    g_refuse_writes.store(refuse);
}

bool DirectWriter::open(const std::string &path, int fallback_handle)
{
    fallback.handle = fallback_handle;
    int mode = g_refuse_writes.load() ? O_RDONLY : O_WRONLY;
    int h = ::open(path.c_str(), mode | O_DIRECT | O_CLOEXEC);
    if (h < 0)
        return false;
    direct.handle = h;
    return true;
}

bool DirectWriter::reserve(Stage &stage, size_t n, size_t keep)
{
    if (stage.capacity >= n)
        return true;
    size_t capacity = RoundUp(n);
    void *p = nullptr;
    if (posix_memalign(&p, kUnit, capacity) != 0)
        return false;
    if (keep > 0)
        memcpy(p, stage.bytes.get(), keep);
    stage.bytes.reset(static_cast<uint8_t *>(p));
    stage.capacity = capacity;
    return true;
}

int DirectWriter::append(const uint8_t *bytes, size_t n)
{
    if (n == 0)
        return 0;
    Stage &cur = stage[current];
    if (!reserve(cur, held + n, held))
        return -1;
    memcpy(cur.bytes.get() + held, bytes, n);
    held += n;
    size_t whole = held / kUnit * kUnit;
    if (whole < kMinWrite)
        return 0;
    // The remainder starts the other stage, which is not in flight: the caller waits for
    // each write before it appends again.
    Stage &next = stage[1 - current];
    if (!reserve(next, held - whole, 0))
        return -1;
    if (held > whole)
        memcpy(next.bytes.get(), cur.bytes.get() + whole, held - whole);
    flight_offset = offset;
    flight_length = whole;
    offset += whole;
    held -= whole;
    current = 1 - current;
    if (fd_aio_write(&aio, &direct, stage[1 - current].bytes.get(), whole) == 0)
        return 0;
    return fallBack(); // a write done in place was refused at once
}

int DirectWriter::fallBack()
{
    fprintf(stderr, "direct-writer.cpp (%d): direct write refused, writing through the cache\n",
            __LINE__);
    // Whatever the refused write left is cut off; its bytes, then the held ones, are
    // appended through the caller's descriptor.
    close();
    if (ftruncate(fallback.handle, static_cast<off_t>(flight_offset)) != 0 ||
        fd_seek(&fallback, flight_offset) != 0 ||
        fd_write(&fallback, stage[1 - current].bytes.get(), flight_length) < 0 ||
        fd_write(&fallback, stage[current].bytes.get(), held) < 0)
        return -1;
    held = 0;
    flight_length = 0;
    return 0;
}

int DirectWriter::wait()
{
    if (fd_aio_wait(&aio) >= 0) {
        flight_length = 0;
        return 0;
    }
    return fallBack();
}

int DirectWriter::finish()
{
    int rc = wait();
    if (rc == 0 && isOpen() && held > 0 &&
        (fd_seek(&fallback, offset) != 0 ||
         fd_write(&fallback, stage[current].bytes.get(), held) < 0))
        rc = -1;
    held = 0;
    close();
    return rc;
}
