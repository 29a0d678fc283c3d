// SPDX-License-Identifier: MPL-2.0
// Opening a tunnel through the proxy: the connection to the proxy, one method on a
// connection of its own, and the automatic mode that runs all four methods at once.
#include "zentproxy/lib/zentproxyclient-internal.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace
{

// Own copies of the parameters of one attempt, so that no thread reads another's.
struct PROXY_AUTH_INFO_PACK {
    // The row's type. It is also written into auth_info.AuthType, so in automatic mode, where the
    // caller's AuthType is PROXY_AUTO_AUTH, HandleProxyAuthByProto picks this row instead.
    int auth_type;
    // The strings are declared before the three structs, so they are built first. This order is
    // what makes the c_str() pointers stored in the structs valid.
    std::string proxy_address;
    std::string target_address;
    std::string user_name, user_passwd, user_domain, user_host;
    // These structs point into the strings of this same pack.
    PROXY_SERVER_INFO server_info;
    PROXY_TARGET_INFO target_info;
    PROXY_AUTH_INFO auth_info;
    // Stays -1 until the attempt's thread stores a socket or a negative code.
    int result;
    int last_code; // status of the last answer the attempt read, 0 for none

    PROXY_AUTH_INFO_PACK(int type, const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                         const PROXY_AUTH_INFO *auth)
        : auth_type(type), proxy_address(server->szProxyAddress),
          target_address(target->szTargetAddress), user_name(auth->szUserName),
          user_passwd(auth->szUserPasswd), user_domain(auth->szUserDomain),
          user_host(auth->szUserHost), server_info{proxy_address.c_str(), server->ProxyPort},
          target_info{target_address.c_str(), target->TargetPort},
          auth_info{user_name.c_str(), user_passwd.c_str(), user_domain.c_str(), user_host.c_str(),
                    type},
          result(-1), last_code(0)
    {
    }
    // A copy would keep pointers into the source's strings, which is why copying is deleted.
    PROXY_AUTH_INFO_PACK(const PROXY_AUTH_INFO_PACK &) = delete;
    PROXY_AUTH_INFO_PACK &operator=(const PROXY_AUTH_INFO_PACK &) = delete;
};

// A null pointer counts as empty.
bool Empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// A target that would break the request line (blanks or control characters) is refused.
bool ValidTarget(const char *s)
{
    // Refuses every byte up to 0x20 (space, tab, CR, LF and the other controls) and 0x7F. The
    // unsigned cast lets UTF-8 bytes from 0x80 up pass. For example, "host:443" passes and "a b"
    // fails. An empty string passes here, but ValidParameters rejects it earlier through Empty.
    for (; *s != '\0'; ++s)
        if (static_cast<unsigned char>(*s) <= ' ' || *s == 0x7F)
            return false;
    return true;
}

// The proxy and target addresses must not be empty. The four credential strings only need to be
// non-null, and an empty one is allowed.
bool ValidParameters(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                     const PROXY_AUTH_INFO *auth)
{
    return server != nullptr && target != nullptr && auth != nullptr &&
           !Empty(server->szProxyAddress) && !Empty(target->szTargetAddress) &&
           ValidTarget(target->szTargetAddress) && auth->szUserName != nullptr &&
           auth->szUserPasswd != nullptr && auth->szUserDomain != nullptr &&
           auth->szUserHost != nullptr;
}

int BadParameter()
{
    ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Bad parameter\n", __LINE__);
    return ZENTPROXY_ERR_PARAM;
}

// Waits for the non-blocking connect to finish. 0, or -1 with the reason logged.
int FinishConnect(int fd)
{
    // At most kProxyWaitTries waits of kProxyWaitMs each: 6 × 2000 ms = 12 s when every wait times
    // out. An EINTR uses up a try as well.
    for (int tries = 0; tries < kProxyWaitTries; ++tries) {
        int ready = ProxyWaitFd(fd, true, kProxyWaitMs);
        if (ready > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            // A writable socket does not mean it is connected. SO_ERROR holds the outcome of the
            // non-blocking connect, such as ECONNREFUSED.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Error in connection() %d - %s\n",
                         __LINE__, err, strerror(err));
                // The reason is passed on in errno, so that the log of ZENTProxyConnect prints it.
                errno = err;
                return -1;
            }
            ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]Connect success\n", __LINE__);
            return 0;
        }
        if (ready == 0) {
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Socket connect timeout\n",
                     __LINE__);
        } else if (errno == EINTR) {
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Select interrupt\n", __LINE__);
        } else {
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Select fail:%s\n", __LINE__,
                     strerror(errno));
            return -1;
        }
    }
    ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]connect retry %d times and fail\n",
             __LINE__, kProxyWaitTries - 1);
    // ETIMEDOUT is set so that the caller's log names the timeout.
    errno = ETIMEDOUT;
    return -1;
}

