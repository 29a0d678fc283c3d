// SPDX-License-Identifier: MPL-2.0
// A session's run of events: the local echo of a download, arriving just after the tree
// emptied, joins the run that is ending instead of hiding its totals behind a new run.
#include "client/event-progress.h"

#include <gtest/gtest.h>

namespace
{

Event fileEvent(uint64_t sess, const char *path, uint32_t mode, uint64_t size)
{
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_mode = mode;
    e.m_path = path;
    e.m_sess_id = sess;
    e.m_data_size = size;
    return e;
}

TEST(EventProgressTest, AnEventRightAfterTheRunEndsJoinsIt)
{
    EventProgress progress;
    Event download = fileEvent(1, "/a.txt", Event::F_SERVER, 1000);
    progress.Queued(download, Event(), true);
    uint64_t run = progress.Get(1).run;
    progress.Done(download);

    // The tree is empty again; the watcher reports the placed file a moment later.
    Event echo = fileEvent(1, "/a.txt", 0, 0);
    progress.Queued(echo, Event(), true);
    EventProgress::Counts counts = progress.Get(1);
    EXPECT_EQ(run, counts.run);
    EXPECT_EQ(1u, counts.files_done);
    EXPECT_EQ(1000u, counts.bytes_done);
    EXPECT_EQ(1u, counts.unsized_queued);

    // Another session's first event starts a run of its own.
    progress.Queued(fileEvent(2, "/b.txt", Event::F_SERVER, 10), Event(), true);
    EXPECT_NE(run, progress.Get(2).run);
    EXPECT_EQ(0u, progress.Get(2).files_done);
}

} // namespace
