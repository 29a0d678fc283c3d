// SPDX-License-Identifier: MPL-2.0
// The four methods: each sends CONNECT on its own connection, with the method's
// authorisation, and judges the proxy's answer.
#include "zentproxy/lib/zentproxyclient-internal.h"
#include "zentproxy/lib/zentproxyclient_ntlm.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

namespace
{

// The request line set every method starts with (target host and port, twice).
#define CONNECT_FORMAT                                                                             \
    "CONNECT %s:%d HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: %s:%d\r\nContent-Length: 0\r\n"

// The two status codes the methods tell apart: 200 means the tunnel to the target is open, and 407
// means the proxy asks for (other) authorisation. Every other code ends in Unhandled.
const int kCodeEstablished = 200;
const int kCodeProxyAuth = 407;

// Formats CONNECT_FORMAT twice. The first snprintf has no buffer and only measures the length. The
// string is sized one larger for the terminator that snprintf writes, and pop_back drops that
// terminator again. The text has no closing blank line, so callers add either more headers or the
// final "\r\n". A negative measured length leaves an empty text.
std::string ConnectText(const PROXY_TARGET_INFO *target)
{
    const char *host = target->szTargetAddress;
    int port = target->TargetPort;
    int len = snprintf(nullptr, 0, CONNECT_FORMAT, host, port, host, port);
    std::string text(static_cast<size_t>(len > 0 ? len : 0) + 1, '\0');
    snprintf(&text[0], text.size(), CONNECT_FORMAT, host, port, host, port);
    text.pop_back();
    return text;
}

// The CONNECT request carrying "Proxy-Authorization: SCHEME BASE64(credentials)".
std::string AuthorizedConnect(const PROXY_TARGET_INFO *target, const char *scheme,
                              const std::string &credentials)
{
    return ConnectText(target) + "Proxy-Authorization: " + scheme + " " +
           ProxyBase64Encode(credentials.data(), credentials.size()) + "\r\n\r\n";
}

// Code of the last answer that Exchange parsed on this thread. It is kept per thread, so
// connections on other threads do not overwrite it. ProxyLastResponseCode reads it and
// ProxyResetLastResponseCode clears it.
thread_local int t_last_response_code = 0;

// Sends one request and reads the answer. 0 with the code, or a negative code.
int Exchange(int fd, const std::string &request, int &code, ProxyHeaderList &headers)
{
    // A failed send or read returns before the store below, so t_last_response_code only ever
    // holds codes from fully read answers.
    if (ProxySendAll(fd, request) != 0)
        return ZENTPROXY_ERR_SEND;
    int ret = ProxyReadResponse(fd, code, headers);
    if (ret != 0)
        return ret;
    t_last_response_code = code;
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient_auth.c [%d]Response code = %d\n", __LINE__,
             code);
    return 0;
}

// Shared success path, so each method can return its result directly. Its 0 means the tunnel is
// ready for the target's bytes.
int Established()
{
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient_auth.c [%d]Connection establish OK\n",
             __LINE__);
    return 0;
}

// Any status other than 200 or 407, for example 403 or 502, is reported as
// ZENTPROXY_ERR_MALFORMED. The code is logged first.
int Unhandled(int code)
{
    ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]Unhandled response code: %d\n",
             __LINE__, code);
    return ZENTPROXY_ERR_MALFORMED;
}

// Basic and NTLM need a user name and all other credential strings present.
int CheckCredentials(const PROXY_AUTH_INFO *auth)
{
    // An empty user name counts as missing. Password, domain and host may be empty strings but not
    // null, because AuthBasic and AuthData build std::string values from these pointers.
    if (auth->szUserName == nullptr || auth->szUserName[0] == '\0') {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]Need specified user name\n",
                 __LINE__);
        return ZENTPROXY_ERR_PARAM;
    }
    if (auth->szUserPasswd == nullptr || auth->szUserDomain == nullptr ||
        auth->szUserHost == nullptr) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]Need specified password\n",
                 __LINE__);
        return ZENTPROXY_ERR_PARAM;
    }
    return 0;
}

