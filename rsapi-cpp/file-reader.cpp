// SPDX-License-Identifier: MPL-2.0
#include "rsapi-cpp/file-reader.h"

#include "rsapi-cpp/xio.h"

#include <cstring>

void FileReader::setCopyHandler(const ustring &path, bool direct)
{
    // Setting a handler again destroys the one set before; each setter works the same way.
    copy_handler.reset(new CopyHandler(path.c_str_utf8(), direct));
}

void FileReader::setMD4HashHandler(ustring *text)
{
    md4_hash_handler.reset(new MD4HashHandler(text));
}

void FileReader::setSignatureHandler(const ustring &path, uint32_t block_size, uint32_t hash_size)
{
    signature_handler.reset(new SignatureHandler(path.c_str_utf8()));
    signature_handler->setBlockSize(block_size);
    signature_handler->setHashSize(hash_size);
}

void FileReader::setDeltaHandler(const ustring &delta_path, const ustring &signature_path)
{
    delta_handler.reset(new DeltaHandler(delta_path.c_str_utf8(), signature_path.c_str_utf8()));
}

// Fills the first empty slot. A null handler takes no slot and gives ERROR_ARGUMENT, as does a
// full table; the same handler added twice takes two slots and is called twice per pass.
int FileReader::addHandler(RSHandler *handler)
{
    for (RSHandler *&slot : extra_handlers)
        if (slot == nullptr) {
            slot = handler;
            return handler ? 0 : ERROR_ARGUMENT;
        }
    return ERROR_ARGUMENT;
}

// Every present handler is called even after one has failed.
template <class F> int FileReader::forEach(F &&call)
{
    // Null entries are skipped. Any failure is reported as ERROR_HANDLER_CALL, not as the
    // handler's own code.
    RSHandler *handlers[] = {copy_handler.get(),     delta_handler.get(),
                             signature_handler.get(), md4_hash_handler.get(),
                             extra_handlers[0],       extra_handlers[1]};
    static_assert(MAX_EXTRA_HANDLERS == 2, "every added handler is listed");
    int rc = 0;
    for (RSHandler *h : handlers)
        if (h && call(h) != 0)
            rc = ERROR_HANDLER_CALL;
    return rc;
}

int FileReader::begin()
{
    return forEach([](RSHandler *h) { return h->begin(); });
}

namespace
{
// Pieces smaller than this are computed in place: a helper thread would cost more than it
// saves on them.
constexpr size_t LANE_MIN_PIECE = 256 * 1024;
} // namespace

int FileReader::update(const uint8_t *bytes, size_t n)
{
    int rc = 0;
    if (copy_handler && copy_handler->update(bytes, n) != 0)
        rc = ERROR_HANDLER_CALL;
    // The copy handler has run above, in place on the caller's thread; the computing handlers go,
    // in this order, to the lane of the same index, so each one always runs on the same helper
    // thread.
    RSHandler *computing[] = {delta_handler.get(), signature_handler.get(),
                              md4_hash_handler.get(), extra_handlers[0], extra_handlers[1]};
    static_assert(sizeof(computing) / sizeof(computing[0]) == sizeof(lanes) / sizeof(lanes[0]),
                  "one lane per computing handler");
    for (size_t i = 0; i < sizeof(computing) / sizeof(computing[0]); ++i) {
        RSHandler *h = computing[i];
        if (h == nullptr)
            continue;
        // A full piece of PIECE_SIZE (1 MiB) goes to a lane, while a 100 KiB tail is computed in
        // place. A lane's result comes back only through finishLanes().
        if (n >= LANE_MIN_PIECE)
            lanes[i].start(h, bytes, n);
        else if (h->update(bytes, n) != 0)
            rc = ERROR_HANDLER_CALL;
    }
    return rc;
}

// Waits on every lane, even after one has failed, so no helper thread still reads the bytes once
// this returns.
int FileReader::finishLanes()
{
    int rc = 0;
    for (HandlerLane &lane : lanes)
        if (lane.finish() != 0)
            rc = ERROR_HANDLER_CALL;
    return rc;
}

// Lanes first: each handler's update() must be done before its own wait() completes what that
// update left in flight. Either failure gives ERROR_HANDLER_CALL.
int FileReader::wait()
{
    const int rc = finishLanes();
    const int waited = forEach([](RSHandler *h) { return h->wait(); });
    return rc != 0 ? rc : waited;
}

int FileReader::end()
{
    // A failed update may leave work in flight that the caller never waited for.
    finishLanes();
    return forEach([](RSHandler *h) { return h->end(); });
}

// Only a signature the delta reader calls malformed (-5) is passed through; an unreadable one (-2)
// and every other handler failure become ERROR_HANDLER_CALL.
int FileReader::beginFailureCode() const
{
    if (delta_handler && delta_handler->beginError() == ERROR_FILE_FORMAT)
        return ERROR_FILE_FORMAT;
    return ERROR_HANDLER_CALL;
}

