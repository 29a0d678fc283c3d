// SPDX-License-Identifier: MPL-2.0
#include "client/core/puller-channel.h"

#include "channel.h"
#include "client/core/health-board.h"
#include "client/core/puller-common.h"
#include "client/core/server-abilities.h"
#include "client/core/settings.h"
#include "error-code.h"
#include "log.h"
#include "proto-common.h"
#include "protocol/stream.h"

#include <atomic>

namespace
{

// A null flag counts as never set, so a channel object built without a flag never treats its
// failures as broken off.
bool BrokenOff(const std::atomic<int> *abort_flag)
{
    return abort_flag != nullptr && abort_flag->load() != 0;
}

// The exchange's log lines in the puller's texts. A pull broken off by a pause or a stop (its
// abort flag set) failed as it was asked to: its lines are notes, not errors.
class PullerHooks : public ProtoExchangeHooks
{
public:
    // Neither argument is owned: the flag pointer must outlive the hooks, and it may be null.
    PullerHooks(bool progress, const std::atomic<int> *abort_flag)
        : m_progress(progress), m_abort_flag(abort_flag)
    {
    }

    // The check comes first so that the request's text is built only when debug logging is on for
    // this puller's component.
    void OnRequest(const PObject &request) override
    {
        if (Logger::IsEnabled(Logger::L_DEBUG, PullerComponent(m_progress))) {
            Logger::LogMsg(Logger::L_DEBUG, PullerComponent(m_progress),
                           PULLER_TEXT(m_progress, "[DEBUG] syncer.cpp(%d): Syncer >>>: %s\n",
                                       "[DEBUG] progress-syncer.cpp(%d): Syncer >>>: %s\n"),
                           __LINE__, request.toString().c_str_utf8());
        }
    }
    // The three failure hooks share one log line that differs only in the step's name, and each
    // logs the request's "_action" as well.
    void OnHeaderFailed(const PObject &request, int code) override
    {
        logFailedStep("send header", request, code);
    }
    void OnSendFailed(const PObject &request, int code) override
    {
        logFailedStep("send request", request, code);
    }
    void OnRecvFailed(const PObject &request, int code) override
    {
        logFailedStep("recv response", request, code);
    }
    // The full answer text is built only when debug logging is on, as with OnRequest.
    void OnResponse(const PObject &response) override
    {
        if (Logger::IsEnabled(Logger::L_DEBUG, PullerComponent(m_progress))) {
            Logger::LogMsg(Logger::L_DEBUG, PullerComponent(m_progress),
                           PULLER_TEXT(m_progress, "[DEBUG] syncer.cpp(%d): Syncer <<<: %s\n",
                                       "[DEBUG] progress-syncer.cpp(%d): Syncer <<<: %s\n"),
                           __LINE__, response.toString().c_str_utf8());
        }
    }

private:
    // One step of the exchange that failed: "send header", "send request" or "recv response".
    void logFailedStep(const char *step, const PObject &request, int code) const
    {
        // The flag is read when the failure is logged, not when the exchange starts. A pause that
        // comes in while a call is blocked therefore turns the resulting lines into notes.
        const bool broken_off = BrokenOff(m_abort_flag);
        Logger::LogMsg(broken_off ? Logger::L_INFO : Logger::L_ERR, PullerComponent(m_progress),
                       broken_off ? PULLER_TEXT(m_progress,
                                                "[INFO] syncer.cpp(%d): Syncer: RunProtocol(%s): "
                                                "failed to %s (%d)\n",
                                                "[INFO] progress-syncer.cpp(%d): Syncer: "
                                                "RunProtocol(%s): failed to %s (%d)\n")
                                  : PULLER_TEXT(m_progress,
                                                "[ERROR] syncer.cpp(%d): Syncer: RunProtocol(%s): "
                                                "failed to %s (%d)\n",
                                                "[ERROR] progress-syncer.cpp(%d): Syncer: "
                                                "RunProtocol(%s): failed to %s (%d)\n"),
                       __LINE__, request["_action"].asString().c_str_utf8(), step, code);
    }

    // Chooses between the two texts of each PULLER_TEXT pair: the resume puller's texts when true,
    // the server event puller's texts otherwise.
    bool m_progress;
    // Not owned and possibly null; it is handed to every borrowed channel and to each exchange.
    const std::atomic<int> *m_abort_flag;
};

} // namespace

// The view id stays 0 until SetTarget, so a RequestChannel before SetTarget binds view 0.
PullerChannel::PullerChannel(bool progress, const std::atomic<int> *abort_flag)
    : m_progress(progress), m_abort_flag(abort_flag), m_view_id(0)
{
}

// Only later calls are affected: ProtoPullEvent pops from and pushes back to this stored
// connection, and RequestChannel reads its connection info.
void PullerChannel::SetTarget(const Connection &connection, uint64_t view_id)
{
    m_connection = connection;
    m_view_id = view_id;
}

