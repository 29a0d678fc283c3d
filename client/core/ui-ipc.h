// SPDX-License-Identifier: MPL-2.0
// UI_IPC: notifications the daemon sends to the desktop user interface on its own
// initiative. Each one is a property-object map on a fresh loopback connection to the
// user interface's port; nothing is read back, queued or retried. Any thread may call; the
// caller connects and sends, and the connection is then held open in the background until
// the user interface has read it (PeerDoneCloser).
#pragma once

#include "protocol/object.h"
#include "ustring/ustring.h"

#include <cstdint>

class Event;
class IPCSender;

class UI_IPC
{
public:
    // How long a sent notification keeps its socket open for the user interface to accept,
    // check and read it.
    static const int kPeerDoneMs = 3000;

    // Connects sender to the user interface (its port, or its local-domain socket). 0, or
    // -1 (logged).
    static int Connect(IPCSender &sender);
    // Sends one notification. 0, or -1 when it could not be delivered (logged).
    static int SendMessageW(const PObject &msg);

    // `text` (the reason in words) and `path` (the session path a failure concerns) are
    // added to the message only when they are not empty.
    static int ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error,
                                         const ustring &text = ustring());
    static int ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error,
                                      const ustring &text = ustring(),
                                      const ustring &path = ustring());
    static int ReportFileLockedEventToUI(const Event &e, int err, const ustring &text = ustring());
    static int ReportFileEventToUI(const Event &e);
    static int ReportFileROToUI(const Event &e);
    static int ReportFileSyncingEventToUI(const Event &e);
};
