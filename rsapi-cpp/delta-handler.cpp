// SPDX-License-Identifier: MPL-2.0
#include "rsapi-cpp/delta-handler.h"

#include <cstring>

#include "rsapi-cpp/byte-order.h"
#include "rsapi-cpp/md4.h"
#include "rsapi-cpp/rs-constant.h"
#include "rsapi-cpp/signature-loader.h"

namespace
{

// Only the starting capacity of both buffers; growBuffer enlarges them as needed.
constexpr size_t INITIAL_BUFFER = 500;
// Windows of an open copy run checked together, so their digests share one batch.
constexpr size_t RUN_BATCH = 32;

// Picks the narrowest of the 1-, 2-, 4- and 8-byte fields that holds v: 0xff → 0, 0x100 → 1,
// 0x10000 → 2, 0x100000000 → 3.
size_t widthIndex(uint64_t v)
{
    if (v < 0x100)
        return 0;
    if (v < 0x10000)
        return 1;
    if (v <= 0xffffffffu)
        return 2;
    return 3;
}

constexpr size_t WIDTHS[4] = {1, 2, 4, 8};

// Grows to double the capacity or to needed, whichever is larger, and keeps the first size bytes.
// From capacity 500, a need of 700 gives 1000 and a need of 1200 gives 1200.
void growBuffer(std::unique_ptr<uint8_t[]> &buffer, size_t size, size_t *capacity, size_t needed)
{
    if (needed <= *capacity)
        return;
    size_t grown = *capacity * 2 > needed ? *capacity * 2 : needed;
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[grown]);
    if (size)
        memcpy(fresh.get(), buffer.get(), size);
    buffer = std::move(fresh);
    *capacity = grown;
}

} // namespace

// Any pending write finishes before its descriptor is closed.
DeltaHandler::~DeltaHandler()
{
    pending.drain();
    fd_close(&fd);
}

int DeltaHandler::begin()
{
    begin_error = 0;
    read_buffer.reset(new uint8_t[INITIAL_BUFFER]);
    read_buffer_capacity = INITIAL_BUFFER;
    read_buffer_size = 0;
    write_buffer.reset(new uint8_t[INITIAL_BUFFER]);
    write_buffer_capacity = INITIAL_BUFFER;
    write_buffer_size = 0;
    match_count = 0;
    mismatch_start = NONE;
    checksum.clear();
    // A failed load keeps the loader's code in begin_error; a delta file that cannot be created or
    // given its magic gives -2.
    int rc = rs_load_signature(signature_file.c_str(), &sig);
    if (rc != 0) {
        begin_error = rc;
        return -1;
    }
    block_size = sig.blockSize();
    hash_size = sig.hashSize();
    if (fd_open_write(delta_file.c_str(), &fd) != 0) {
        begin_error = -2;
        return -1;
    }
    uint8_t magic[4];
    rs_put_be32(magic, RSConstant::MAGIC_DELTA);
    if (fd_write(&fd, magic, sizeof magic) != static_cast<long long>(sizeof magic)) {
        fd_close(&fd);
        begin_error = -2;
        return -1;
    }
    return 0;
}

void DeltaHandler::reserveWrite(size_t extra)
{
    growBuffer(write_buffer, write_buffer_size, &write_buffer_capacity, write_buffer_size + extra);
}

void DeltaHandler::emitLiteral(const uint8_t *bytes, uint64_t length)
{
    if (length == 0)
        return;
    // Reserves room for the data plus one command byte and up to eight length bytes.
    reserveWrite(static_cast<size_t>(length) + 9);
    uint8_t *out = write_buffer.get() + write_buffer_size;
    // Lengths 1 to 64 are the command byte itself. Longer ones take a width-chosen command and a
    // length field: 300 gives OP_LITERAL_N1 + 1, then 0x01 0x2c.
    if (length <= 0x40) {
        *out++ = static_cast<uint8_t>(length);
    } else {
        size_t w = widthIndex(length);
        *out++ = static_cast<uint8_t>(RSConstant::OP_LITERAL_N1 + w);
        rs_put_be(out, length, WIDTHS[w]);
        out += WIDTHS[w];
    }
    memcpy(out, bytes, static_cast<size_t>(length));
    out += length;
    write_buffer_size = static_cast<size_t>(out - write_buffer.get());
}

