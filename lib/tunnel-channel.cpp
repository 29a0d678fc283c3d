// SPDX-License-Identifier: MPL-2.0
#include "tunnel-channel.h"

#include "error-code.h"
#include "log.h"

namespace
{

const char *kComponent = "channel_debug";

} // namespace

// tunnel_address and tunnel_port name the relay endpoint; the host and port to reach through it
// are given later, to Open.
TunnelChannel::TunnelChannel(const TunnelInfo &tunnel)
    : Channel(DEFAULT_CAPACITY), tunnel_address(tunnel.tunnel_ip), tunnel_port(tunnel.tunnel_port)
{
}

TunnelChannel::~TunnelChannel()
{
    // The qualified call runs this class's Close directly, which hands off to Channel::Close.
    TunnelChannel::Close();
}

int TunnelChannel::Open(const char *ip, int port)
{
    // Only a null ip or a negative port is refused here; port 0 passes on to the relay.
    if (ip == nullptr || port < 0)
        return ERR_INVAL;
    // The socket is connected to the relay, never to ip:port; the target is reached only through
    // RelayUpgrade.
    if (Channel::Open(tunnel_address.c_str(), tunnel_port) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] tunnel_channel.cpp(%d): Connect failed",
                       __LINE__);
        return ERR_IO;
    }
    RelayStep failed;
    int code = 0;
    // On a nonzero return RelayUpgrade has set failed to the step that failed and, for the
    // handshake step, code to its result; neither is read on success.
    if (RelayUpgrade(ip, port, failed, code) == 0)
        return ERR_OK;
    switch (failed) {
    case RELAY_INIT_SSL:
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] tunnel_channel.cpp(%d): Open: init ssl failed\n", __LINE__);
        break;
    case RELAY_SET_FD:
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] tunnel_channel.cpp(%d): set fd failed\n",
                       __LINE__);
        break;
    case RELAY_SSL_CONNECT:
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] tunnel_channel.cpp(%d): Open to SSL connect to tunnel failed\n",
                       __LINE__);
        break;
    case RELAY_HANDSHAKE:
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] tunnel_channel.cpp(%d): ZENTTunnelClientHandshake: failed, code: %d\n",
                       __LINE__, code);
        break;
    }
    // Any failed upgrade step closes the channel before the text is built, and the text names both
    // ends, as "the relay R:443 did not open the tunnel to T:80".
    Close();
    m_failure_text = "the relay " + tunnel_address + ":" + std::to_string(tunnel_port) +
                     " did not open the tunnel to " + ip + ":" + std::to_string(port);
    return ERR_IO;
}

int TunnelChannel::Close()
{
    return Channel::Close();
}
