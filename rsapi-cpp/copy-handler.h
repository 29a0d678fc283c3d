// SPDX-License-Identifier: MPL-2.0
// Writes the input of a pass into a new file (an existing one is replaced). The
// writeback of a long output starts while it is written, as the file is usually flushed
// when the pass ends; a direct output is written past the page cache instead.
#ifndef AEROLITH_RSAPI_COPY_HANDLER_H
#define AEROLITH_RSAPI_COPY_HANDLER_H

#include <string>

#include "rsapi-cpp/direct-writer.h"
#include "rsapi-cpp/handler.h"
#include "rsapi-cpp/xio.h"

class CopyHandler : public RSHandler
{
public:
    // direct: the output is complete only once flushed and is not read again soon (a new
    // version about to be placed), so it goes past the page cache where the file system
    // allows that (DirectWriter).
    explicit CopyHandler(const std::string &path, bool direct = false)
        : file(path), want_direct(direct)
    {
    }
    ~CopyHandler() override { end(); }

    int begin() override;
    // Appends from the caller's bytes, which must stay untouched until wait().
    int update(const uint8_t *bytes, size_t n) override;
    int wait() override;
    int end() override;

private:
    std::string file;
    fd_t fd;
    fd_aio_t aio;
    bool want_direct;
    DirectWriter direct;
    // Bytes handed to the writer, and how far their writeback has been started.
    uint64_t written = 0;
    uint64_t written_back = 0;
};

#endif
