// SPDX-License-Identifier: MPL-2.0
// The digest helper threads of a connection.
#include "server/received-digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace srv
{

namespace
{

// Bytes gathered into one piece for the helpers.
const size_t kPieceBytes = 1 << 20;
// Pieces waiting for the helpers at most (about 8 MiB of copies): a receiver faster than
// the hashing waits rather than buffering the whole upload.
const size_t kMaxQueued = 8;
// Stored bytes gathered before their write-back is started.
const uint64_t kWriteBackStep = 8 << 20;

} // namespace

// The file is opened only to start its write-back; if open fails, fd stays negative and the
// helpers only digest.
ReceivedDigests::Item::Item(const std::string &p)
    : path(p), fd(open(p.c_str(), O_RDONLY | O_CLOEXEC))
{
}

ReceivedDigests::Item::~Item()
{
    if (fd >= 0)
        close(fd);
}

// Helpers wake on m_stop but return only when no queued piece is left for their lane, so joining
// waits for everything already pushed; a piece still being filled is not pushed.
ReceivedDigests::~ReceivedDigests()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread &helper : m_helpers)
        if (helper.joinable())
            helper.join();
}

void ReceivedDigests::clear()
{
    std::unique_lock<std::mutex> lock(m_lock);
    drain(lock);
    m_items.clear();
    m_spare.clear();
}

void ReceivedDigests::feed(const std::string &path, uint64_t at, const char *data, size_t n)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (at == 0) {
        // A third item of a request gets no Item, so the search below misses it and each of its
        // stretches is dropped.
        if (m_items.size() >= 2)
            return;
        m_items.emplace_back(new Item(path));
    }
    Item *item = nullptr;
    for (auto &i : m_items)
        if (i->path == path)
            item = i.get();
    if (item == nullptr)
        return;
    // A stretch of another item closes the current piece first, so each piece holds bytes of one
    // item and its end count stays right.
    if (m_filling_item != nullptr && m_filling_item != item)
        push(lock);
    if (m_filling_item == nullptr) {
        m_filling_item = item;
        if (!m_spare.empty()) {
            m_filling.swap(m_spare.back());
            m_spare.pop_back();
        }
        m_filling.clear();
        m_filling.reserve(kPieceBytes + n);
    }
    // The copy runs unlocked because helpers read only queued pieces, never m_filling.
    lock.unlock();
    m_filling.insert(m_filling.end(), data, data + n);
    m_filling_end = at + n;
    lock.lock();
    if (m_filling.size() >= kPieceBytes)
        push(lock);
}

void ReceivedDigests::push(std::unique_lock<std::mutex> &lock)
{
    if (m_filling_item == nullptr)
        return;
    // With 8 pieces queued, the feeder blocks until both lanes finish the front piece.
    m_done.wait(lock, [this] { return m_queue.size() < kMaxQueued; });
    m_queue.push_back(Piece{m_filling_item, m_filling_end, std::move(m_filling), kLanes});
    m_filling = std::vector<char>();
    m_filling_item = nullptr;
    // Helpers start on the first push and run until destruction.
    for (int lane = 0; lane < kLanes; ++lane)
        if (!m_helpers[lane].joinable())
            m_helpers[lane] = std::thread([this, lane] { run(lane); });
    m_work.notify_all();
}

int ReceivedDigests::finish(const std::string &path, Digest &out)
{
    std::unique_lock<std::mutex> lock(m_lock);
    drain(lock);
    // The buffers are kept for one request's items only.
    m_spare.clear();
    struct stat st;
    // The digested byte count must equal the file size, so an item fed only in part gives -1.
    for (auto &i : m_items)
        if (i->path == path && stat(path.c_str(), &st) == 0 &&
            i->digester.size() == static_cast<uint64_t>(st.st_size))
            return i->digester.finish(out);
    return -1;
}

void ReceivedDigests::drain(std::unique_lock<std::mutex> &lock)
{
    push(lock);
    m_done.wait(lock, [this] { return m_queue.empty(); });
}

void ReceivedDigests::run(int lane)
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // A lane leaves only when stopped with no piece left for it.
        m_work.wait(lock, [this, lane] { return m_stop || m_next[lane] < m_first + m_queue.size(); });
        if (m_next[lane] >= m_first + m_queue.size())
            return;
        Piece &piece = m_queue[m_next[lane] - m_first];
        lock.unlock();
        Item &item = *piece.item;
        item.digester.updateLane(lane, piece.bytes.data(), piece.bytes.size());
        // Only lane 1 starts write-back, in steps of at least 8 MiB: with 1 MiB pieces, about
        // every eighth piece starts the range from flushed to its end.
        if (lane == 1 && item.fd >= 0 && piece.end - item.flushed >= kWriteBackStep) {
            sync_file_range(item.fd, static_cast<off64_t>(item.flushed),
                            static_cast<off64_t>(piece.end - item.flushed), SYNC_FILE_RANGE_WRITE);
            item.flushed = piece.end;
        }
        lock.lock();
        ++m_next[lane];
        --piece.pending;
        bool left = false;
        // Pieces leave only from the front once both lanes are done; m_first counts them so the
        // lanes' piece numbers stay valid.
        while (!m_queue.empty() && m_queue.front().pending == 0) {
            if (m_spare.size() < kMaxQueued)
                m_spare.push_back(std::move(m_queue.front().bytes));
            m_queue.pop_front();
            ++m_first;
            left = true;
        }
        if (left)
            m_done.notify_all();
    }
}

} // namespace srv