// Offsets and lengths are 64-bit so that bases of 4 GiB and more are described
// correctly; such values take the 8-byte fields.
void DeltaHandler::emitCopy(uint64_t offset, uint64_t length)
{
    // Reserves one command byte and two fields of up to eight bytes.
    reserveWrite(17);
    uint8_t *out = write_buffer.get() + write_buffer_size;
    size_t wo = widthIndex(offset), wl = widthIndex(length);
    *out++ = static_cast<uint8_t>(RSConstant::OP_COPY_N1_N1 + 4 * wo + wl);
    rs_put_be(out, offset, WIDTHS[wo]);
    out += WIDTHS[wo];
    rs_put_be(out, length, WIDTHS[wl]);
    out += WIDTHS[wl];
    write_buffer_size = static_cast<size_t>(out - write_buffer.get());
}

void DeltaHandler::emitOpenRun()
{
    if (match_count == 0)
        return;
    // A run is consecutive signature blocks and becomes one copy. With 2048-byte blocks, start 3
    // and count 5, the copy is at offset 6144 with length 10240.
    emitCopy(static_cast<uint64_t>(match_start) * block_size,
             static_cast<uint64_t>(match_count) * block_size);
    match_count = 0;
}

// Tries the full window at buffer + pos: first as the continuation of the open
// run, then through the weak checksum lookup.
bool DeltaHandler::matchWindow(const uint8_t *buffer, size_t pos)
{
    const uint8_t *window = buffer + pos;
    uint32_t weak = checksum.digest();
    uint8_t digest[MD4_DIGEST_BYTES];
    bool have_digest = false;
    // Only the block right after the run is tried for continuation; its digest is reused by the
    // lookup below if the run breaks.
    if (match_count > 0) {
        size_t next = match_start + match_count;
        if (next < sig.blockCount() && sig.weakOf(next) == weak) {
            rs_md4(window, block_size, digest);
            have_digest = true;
            if (memcmp(digest, sig.strongOf(next), hash_size) == 0) {
                ++match_count;
                return true;
            }
        }
        // The run is written out before any later literal, so commands stay in input order; a run
        // and a pending literal are never open together.
        emitOpenRun();
    }
    // A quick rejection before the range lookup of blocks sharing this weak sum.
    if (!sig.mayContain(weak))
        return false;
    const DeltaBlock *first, *last;
    sig.find(weak, &first, &last);
    if (first == last)
        return false;
    if (!have_digest)
        rs_md4(window, block_size, digest);
    for (const DeltaBlock *b = first; b != last; ++b) {
        // Only the first hash_size digest bytes are compared; the first equal block starts the new
        // run.
        if (memcmp(digest, sig.strongOf(b->index), hash_size) != 0)
            continue;
        if (mismatch_start != NONE) {
            // The unmatched bytes before this window go out as a literal ahead of the run.
            emitLiteral(buffer + mismatch_start, pos - mismatch_start);
            mismatch_start = NONE;
        }
        match_start = b->index;
        match_count = 1;
        return true;
    }
    return false;
}

// With a run open and the checksum empty, checks the following whole windows
// against the next blocks of the run in batches. Stops at the first window that
// does not continue the run and gives its position; that window then goes the
// ordinary way, so the outcome is the same as one window at a time.
size_t DeltaHandler::extendRun(const uint8_t *buffer, size_t pos, size_t end)
{
    uint8_t digests[RUN_BATCH][MD4_DIGEST_BYTES];
    while (match_count > 0) {
        size_t next = match_start + match_count;
        // k is the smallest of the whole windows left, the blocks left after the run, and
        // RUN_BATCH. Weak sums are computed directly per window, and strong digests only for the
        // weak-matching prefix, in one batch.
        size_t windows = (end - pos) / block_size;
        size_t blocks = sig.blockCount() > next ? sig.blockCount() - next : 0;
        size_t k = windows < blocks ? windows : blocks;
        if (k > RUN_BATCH)
            k = RUN_BATCH;
        size_t weak_ok = 0;
        while (weak_ok < k && RSRollingChecksum::of(buffer + pos + weak_ok * block_size,
                                                    block_size) == sig.weakOf(next + weak_ok))
            ++weak_ok;
        if (weak_ok == 0)
            return pos;
        rs_md4_strided(buffer + pos, block_size, block_size, weak_ok, digests);
        size_t strong_ok = 0;
        while (strong_ok < weak_ok &&
               memcmp(digests[strong_ok], sig.strongOf(next + strong_ok), hash_size) == 0)
            ++strong_ok;
        match_count += strong_ok;
        pos += strong_ok * block_size;
        // A full batch loops again. With 1024-byte blocks, 100 windows and 40 blocks left, all
        // matching: 32 are taken, then 8, then k is 0 and weak_ok is 0.
        if (strong_ok < k)
            return pos;
    }
    return pos;
}