// Resolves host (IPv4) and sets the socket options. 0, or -1 with the reason logged.
int PrepareSocket(int fd, const char *host, int port, struct sockaddr_in &addr)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    // The AF_INET hint makes each result a sockaddr_in, which the memcpy below relies on. Only the
    // first address found is used.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Proxy server could not be resolved.\n",
                 __LINE__);
        errno = EHOSTUNREACH;
        return -1;
    }
    memcpy(&addr, found->ai_addr, sizeof(addr));
    // The port is cut to 16 bits, so 65536 becomes 0.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
    // Linger is turned on with a time of one second, which bounds how long close() can hold on to
    // unsent data.
    struct linger lg = {1, 1};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Set linger failed\n", __LINE__);
        return -1;
    }
    // Non-blocking mode makes connect return EINPROGRESS, so FinishConnect can bound the wait. The
    // socket handed back keeps this mode.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Set non-blocking failed\n", __LINE__);
        return -1;
    }
    int on = 1;
    // Short request lines go out at once, without Nagle's delay.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Turn on TCP_NODELAY failed:%s\n",
                 __LINE__, strerror(errno));
        return -1;
    }
    return 0;
}

// Status code with which a proxy asks for (other) credentials.
const int kCodeProxyAuthRequired = 407;

// The response code is kept per thread. Resetting it before the attempt and reading it back on the
// same thread therefore gives this attempt's last answer only; the joining thread reads it later
// from the pack.
void RunAttempt(PROXY_AUTH_INFO_PACK *pack)
{
    ProxyResetLastResponseCode();
    pack->result = HandleProxyAuthByProto(&pack->server_info, &pack->target_info, &pack->auth_info);
    pack->last_code = ProxyLastResponseCode();
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]auth process for type %d done, ret = %d\n",
             __LINE__, pack->auth_type, pack->result);
}

// Whether an attempt of that method sends credentials: a 407 to one that does not (no
// authentication, or no user name) asks for them and refuses none.
bool CarriesCredentials(int type, const PROXY_AUTH_INFO *auth)
{
    // For example, Basic with an empty user name gives false, so a 407 to that attempt does not
    // count as refused credentials.
    return type != PROXY_NO_AUTH && !Empty(auth->szUserName);
}

// Runs every method of the table at once; keeps the first success in table order and
// closes the others. Returns only when all attempts have ended.
int RunAllMethods(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                  const PROXY_AUTH_INFO *auth, bool &auth_refused)
{
    // Zero-initialised, so a slot whose setup failed reads as nullptr in the second loop.
    PROXY_AUTH_INFO_PACK *packs[kProxyMethodCount] = {};
    std::thread threads[kProxyMethodCount];
    for (int i = 0; i < kProxyMethodCount; ++i) {
        const ZENT_PROXY_AUTH_CONTROL &row = kProxyAuthControl[i];
        ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]Try %s (%d), type = %d...\n",
                 __LINE__, row.auth_str, i, row.type);
        // nothrow: when allocation fails, the slot stays null and its thread stays default-built,
        // which makes it not joinable.
        packs[i] = new (std::nothrow) PROXY_AUTH_INFO_PACK(row.type, server, target, auth);
        if (packs[i] == nullptr) {
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]malloc failed for auth %d\n",
                     __LINE__, row.type);
            continue;
        }
        // std::thread throws std::system_error when no thread can be started. No thread then owns
        // the pack, so it is deleted here.
        try {
            threads[i] = std::thread(RunAttempt, packs[i]);
        } catch (const std::system_error &) {
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Run %s auth failed\n", __LINE__,
                     row.auth_str);
            delete packs[i];
            packs[i] = nullptr;
        }
    }
    int kept = -1;
    // Joins in table order, so every thread has ended before its pack is read and deleted, and all
    // of them have ended before the function returns.
    for (int i = 0; i < kProxyMethodCount; ++i) {
        const char *name = kProxyAuthControl[i].auth_str;
        if (threads[i].joinable())
            threads[i].join();
        if (packs[i] == nullptr) {
            ProxyLog(PROXY_ERR,
                     "[ERROR] lib/zentproxyclient.c [%d]auth process for %s get null return value, "
                     "continue\n",
                     __LINE__, name);
            continue;
        }
        // Read before the pack is deleted.
        int fd = packs[i]->result;
        // Only ever set to true: one refused attempt that carried credentials is enough. The
        // caller starts the flag at false.
        if (fd < 0 && packs[i]->last_code == kCodeProxyAuthRequired &&
            CarriesCredentials(packs[i]->auth_type, auth))
            auth_refused = true;
        delete packs[i];
        if (fd < 0) {
            ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]Try %s (%d) failed\n", __LINE__,
                     name, i);
        } else if (kept < 0) {
            ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]Use %s (%d) as first result\n",
                     __LINE__, name, i);
            kept = fd;
        } else {
            ProxyLog(PROXY_WARNING,
                     "[WARN]lib/zentproxyclient.c [%d]Discard %s (%d) as result and close socket %d\n",
                     __LINE__, name, i, fd);
            ZENTProxyTunnelClose(fd);
        }
    }
    // -1 when no attempt produced a socket.
    return kept;
}

} // namespace