int SimpleFileReader::readFile()
{
    if (file.empty())
        return ERROR_ARGUMENT;
    int code = 0;
    fd_t input;
    // Two buffers: the next piece is read into one while the handlers work on the other.
    std::unique_ptr<uint8_t[]> buffers[2];
    // A failed begin() still reaches end() below, as the handler protocol requires.
    if (begin() != 0)
        code = beginFailureCode();
    else if (fd_open_read(file.c_str(), &input) != 0)
        code = ERROR_SYSTEM_CALL;
    else {
        buffers[0].reset(new uint8_t[PIECE_SIZE]);
        buffers[1].reset(new uint8_t[PIECE_SIZE]);
    }
    size_t current = 0;
    // The first piece is read before the loop, so each turn works on a piece already read.
    long long got = code == 0 ? fd_read(&input, buffers[0].get(), PIECE_SIZE) : 0;
    while (code == 0) {
        if (aborted()) {
            code = ERROR_ABORT;
            break;
        }
        if (got < 0) {
            code = ERROR_SYSTEM_CALL;
            break;
        }
        // End of input. An empty file gives begin() then end() with no update().
        if (got == 0)
            break;
        if (update(buffers[current].get(), static_cast<size_t>(got)) != 0) {
            code = ERROR_HANDLER_CALL;
            break;
        }
        // The next piece is read into the other buffer before wait(), so the read overlaps the
        // helper threads' work on this piece. That buffer is free: the previous wait() finished
        // the update that used it.
        current ^= 1;
        got = fd_read(&input, buffers[current].get(), PIECE_SIZE);
        // A failure here ends the loop at its test; the piece just read is then dropped.
        if (wait() != 0)
            code = ERROR_HANDLER_CALL;
    }
    // A handler that cannot finish its output turns a complete pass into a failure.
    if (end() != 0 && code == 0)
        code = ERROR_HANDLER_CALL;
    fd_close(&input);
    return code;
}

int StreamFileReader::start()
{
    if (begin() != 0)
        failure = beginFailureCode();
    else {
        work.reset(new uint8_t[PIECE_SIZE]);
        spare.reset(new uint8_t[PIECE_SIZE]);
    }
    // Set even when begin() failed, so that finish() still calls end().
    started = true;
    return failure;
}

// Waits for the piece in flight, then starts the handlers on the work buffer, which
// becomes the spare one.
int StreamFileReader::handOver()
{
    // The buffer about to be reused was handed over last time; its update must be done first.
    if (in_flight) {
        in_flight = false;
        if (wait() != 0)
            return ERROR_HANDLER_CALL;
    }
    if (work_size == 0)
        return 0;
    // Set before update() so that the next handOver() waits for this piece even when update()
    // fails.
    in_flight = true;
    if (update(work.get(), work_size) != 0)
        return ERROR_HANDLER_CALL;
    // The handed-over bytes stay in spare until the next wait(); new bytes fill the other buffer.
    work.swap(spare);
    work_size = 0;
    return 0;
}

int StreamFileReader::feed(const uint8_t *bytes, size_t n)
{
    if (!started || failure != 0)
        return failure != 0 ? failure : ERROR_ARGUMENT;
    // The whole of n is counted at once, also when the loop below stops early on an abort or a
    // failure.
    fed += n;
    while (n > 0) {
        if (aborted())
            return failure = ERROR_ABORT;
        // Feeding 1.5 MiB into an empty work buffer fills one piece, which is handed over, and
        // leaves 0.5 MiB in the swapped-in buffer.
        const size_t room = PIECE_SIZE - work_size;
        const size_t piece = n < room ? n : room;
        memcpy(work.get() + work_size, bytes, piece);
        work_size += piece;
        bytes += piece;
        n -= piece;
        if (work_size == PIECE_SIZE && handOver() != 0)
            return failure = ERROR_HANDLER_CALL;
    }
    return 0;
}

int StreamFileReader::finish()
{
    if (!started)
        return ERROR_ARGUMENT;
    // The first handOver() waits for the piece in flight and starts the partial work buffer; the
    // second waits for that one, as work_size is then 0 and nothing new starts. With an empty work
    // buffer the second does nothing.
    if (failure == 0 && handOver() != 0)
        failure = ERROR_HANDLER_CALL;
    if (failure == 0 && handOver() != 0)
        failure = ERROR_HANDLER_CALL;
    if (end() != 0 && failure == 0)
        failure = ERROR_HANDLER_CALL;
    // Later feed() and finish() calls give ERROR_ARGUMENT unless a failure is recorded.
    started = false;
    return failure;
}