// Sends a plain CONNECT closed by the blank line and ignores the auth argument. A 407 here means
// the proxy insists on credentials; it is reported as refused and not retried with another method.
int AuthNone(int fd, const PROXY_TARGET_INFO *target, const PROXY_AUTH_INFO *)
{
    int code = 0;
    ProxyHeaderList headers;
    int ret = Exchange(fd, ConnectText(target) + "\r\n", code, headers);
    if (ret != 0)
        return ret;
    if (code == kCodeEstablished)
        return Established();
    if (code == kCodeProxyAuth) {
        ProxyLog(PROXY_ERR,
                 "[ERROR] lib/zentproxyclient_auth.c [%d]Peer proxy server need authentication\n",
                 __LINE__);
        return ZENTPROXY_ERR_REFUSED;
    }
    return Unhandled(code);
}

// Sends "user:password" Base64-encoded in a single request, so there is no second round. A 407
// means the proxy rejected these credentials or does not take Basic.
int AuthBasic(int fd, const PROXY_TARGET_INFO *target, const PROXY_AUTH_INFO *auth)
{
    int ret = CheckCredentials(auth);
    if (ret != 0)
        return ret;
    std::string request =
        AuthorizedConnect(target, "Basic", std::string(auth->szUserName) + ":" + auth->szUserPasswd);
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient_auth.c [%d]pkt buf = '%s'\n\n", __LINE__,
             request.c_str());
    int code = 0;
    ProxyHeaderList headers;
    ret = Exchange(fd, request, code, headers);
    if (ret != 0)
        return ret;
    if (code == kCodeEstablished)
        return Established();
    if (code == kCodeProxyAuth) {
        ProxyLog(PROXY_ERR,
                 "[ERROR] lib/zentproxyclient_auth.c [%d]Basic proxy auth failed, Not support basic "
                 "auth?\n",
                 __LINE__);
        return ZENTPROXY_ERR_REFUSED;
    }
    return Unhandled(code);
}

// Copies the credentials and chooses the responses. v2 turns on only the LMv2/NTv2 pair, and v1
// turns on both the LM and NT v1 responses. The negotiate flags follow the same choice.
ZENT_PROXY_AUTH_DATA AuthData(const PROXY_AUTH_INFO *auth, bool v2)
{
    ZENT_PROXY_AUTH_DATA data;
    data.szUserName = auth->szUserName;
    data.szUserPasswd = auth->szUserPasswd;
    data.szDomainName = auth->szUserDomain;
    data.szHostName = auth->szUserHost;
    data.hashntlm2 = v2;
    data.hashnt = !v2;
    data.hashlm = !v2;
    data.flags = v2 ? kNTLMv2NegotiateFlags : kNTLMv1NegotiateFlags;
    return data;
}

