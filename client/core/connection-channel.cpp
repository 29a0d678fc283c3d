// SPDX-License-Identifier: MPL-2.0
#include "client/core/connection.h"

#include "proxy-channel.h"
#include "tunnel-channel.h"

// The combined case is tested first, so a proxy together with a tunnel never gets a plain proxy
// channel. With neither, a direct channel of default capacity is made, so the result is never
// null.
Channel *CreatePoolChannel(const ProxyInfo *proxy, const TunnelInfo *tunnel)
{
    if (proxy != nullptr && tunnel != nullptr)
        return new ProxyTunnelChannel(*proxy, *tunnel);
    if (proxy != nullptr)
        return new ProxyChannel(*proxy);
    if (tunnel != nullptr)
        return new TunnelChannel(*tunnel);
    return new Channel(Channel::DEFAULT_CAPACITY);
}

void PrepareSSLChecks(Channel &channel, const ConnectionInfo &info)
{
    channel.SetAllowUntrust(info.ssl_allow_untrust);
    channel.SetSSLHostname(info.server_name);
    channel.SetConnectionCAPath(info.ca_path);
}
