// SPDX-License-Identifier: MPL-2.0
// The server channel procedure of the event pullers: borrow a channel of the session's
// connection for one request, (re)open an expired one and bind it to the session's view
// (upgrading to SSL first when the connection asks for it), run one exchange and map a
// server error code to the system's codes. The server event puller and the resume puller
// share it; each logs with its own texts.
#pragma once

#include "client/core/connection.h"
#include "protocol/object.h"
#include "ustring/ustring.h"

#include <atomic>
#include <cstdint>

class Channel;

class PullerChannel
{
public:
    // `progress`: log with the resume puller's texts. `abort_flag` is watched by every
    // channel this object uses, so that pausing or stopping the puller breaks a blocked call.
    PullerChannel(bool progress, const std::atomic<int> *abort_flag);

    // The connection and the view the next requests go to.
    void SetTarget(const Connection &connection, uint64_t view_id);
    // Longest time one exchange may take in all, in seconds; 0 (the default) takes the
    // pullers' answer deadline. A control action asking on the message thread sets less.
    void SetAnswerDeadline(unsigned int seconds) { m_answer_deadline = seconds; }

    int RequestChannel(Channel &channel);
    // One exchange; 0 or ERR_IO.
    int RunProtocol(Channel &channel, uint8_t command, const PObject &request, PObject &response);
    // Borrows a channel, opens it when expired, runs "pull_event", gives the channel back.
    int ProtoPullEvent(const PObject &request, PObject &response);
    int ProtoResp2ErrorCode(uint32_t code);

    // What the last ProtoPullEvent learnt of its failure: whether the server was reached
    // and answered at all (a failure of the connection rather than of the session), and
    // the reason in words.
    bool LastFailureOfConnection() const { return m_connection_failure; }
    const ustring &LastFailureDetail() const { return m_failure_detail; }

private:
    int upgradeToSSL(Channel &channel, const ConnectionInfo &info);

    bool m_progress;
    const std::atomic<int> *m_abort_flag;
    Connection m_connection;
    uint64_t m_view_id;
    unsigned int m_answer_deadline = 0;
    bool m_connection_failure = false;
    ustring m_failure_detail;
};