// Second step: answers the challenge of the 407 with the authenticate message.
int NTLMPhase2(int fd, const PROXY_TARGET_INFO *target, const ZENT_PROXY_AUTH_DATA &data,
               const ProxyHeaderList &headers)
{
    // Looks for a Proxy-Authenticate value that starts with "NTLM " including the space, so a bare
    // "NTLM" offer with no challenge, or a Basic offer, is passed over. substr(5) then drops
    // exactly that prefix and leaves the Base64 challenge.
    const PROXY_HTTP_HEADER_ENTRY *header = headers.Find("Proxy-Authenticate", "NTLM ");
    if (header == nullptr) {
        ProxyLog(PROXY_ERR,
                 "[ERROR] lib/zentproxyclient_auth.c [%d]No NTLM Proxy-Authenticate, NTLM not "
                 "supported?\n",
                 __LINE__);
        return ZENTPROXY_ERR_REFUSED;
    }
    NTLMBytes message;
    if (!ProxyBase64Decode(header->szValue.substr(5), message)) {
        ProxyLog(PROXY_ERR,
                 "[ERROR] lib/zentproxyclient_auth.c [%d]Decode challenge from base64 failed\n",
                 __LINE__);
        return ZENTPROXY_ERR_MALFORMED;
    }
    NTLMChallenge challenge;
    if (NTLMParseChallenge(message, challenge) != 0) {
        ProxyLog(PROXY_ERR,
                 "[ERROR] lib/zentproxyclient_auth.c [%d]Proxy server returning invalid challenge!\n",
                 __LINE__);
        return ZENTPROXY_ERR_MALFORMED;
    }
    // Fresh random bytes for each attempt. They become the client nonce of the LMv2 response and
    // of the v2 blob. If the generator fails, the method stops with a build error and sends
    // nothing.
    uint8_t nonce[8];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1)
        return ZENTPROXY_ERR_BUILD;
    // The current time, converted to 100 ns units since 1601, goes into the v2 blob. v1 responses
    // ignore both this value and the nonce.
    NTLMBytes type3 = NTLMBuildAuthenticate(data, challenge, nonce, NTLMTimestamp(time(nullptr)));
    if (type3.empty())
        return ZENTPROXY_ERR_BUILD;
    std::string request = AuthorizedConnect(target, "NTLM", type3);
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient_auth.c [%d]%s\n\n", __LINE__,
             request.c_str());
    int code = 0;
    ProxyHeaderList answer;
    // The authenticate message goes over the same connection as the negotiate message. For this
    // reason ProxyReadResponse had to consume the 407's body first. Every outcome other than 200,
    // including send and read errors, ends as ZENTPROXY_ERR_AUTH; a 407 and an unknown code differ
    // only in what is logged.
    int ret = Exchange(fd, request, code, answer);
    if (ret == 0 && code == kCodeEstablished)
        return Established();
    if (ret == 0 && code == kCodeProxyAuth)
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]phase 2 transaction failed\n",
                 __LINE__);
    else if (ret == 0)
        Unhandled(code);
    ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]handle pahse 2 http auth failed\n",
             __LINE__);
    return ZENTPROXY_ERR_AUTH;
}

// Runs two rounds on one connection. The first CONNECT carries the type 1 message, and NTLMPhase2
// answers the 407's challenge. A proxy that answers the negotiate with 200 needs no second round.
int AuthNTLM(int fd, const PROXY_TARGET_INFO *target, const PROXY_AUTH_INFO *auth, bool v2)
{
    int ret = CheckCredentials(auth);
    if (ret != 0)
        return ret;
    ZENT_PROXY_AUTH_DATA data = AuthData(auth, v2);
    NTLMBytes type1 = NTLMBuildNegotiate(data.flags, data.szDomainName, data.szHostName);
    if (type1.empty())
        return ZENTPROXY_ERR_BUILD;
    int code = 0;
    ProxyHeaderList headers;
    ret = Exchange(fd, AuthorizedConnect(target, "NTLM", type1), code, headers);
    if (ret != 0)
        return ret;
    if (code == kCodeEstablished)
        return Established();
    if (code != kCodeProxyAuth)
        return Unhandled(code);
    ret = NTLMPhase2(fd, target, data, headers);
    if (ret == ZENTPROXY_ERR_AUTH)
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]NTLM auth failed\n", __LINE__);
    return ret;
}

int AuthNTLMv1(int fd, const PROXY_TARGET_INFO *target, const PROXY_AUTH_INFO *auth)
{
    return AuthNTLM(fd, target, auth, false);
}

int AuthNTLMv2(int fd, const PROXY_TARGET_INFO *target, const PROXY_AUTH_INFO *auth)
{
    return AuthNTLM(fd, target, auth, true);
}

} // namespace

// Returns the code stored by the last successful Exchange on the calling thread. It is 0 before
// any answer or after a reset.
int ProxyLastResponseCode()
{
    return t_last_response_code;
}

void ProxyResetLastResponseCode()
{
    t_last_response_code = 0;
}

// Pairs each method constant with a display name and the function that performs it. All four
// functions take (fd, target, auth), so callers can dispatch through the table.
const ZENT_PROXY_AUTH_CONTROL kProxyAuthControl[kProxyMethodCount] = {
    {PROXY_NO_AUTH, "NO Auth", AuthNone},
    {PROXY_BASIC_AUTH, "BASIC Auth", AuthBasic},
    {PROXY_NTLM_AUTH, "NTLMv1 Auth", AuthNTLMv1},
    {PROXY_NTLMv2_AUTH, "NTLMv2 Auth", AuthNTLMv2},
};
