// SPDX-License-Identifier: MPL-2.0
// Feeds arbitrary peer bytes as an answer to each history request: the answer is decoded
// from the wire and read by the three history readers, whose results must hold together
// (a good page is ordered and its cursor names its last entry).
#include "channel.h"
#include "client/core/history-answer.h"
#include "fuzz/fuzz-support.h"
#include "protocol/stream.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace
{

const std::string &ScratchDir()
{
    return FuzzScratchDir("history-answer");
}

void EmptyScratchDir()
{
    for (const std::string &name : FuzzDirEntries(ScratchDir()))
        unlink((ScratchDir() + "/" + name).c_str());
}

void Check(bool condition)
{
    if (!condition)
        abort();
}

void ReadAnswer(const PObject &answer)
{
    HistoryVersionPage versions;
    if (DecodeVersionList(answer, versions).ok()) {
        for (size_t i = 1; i < versions.versions.size(); ++i)
            Check(versions.versions[i].sync_id < versions.versions[i - 1].sync_id);
        Check(!versions.more || versions.next_before_id == versions.versions.back().sync_id);
    } else {
        Check(versions.versions.empty());
    }
    HistoryRemovedPage removed;
    if (DecodeRemovedList(answer, removed).ok())
        Check(!removed.more || removed.next_after == removed.removed.back().path);
    else
        Check(removed.removed.empty());
    HistoryVersionFile file;
    if (DecodeVersionDownload(answer, answer["sync_id"].asUInt64(), file).ok())
        Check(file.data.length == file.size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzQuietLogs(ScratchDir(), "stream = -1\nchannel_debug = -1\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = FuzzPeerMessage(data, size);
    if (fd < 0)
        return 0;
    PObject answer;
    {
        Channel channel;
        channel.SetTimeout(1);
        if (channel.Open(fd, true) != 0) {
            close(fd);
            return 0;
        }
        PStream stream;
        stream.SetDefaultRecvLocation(ScratchDir().c_str());
        if (stream.Recv(channel, answer) == 0)
            ReadAnswer(answer);
    }
    // Received binary items land in files of the scratch directory.
    EmptyScratchDir();
    return 0;
}