int ZENTProxyConnect(const char *host, int port)
{
    if (Empty(host)) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Bad parameter\n", __LINE__);
        return -1;
    }
    // SOCK_CLOEXEC keeps the socket from passing to programs started through exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Create proxy socket fail, fd = %d\n",
                 __LINE__, fd);
        return -1;
    }
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]Connect to proxy server '%s:%d'\n",
             __LINE__, host, port);
    struct sockaddr_in addr;
    int ret = PrepareSocket(fd, host, port, addr);
    // A non-blocking connect nearly always returns -1 with EINPROGRESS. An immediate 0 leaves ret
    // at 0.
    if (ret == 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (errno == EINPROGRESS) {
            ret = FinishConnect(fd);
        } else {
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]connect error:%s\n", __LINE__,
                     strerror(errno));
            ret = -1;
        }
    }
    if (ret != 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Connect failed:%s\n", __LINE__,
                 strerror(errno));
        // A plain close(), because this socket never carried a tunnel.
        close(fd);
        return -1;
    }
    return fd;
}

void ZENTProxyTunnelClose(int sock)
{
    // Negative values are ignored, so error codes can be passed in unchecked.
    if (sock < 0)
        return;
    // A failed shutdown, for example ENOTCONN, is only logged; close still runs.
    if (shutdown(sock, SHUT_RDWR) != 0)
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]shutdown error: %s\n", __LINE__,
                 strerror(errno));
    close(sock);
}

int HandleProxyAuthByProto(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                           const PROXY_AUTH_INFO *auth)
{
    if (!ValidParameters(server, target, auth))
        return BadParameter();
    const ZENT_PROXY_AUTH_CONTROL *row = nullptr;
    // PROXY_AUTO_AUTH matches no row and ends in ZENTPROXY_ERR_REFUSED. Automatic mode therefore
    // calls this function once per row, with that row's type.
    for (const ZENT_PROXY_AUTH_CONTROL &candidate : kProxyAuthControl)
        if (candidate.type == auth->AuthType)
            row = &candidate;
    if (row == nullptr) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]auth not support\n", __LINE__);
        return ZENTPROXY_ERR_REFUSED;
    }
    // Each call opens a connection of its own, so the parallel attempts never share a socket.
    int fd = ZENTProxyConnect(server->szProxyAddress, server->ProxyPort);
    if (fd < 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]Connect to proxy server phase1 failed\n",
                 __LINE__);
        return ZENTPROXY_ERR_SEND;
    }
    // Any negative code of the handler turns into ZENTPROXY_ERR_AUTH, and the socket is closed.
    if (row->auth_cb(fd, target, auth) < 0) {
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]authentication for (%d) fail\n",
                 __LINE__, auth->AuthType);
        ZENTProxyTunnelClose(fd);
        return ZENTPROXY_ERR_AUTH;
    }
    return fd;
}

int ZENTProxyTunnelOpen(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                        const PROXY_AUTH_INFO *auth)
{
    // With nullptr, no refusal is reported.
    return ZENTProxyTunnelOpenChecked(server, target, auth, nullptr);
}

int ZENTProxyTunnelOpenChecked(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                               const PROXY_AUTH_INFO *auth, bool *auth_refused)
{
    // Cleared first, so a return for bad parameters leaves it false.
    if (auth_refused != nullptr)
        *auth_refused = false;
    if (!ValidParameters(server, target, auth))
        return BadParameter();
    ProxyLog(PROXY_INFO, "[INFO]lib/zentproxyclient.c [%d]UserName:%s\n\n", __LINE__,
             auth->szUserName);
    // The password itself never goes into the log.
    ProxyLog(PROXY_INFO, "[INFO]lib/zentproxyclient.c [%d]Password:%s\n\n", __LINE__,
             Empty(auth->szUserPasswd) ? "(none)" : "(given)");
    ProxyLog(PROXY_INFO, "[INFO]lib/zentproxyclient.c [%d]Domain:%s\n\n", __LINE__,
             auth->szUserDomain);
    ProxyLog(PROXY_INFO, "[INFO]lib/zentproxyclient.c [%d]Host:%s\n\n", __LINE__, auth->szUserHost);
    bool refused = false;
    int fd = -1;
    if (auth->AuthType == PROXY_AUTO_AUTH) {
        fd = RunAllMethods(server, target, auth, refused);
    } else {
        // Same thread as the attempt, so the code read back belongs to this attempt. It stays 0
        // when no answer was read, for example when the proxy could not be reached.
        ProxyResetLastResponseCode();
        fd = HandleProxyAuthByProto(server, target, auth);
        refused = fd < 0 && ProxyLastResponseCode() == kCodeProxyAuthRequired &&
                  CarriesCredentials(auth->AuthType, auth);
    }
    if (fd < 0) {
        if (auth_refused != nullptr)
            *auth_refused = refused;
        ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient.c [%d]authentication for (%d) fail,ret = %d\n",
                 __LINE__, auth->AuthType, fd);
        // Every failure, including -6 from HandleProxyAuthByProto and -1 for a failed connection,
        // is returned as ZENTPROXY_ERR_AUTH.
        return ZENTPROXY_ERR_AUTH;
    }
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient.c [%d]Connect to proxy server success\n",
             __LINE__);
    return fd;
}
