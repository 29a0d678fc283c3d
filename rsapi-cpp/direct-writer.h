// SPDX-License-Identifier: MPL-2.0
// Appends a long output past the page cache (O_DIRECT), for a file that is flushed when it
// is complete and not read again soon: its bytes go from the writer's buffer to the disk,
// instead of first filling the page cache, which on some machines (virtual ones notably)
// is several times slower than the disk itself.
#ifndef AEROLITH_RSAPI_DIRECT_WRITER_H
#define AEROLITH_RSAPI_DIRECT_WRITER_H

#include "rsapi-cpp/xio.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class DirectWriter
{
public:
    DirectWriter() = default;
    ~DirectWriter();
    DirectWriter(const DirectWriter &) = delete;
    DirectWriter &operator=(const DirectWriter &) = delete;

    // Opens path (created and empty) for direct writes from its start. False when the file
    // system refuses them; the caller then writes as usual. `fallback` is the caller's
    // descriptor of the same file: what direct writes cannot take goes through it, at its
    // place, and the descriptor is left at the end of what is written.
    bool open(const std::string &path, int fallback);
    bool isOpen() const { return direct.handle >= 0; }
    // Takes a copy of the bytes; whole aligned units of them go to a writer thread, the
    // rest waits for more. 0, or -1.
    int append(const uint8_t *bytes, size_t n);
    // Waits for the write in flight. A direct write the file system refuses is done again
    // through the fallback, with the bytes held back, and direct writing stops. 0, or -1.
    int wait();
    // Waits, then writes the bytes held back (less than one unit) through the fallback and
    // closes the direct descriptor. 0, or -1.
    int finish();

    // Tests: the direct descriptors opened from now on refuse every write, as a file
    // system that takes O_DIRECT at open but not the writes would.
    static void refuseWritesForTest(bool refuse);

private:
    struct Stage {
        std::unique_ptr<uint8_t, void (*)(void *)> bytes{nullptr, free};
        size_t capacity = 0;
    };
    bool reserve(Stage &stage, size_t n, size_t keep);
    int fallBack();
    void close();

    fd_t direct;
    fd_t fallback; // the caller's; not closed here
    fd_aio_t aio;
    Stage stage[2];
    int current = 0; // the stage being filled; the other may be in flight
    size_t held = 0; // bytes in the current stage
    uint64_t offset = 0; // bytes handed to direct writes so far
    uint64_t flight_offset = 0;
    size_t flight_length = 0;
};

#endif