// A fresh stream serves each exchange. Any nonzero result of ProtoRunExchange becomes ERR_IO, so
// callers can't tell a timeout from a broken socket by the return code alone.
int PullerChannel::RunProtocol(Channel &channel, uint8_t command, const PObject &request,
                               PObject &response)
{
    PStream stream;
    ProtoExchangeOptions options;
    options.abort_atomic = m_abort_flag;
    // A server that only ever sends keep-alives would otherwise hold the puller forever.
    options.answer_deadline = m_answer_deadline != 0
                                  ? m_answer_deadline
                                  : Settings::getInstance().getPullAnswerTimeout();
    PullerHooks hooks(m_progress, m_abort_flag);
    // The hooks only log; they do not change the result that is returned.
    int ret = ProtoRunExchange(channel, stream, command, request, response, options, hooks);
    return ret == 0 ? 0 : ERR_IO;
}

// Borrow, reopen if needed, pull, give back. The channel is pushed back on every path, so a
// failure never loses a channel from the connection.
int PullerChannel::ProtoPullEvent(const PObject &request, PObject &response)
{
    const char *component = PullerComponent(m_progress);
    Connection::ChannelStat stat = m_connection.pop();
    Channel &channel = stat.getChannel();
    // The flag is attached before any blocking step, including the reconnect below, so that a
    // pause can break a blocked connect as well as a blocked pull.
    channel.SetFlag(m_abort_flag);
    // Both failure fields are reset at the start, so LastFailureOfConnection and LastFailureDetail
    // always describe this call only.
    m_connection_failure = false;
    m_failure_detail.clear();
    int ret = 0;
    // A channel that is still connected is reused as is. Only an expired one is reopened and bound
    // to the view again.
    if (stat.isExpired()) {
        ret = RequestChannel(channel);
        if (ret != 0) {
            Logger::LogMsg(Logger::L_ERR, component,
                           PULLER_TEXT(m_progress, "[ERROR] syncer.cpp(%d): ProtoPullEvent: fail to establish "
                                       "communication channel\n",
                                       "[ERROR] progress-syncer.cpp(%d): ProtoPullEvent: fail to "
                                       "establish communication channel\n"),
                           __LINE__);
            // Marking the channel expired makes the next borrower reopen it instead of using a
            // half-opened channel.
            stat.setExpired();
        } else {
            stat.setConnected();
            // The connection learns of the new state at once, before the pull exchange runs.
            m_connection.update(stat);
        }
    }
    // When reopening failed, no pull is sent. ret keeps RequestChannel's code, which may be a
    // mapped refusal such as ERR_VIEW and not only ERR_IO.
    if (ret == 0) {
        ret = RunProtocol(channel, SCMD_EVT_PULL, request, response);
        if (ret != 0) {
            const bool broken_off = BrokenOff(m_abort_flag);
            Logger::LogMsg(broken_off ? Logger::L_INFO : Logger::L_ERR, component,
                           broken_off ? PULLER_TEXT(m_progress,
                                                    "[INFO] syncer.cpp(%d): ProtoPullEvent: fail "
                                                    "to pull events. %d.\n",
                                                    "[INFO] progress-syncer.cpp(%d): "
                                                    "ProtoPullEvent: fail to pull events. %d.\n")
                                      : PULLER_TEXT(m_progress,
                                                    "[ERROR] syncer.cpp(%d): ProtoPullEvent: fail "
                                                    "to pull events. %d.\n",
                                                    "[ERROR] progress-syncer.cpp(%d): "
                                                    "ProtoPullEvent: fail to pull events. %d.\n"),
                           __LINE__, ret);
            // After a failed exchange the stream state is unknown, so the channel is dropped and
            // will be reopened on the next borrow.
            stat.setExpired();
            // Sent, but no answer came: the server or the way to it failed.
            m_connection_failure = true;
            // The detail names the server's ip and port as the connection info gives them at the
            // moment of failure.
            m_failure_detail = ustring("no answer from ") + m_connection.getConnectionInfo().server_ip +
                               ":" + ustring(std::to_string(m_connection.getConnectionInfo().server_port));
        } else {
            // The server's "alive" value is kept with the channel's state for as long as the
            // channel is used.
            stat.setAliveInterval(response["alive"].asUInt32());
        }
    }
    // The channel stops watching this puller's flag before another borrower gets it.
    channel.SetFlag(nullptr);
    m_connection.push(stat);
    return ret;
}

