// SPDX-License-Identifier: MPL-2.0
#include "client/core/session-progress.h"

#include "client/core/worker.h"
#include "client/event-manager.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

namespace
{

using Clock = std::chrono::steady_clock;

// The rate is measured over about this long.
const Clock::duration kWindow = std::chrono::seconds(10);
// Too short a stretch makes the rate jump; below it the rate is not known yet.
const Clock::duration kShortest = std::chrono::seconds(1);
// The sessions not asked about for this long are forgotten.
const Clock::duration kForget = std::chrono::minutes(10);

// Samples of each session's bytes done, taken whenever its status is asked for.
class RateMeter
{
public:
    static RateMeter &getInstance()
    {
        static RateMeter meter;
        return meter;
    }

    // Bytes per second since the oldest sample of the window (or since the run began when
    // there is none yet); 0 while that stretch is too short.
    uint64_t Rate(uint64_t sess_id, const EventProgress::Counts &counts, uint64_t bytes_done)
    {
        Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(m_lock);
        forgetIdle(now);
        Track &track = m_tracks[sess_id];
        if (track.run != counts.run) {
            track = Track();
            track.run = counts.run;
        }
        Sample anchor = {counts.started, 0};
        while (track.samples.size() > 1 && now - track.samples[1].at >= kWindow) {
            track.samples.pop_front();
        }
        if (!track.samples.empty()) {
            anchor = track.samples.front();
        }
        track.samples.push_back({now, bytes_done});
        track.last_asked = now;
        Clock::duration span = now - anchor.at;
        if (span < kShortest || bytes_done < anchor.bytes) {
            return 0;
        }
        double seconds = std::chrono::duration<double>(span).count();
        return static_cast<uint64_t>(static_cast<double>(bytes_done - anchor.bytes) / seconds);
    }

private:
    struct Sample {
        Clock::time_point at;
        uint64_t bytes;
    };
    struct Track {
        uint64_t run = 0;
        std::deque<Sample> samples;
        Clock::time_point last_asked;
    };

    void forgetIdle(Clock::time_point now)
    {
        for (auto it = m_tracks.begin(); it != m_tracks.end();) {
            it = now - it->second.last_asked > kForget ? m_tracks.erase(it) : std::next(it);
        }
    }

    std::mutex m_lock;
    std::map<uint64_t, Track> m_tracks;
};

// The file data received or sent for the events the session's workers hold (an upload sent
// as a delta counts the delta's bytes until it ends). A worker's byte count drops to 0 while
// it checks and places a file it has received whole, and only the event's end adds the
// file's size: the highest count seen for the event stands until then.
class InFlight
{
public:
    static InFlight &getInstance()
    {
        static InFlight instance;
        return instance;
    }

    uint64_t Of(Task *task, const Event &held)
    {
        Worker *worker = dynamic_cast<Worker *>(task);
        if (worker == nullptr || !EventProgress::HasSize(held)) {
            return 0;
        }
        uint64_t session = 0;
        ustring path;
        Worker::WorkingType type = Worker::W_TYPE_NONE;
        uint64_t received = 0;
        uint64_t total = 0;
        worker->GetWorkingStatus(session, path, type, received, total);
        std::lock_guard<std::mutex> guard(m_lock);
        Transfer &seen = m_transfers[task];
        if (seen.path != held.m_path || seen.sync_id != held.m_sync_id) {
            seen = Transfer{held.m_path, held.m_sync_id, 0};
        }
        // The worker's count belongs to the held event only when it moves data the way the
        // event does: a local echo of a file just downloaded must not take the download's
        // count, which the worker still shows until its next transfer begins.
        const bool transfers = held.isServerEvent() ? type == Worker::W_TYPE_DOWNLOAD
                                                    : type == Worker::W_TYPE_UPLOAD;
        if (transfers && session == held.m_sess_id && path == held.m_path) {
            seen.received = std::max(seen.received, std::min(received, EventProgress::Bytes(held)));
        }
        return seen.received;
    }

private:
    struct Transfer {
        ustring path;
        uint64_t sync_id;
        uint64_t received;
    };
    std::mutex m_lock;
    std::map<Task *, Transfer> m_transfers; // one a worker, whose number is small and fixed
};

uint64_t Less(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

} // namespace

void AddSessionProgress(PObject &item, uint64_t sess_id)
{
    EventManager &events = EventManager::getInstance();
    int pending = events.GetAllPendingEventCount(sess_id);
    uint64_t files_left = pending > 0 ? static_cast<uint64_t>(pending) : 0;
    EventProgress::Counts counts = events.ProgressOf(sess_id, [](Task *worker, const Event &held) {
        return InFlight::getInstance().Of(worker, held);
    });
    uint64_t bytes_done = counts.bytes_done;
    uint64_t bytes_left = 0;
    uint64_t unsized_left = 0;
    uint64_t rate = 0;
    if (files_left > 0) {
        bytes_left = Less(counts.bytes_queued, bytes_done);
        unsized_left = Less(counts.unsized_queued, counts.unsized_done);
        if (unsized_left > files_left) {
            unsized_left = files_left;
        }
        rate = RateMeter::getInstance().Rate(sess_id, counts, bytes_done);
    }
    item["files_done"] = counts.files_done;
    item["files_left"] = files_left;
    item["bytes_done"] = bytes_done;
    item["bytes_left"] = bytes_left;
    item["files_unsized"] = unsized_left;
    item["bytes_per_second"] = rate;
    if (rate > 0 && bytes_left > 0) {
        item["seconds_left"] = (bytes_left + rate - 1) / rate;
    }
}