int DeltaHandler::update(const uint8_t *bytes, size_t n)
{
    if (!fd_is_open(&fd))
        return -1;
    growBuffer(read_buffer, read_buffer_size, &read_buffer_capacity, read_buffer_size + n);
    memcpy(read_buffer.get() + read_buffer_size, bytes, n);
    const uint8_t *buffer = read_buffer.get();
    const size_t end = read_buffer_size + n;
    const size_t bs = block_size;
    // The held bytes at the front are the incomplete window, already in the checksum.
    size_t pos = 0;
    for (;;) {
        // The checksum is short only with held bytes or right after a match cleared it. have is
        // the first byte not yet added, and take fills the window as far as input allows.
        if (checksum.size() < bs) {
            if (checksum.empty() && match_count > 0)
                pos = extendRun(buffer, pos, end);
            size_t have = pos + checksum.size();
            size_t take = bs - checksum.size() < end - have ? bs - checksum.size() : end - have;
            checksum.update(buffer + have, take);
            // Too little input for a full window: the bytes from pos stay held for the next call.
            if (checksum.size() < bs)
                break;
        }
        if (matchWindow(buffer, pos)) {
            pos += bs;
            checksum.clear();
            continue;
        }
        if (mismatch_start == NONE)
            mismatch_start = pos;
        // Slide one byte at a time until a window might match or the input runs out.
        RSRollingChecksum c = checksum;
        bool candidate = false;
        // Each rotation drops buffer[pos] and adds buffer[pos + bs]; sliding stops at the first
        // sum the signature may hold, and that window is tried at the top of the loop.
        while (pos + bs < end) {
            c.rotate(buffer[pos], buffer[pos + bs]);
            ++pos;
            if (sig.mayContain(c.digest())) {
                candidate = true;
                break;
            }
        }
        // Without a candidate pos + bs equals end; dropping one more byte leaves bs - 1 bytes
        // held. With bs 4 and end 10, sliding stops at pos 6, byte 6 is dropped, and bytes 7 to 9
        // stay held.
        if (!candidate) {
            c.roll_out(buffer[pos]);
            ++pos;
        }
        checksum = c;
        if (!candidate)
            break;
    }
    // A literal never reaches into the next call: the held bytes start a new one.
    if (mismatch_start != NONE) {
        emitLiteral(buffer + mismatch_start, pos - mismatch_start);
        mismatch_start = NONE;
    }
    // Held bytes move to the front, where the next call expects them to be already in the
    // checksum.
    read_buffer_size = end - pos;
    memmove(read_buffer.get(), buffer + pos, read_buffer_size);
    // The write covers write_buffer as it stands, so wait() must come before the next update
    // appends to it; flushOutput in api.cpp keeps that order.
    return pending.start(&fd, write_buffer.get(), write_buffer_size);
}

int DeltaHandler::wait()
{
    return pending.finish(&write_buffer_size);
}

int DeltaHandler::end()
{
    int rc = wait();
    if (fd_is_open(&fd) && rc == 0) {
        // Any open run is written before the held bytes, which follow it in the input; those
        // under-a-block bytes become the final literal.
        emitOpenRun();
        emitLiteral(read_buffer.get(), read_buffer_size);
        reserveWrite(1);
        write_buffer[write_buffer_size++] = RSConstant::OP_END;
        if (fd_write(&fd, write_buffer.get(), write_buffer_size) !=
            static_cast<long long>(write_buffer_size))
            rc = -1;
    }
    // A handler whose begin failed still reports -1 here.
    if (!fd_is_open(&fd))
        rc = -1;
    fd_close(&fd);
    sig.clear();
    // After end, update returns -1 until begin loads a signature and opens a delta again.
    read_buffer.reset();
    write_buffer.reset();
    read_buffer_size = read_buffer_capacity = 0;
    write_buffer_size = write_buffer_capacity = 0;
    return rc;
}