// The steps run in order: ask the server over the plain channel, stop on an "error" member,
// prepare the certificate checks, then convert. Converting before the server has agreed would
// leave the two ends out of step.
int PullerChannel::upgradeToSSL(Channel &channel, const ConnectionInfo &info)
{
    const char *component = PullerComponent(m_progress);
    Logger::LogMsg(Logger::L_INFO, component,
                   PULLER_TEXT(m_progress, "[INFO] syncer.cpp(%d): Syncer: request ssl channel\n",
                               "[INFO] progress-syncer.cpp(%d): Syncer: request ssl channel\n"),
                   __LINE__);
    PObject request;
    PObject response;
    InitRequest(request, "encrypt_channel");
    int ret = RunProtocol(channel, SCMD_REQUEST_SSL_2, request, response);
    if (ret != 0) {
        return ret;
    }
    if (response.hasMember("error")) {
        Logger::LogMsg(Logger::L_ERR, component,
                       PULLER_TEXT(m_progress, "[ERROR] syncer.cpp(%d): Syncer: request SSL: %s\n",
                                   "[ERROR] progress-syncer.cpp(%d): Syncer: request SSL: %s\n"),
                       __LINE__, response.toString().c_str_utf8());
        // OpenFailureWords in RequestChannel later reads this text and puts it into the failure
        // detail.
        channel.SetFailureText("the server refused to encrypt the channel");
        return ERR_IO;
    }
    Logger::LogMsg(Logger::L_DEBUG, component,
                   PULLER_TEXT(m_progress, "[DEBUG] syncer.cpp(%d): Syncer: convert to SSL channel\n",
                               "[DEBUG] progress-syncer.cpp(%d): Syncer: convert to SSL "
                               "channel\n"),
                   __LINE__);
    // The checks are set on the channel before the handshake so that ConvertToSSLChannel applies
    // them.
    PrepareSSLChecks(channel, info);
    ret = channel.ConvertToSSLChannel(false);
    if (ret != 0) {
        Logger::LogMsg(Logger::L_ERR, component,
                       PULLER_TEXT(m_progress, "[ERROR] syncer.cpp(%d): Syncer: Convert to SSL channel failed "
                                   "(%d)\n",
                                   "[ERROR] progress-syncer.cpp(%d): Syncer: Convert to SSL "
                                   "channel failed (%d)\n"),
                       __LINE__, ret);
        // A refused certificate is the user's to settle, not a passing I/O failure.
        return ret == ERR_SSL_VERIFY_FAIL ? ERR_SSL_VERIFY_FAIL : ERR_IO;
    }
    Logger::LogMsg(Logger::L_INFO, component,
                   PULLER_TEXT(m_progress, "[INFO] syncer.cpp(%d): Syncer: channel is now encrypted using "
                               "SSL\n",
                               "[INFO] progress-syncer.cpp(%d): Syncer: channel is now encrypted "
                               "using SSL\n"),
                   __LINE__);
    return 0;
}

