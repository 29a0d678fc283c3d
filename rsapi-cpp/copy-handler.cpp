// SPDX-License-Identifier: MPL-2.0
#include "rsapi-cpp/copy-handler.h"

// With direct set, the direct writer is opened on the same handle; otherwise updates go out as
// asynchronous writes.
int CopyHandler::begin()
{
    if (fd_open_write(file.c_str(), &fd) != 0)
        return -1;
    if (want_direct)
        direct.open(file, fd.handle);
    return 0;
}

int CopyHandler::update(const uint8_t *bytes, size_t n)
{
    // update fails if begin did not open the file.
    if (!fd_is_open(&fd))
        return -1;
    if (n == 0)
        return 0;
    written += n;
    if (direct.isOpen())
        return direct.append(bytes, n);
    return fd_aio_write(&aio, &fd, bytes, n);
}

int CopyHandler::wait()
{
    if (direct.isOpen())
        return direct.wait();
    if (fd_aio_wait(&aio) < 0)
        return -1;
    // Once at least FD_WRITEBACK_STEP bytes have built up since the last start, writeback of that
    // stretch begins.
    if (written - written_back >= FD_WRITEBACK_STEP) {
        fd_start_writeback(fd.handle, written_back, written - written_back);
        written_back = written;
    }
    return 0;
}

int CopyHandler::end()
{
    // Finishes the last outstanding write before closing, so no write is left pending on a closed
    // handle.
    int rc = direct.isOpen() ? direct.finish() : wait();
    fd_close(&fd);
    return rc;
}
