// SPDX-License-Identifier: MPL-2.0
// The channel's side of the bandwidth limits: file content waits for its share of the
// connection's and the daemon's buckets before it is sent or received.
#include "channel.h"

#include "error-code.h"
#include "transfer-limits.h"

size_t Channel::ShapedPiece(bool send, size_t want) const
{
    return m_shaper ? m_shaper->Piece(send, want) : want;
}

int Channel::ThrottleSend(size_t n)
{
    if (!m_shaper)
        return ERR_OK;
    return m_shaper->Take(true, n, [this] { return IsAborted(); }) == 0 ? ERR_OK : ERR_INT;
}

int Channel::ThrottleRecv(size_t n)
{
    if (!m_shaper)
        return ERR_OK;
    return m_shaper->Take(false, n, [this] { return IsAborted(); }) == 0 ? ERR_OK : ERR_INT;
}