// Opening a session's channel has up to four steps: open the socket, optionally upgrade to SSL,
// send "connect" with the session and view, and check the answer. Any step that fails returns
// before the later ones run.
int PullerChannel::RequestChannel(Channel &channel)
{
    const char *component = PullerComponent(m_progress);
    const ConnectionInfo info = m_connection.getConnectionInfo();
    // Any earlier socket on this channel object is closed first, so a reopen always starts from a
    // closed channel.
    channel.Close();
    Logger::LogMsg(Logger::L_DEBUG, component,
                   PULLER_TEXT(m_progress, "[DEBUG] syncer.cpp(%d): Syncer: Connect to server (%s:%d).\n",
                               "[DEBUG] progress-syncer.cpp(%d): ProgressSyncer: Connect to "
                               "server (%s:%d).\n"),
                   __LINE__, info.server_ip.c_str_utf8(), info.server_port);
    // Every failure to open is one of the connection.
    m_connection_failure = true;
    int ret = channel.Open(info.server_ip.c_str_utf8(), info.server_port);
    if (ret != 0) {
        Logger::LogMsg(Logger::L_ERR, component,
                       PULLER_TEXT(m_progress, "[ERROR] syncer.cpp(%d): Syncer: failed to connect to server.\n",
                                   "[ERROR] progress-syncer.cpp(%d): Syncer: failed to connect "
                                   "to server.\n"),
                       __LINE__);
        // Only open failures and SSL failures fill the detail from the channel's own failure text.
        m_failure_detail = OpenFailureWords(channel, info);
        return ret;
    }
    if (info.use_ssl) {
        ret = upgradeToSSL(channel, info);
        if (ret != 0) {
            m_failure_detail = OpenFailureWords(channel, info);
            return ret;
        }
    }
    PObject request;
    PObject response;
    // The "connect" request binds the channel to this session token and to the view set by
    // SetTarget.
    InitRequest(request, "connect");
    request["session"] = info.session;
    request["view_id"] = m_view_id;
    ret = RunProtocol(channel, SCMD_REQUEST_CONNECT, request, response);
    // A failed exchange returns with m_connection_failure still true and the detail left empty.
    if (ret != 0) {
        return ret;
    }
    if (response.hasMember("error")) {
        Logger::LogMsg(Logger::L_ERR, component,
                       PULLER_TEXT(m_progress, "[ERROR] syncer.cpp(%d): Syncer: request channel: %s\n",
                                   "[ERROR] progress-syncer.cpp(%d): Syncer: request channel: "
                                   "%s\n"),
                       __LINE__, response["error"].toString().c_str_utf8());
        // Example: a refusal code 0x3003 maps to ERR_VIEW_PATH, and m_connection_failure stays
        // true. A code that maps to ERR_VIEW clears it.
        int refused = ProtoResp2ErrorCode(response["error"]["code"].asUInt32());
        m_failure_detail = RefusalWords(refused, m_view_id);
        // A view that is missing or not granted concerns this session only (the server
        // took the login); other refusals are reported on the connection.
        m_connection_failure = refused != ERR_VIEW;
        return refused;
    }
    // Only the server event puller logs the server's build. When the answer has no "server"
    // member, it logs the fixed build text instead.
    if (!m_progress) {
        if (response.hasMember("server")) {
            Logger::LogMsg(Logger::L_INFO, component,
                           "[INFO] syncer.cpp(%d): Connect with Aerolith server build %u\n",
                           __LINE__, response["server"]["package_version"]["build"].asUInt32());
        } else {
            Logger::LogMsg(Logger::L_INFO, component,
                           "[INFO] syncer.cpp(%d): Connect with Aerolith server build 2402\n",
                           __LINE__);
        }
    }
    // An "alive" of 0 (or a missing one) is treated as the server refusing the connection, even
    // though the answer carried no "error".
    if (response["alive"].asUInt32() == 0) {
        Logger::LogMsg(Logger::L_INFO, component,
                       PULLER_TEXT(m_progress, "[INFO] syncer.cpp(%d): Syncer: connection refused by server.\n",
                                   "[INFO] progress-syncer.cpp(%d): Syncer: connection refused "
                                   "by server.\n"),
                       __LINE__);
        m_failure_detail = "the server refused the connection";
        return ERR_IO;
    }
    // The failure flag is cleared only here, after every step has succeeded.
    m_connection_failure = false;
    // The answer of each successful connect is recorded for the connection's id.
    ServerAbilities::getInstance().Note(info.conn_id, response);
    return 0;
}

// Exact codes are checked first, then the 0x7000 class, then the high nibble. Example: 0x3003
// gives ERR_VIEW_PATH, but 0x3005 falls through to code >> 12 == 3 and gives ERR_VIEW. 0x1234
// gives ERR_AUTH.
int PullerChannel::ProtoResp2ErrorCode(uint32_t code)
{
    const char *component = PullerComponent(m_progress);
    switch (code) {
    case 0x3002:
        return ERR_PERMISS;
    case 0x3003:
        Logger::LogMsg(Logger::L_CRIT, component,
                       PULLER_TEXT(m_progress, "[CRIT] syncer.cpp(%d): Server error(invalid path in view): "
                                   "%u\n",
                                   "[CRIT] progress-syncer.cpp(%d): Server error(invalid path in "
                                   "view): %u\n"),
                       __LINE__, code);
        return ERR_VIEW_PATH;
    case 0x3004:
        return ERR_PERMISS_READ_ONLY;
    case 0x4001:
        return ERR_QUOTA;
    case 0x4002:
        return ERR_DISKFULL;
    default:
        break;
    }
    // Every code whose high nibble is 7 is logged as critical and returns 0, a value that callers
    // such as PullerErrorAnswerCode turn into ERR_SERVER.
    if ((code & 0xF000) == 0x7000) {
        Logger::LogMsg(Logger::L_CRIT, component,
                       PULLER_TEXT(m_progress, "[CRIT] syncer.cpp(%d): server error: %u\n",
                                   "[CRIT] progress-syncer.cpp(%d): server error: %u\n"),
                       __LINE__, code);
        return 0;
    }
    // The high nibble picks a class. Nibbles 1 and 2 both map to ERR_AUTH, and any nibble not
    // listed here gives 0.
    switch (code >> 12) {
    case 1:
    case 2:
        return ERR_AUTH;
    case 3:
        return ERR_VIEW;
    case 5:
        return ERR_VERSION;
    default:
        Logger::LogMsg(Logger::L_CRIT, component,
                       PULLER_TEXT(m_progress, "[CRIT] syncer.cpp(%d): unhandled error code: %u\n",
                                   "[CRIT] progress-syncer.cpp(%d): unhandled error code: %u\n"),
                       __LINE__, code);
        // An unknown class returns 0, the same as the 0x7000 class, after a critical log line.
        return 0;
    }
}
