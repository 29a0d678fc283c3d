// SPDX-License-Identifier: MPL-2.0
// Channel: the in-place upgrade of an open plain connection to SSL, the certificate and
// host-name checks, and the class-wide SSL files.
#include "channel.h"

#include "error-code.h"
#include "log.h"

#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>
#include <string>

namespace
{

const char *kComponent = "channel_debug";

// Guards the three path strings below. Every path setter and getter of Channel takes it, so a path
// is never read while another thread assigns it.
std::mutex g_paths_lock;
// The certificate chain file that the server side loads in CreateSSLContext. It is read each time
// a context is made, so a new value affects only later conversions.
ustring g_cert_path("/tmp/.aerolith_certs");
ustring g_key_path("/tmp/.aerolith_server.key");
// The CA file that the client side verifies against when the connection sets none of its own. An
// empty value switches to OpenSSL's default trust locations.
ustring g_ca_path("/certs.pem");

// The text of an ASN.1 string as UTF-8; empty when it cannot be converted or carries an
// embedded NUL (a name like "good.host\0.evil" must not pass as "good.host").
ustring Asn1Text(const ASN1_STRING *value)
{
    // ASN1_STRING_to_UTF8 allocates the buffer and returns its length, or a negative number on
    // failure. On failure the pointer stays at its initial null, and OPENSSL_free of null does
    // nothing, so both paths share the free below.
    unsigned char *utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    ustring text;
    // A zero or negative length leaves the text empty, and so does a NUL inside the converted
    // bytes. MatchHostname then refuses the entry, because an empty pattern never matches.
    if (len > 0 && memchr(utf8, 0, static_cast<size_t>(len)) == nullptr)
        text.assign(reinterpret_cast<const char *>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return text;
}

// The subject of a certificate in one line ("CN=host,O=maker"), for messages.
std::string SubjectText(X509 *cert)
{
    if (cert == nullptr)
        return std::string();
    // A memory BIO collects the printed name. Its data is not NUL-terminated, so the string is
    // built from the explicit length that BIO_get_mem_data returns.
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return std::string();
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text(data != nullptr && len > 0 ? data : "", len > 0 ? static_cast<size_t>(len) : 0);
    BIO_free(bio);
    return text;
}

// True when any common-name entry of the subject matches host. A subject may hold several CN
// entries, so each one is tried in turn.
bool CommonNameMatches(X509 *cert, const ustring &host)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    int pos = -1;
    // Passing -1 starts the search at the first entry. Each call returns the index of the next CN
    // after pos, or -1 when none is left, which ends the loop.
    while ((pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) >= 0) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, pos);
        if (Channel::MatchHostname(Asn1Text(X509_NAME_ENTRY_get_data(entry)), host))
            return true;
    }
    return false;
}

// True when a DNS entry of the subject-alternative-name extension matches host. Other entry types,
// such as IP addresses, are skipped, and a certificate without the extension yields false.
bool AltNameMatches(X509 *cert, const ustring &host)
{
    // The decoded name stack belongs to this function and is freed below on every path that got
    // one.
    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return false;
    bool found = false;
    // The !found test stops the scan at the first matching name.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS)
            found = Channel::MatchHostname(Asn1Text(name->d.dNSName), host);
    }
    GENERAL_NAMES_free(names);
    return found;
}

} // namespace

// Only contexts created after this call use the new path. A channel that is already SSL keeps its
// context.
void Channel::SetCERTPath(const ustring &path)
{
    std::lock_guard<std::mutex> guard(g_paths_lock);
    g_cert_path = path;
}

void Channel::SetPriKeyPath(const ustring &path)
{
    std::lock_guard<std::mutex> guard(g_paths_lock);
    g_key_path = path;
}

void Channel::SetVerifyCAPath(const ustring &path)
{
    std::lock_guard<std::mutex> guard(g_paths_lock);
    g_ca_path = path;
}

// Returns a copy made under the lock, so the caller keeps a stable value even if a setter runs
// right after.
ustring Channel::GetCERTPath()
{
    std::lock_guard<std::mutex> guard(g_paths_lock);
    return g_cert_path;
}

ustring Channel::GetPriKeyPath()
{
    std::lock_guard<std::mutex> guard(g_paths_lock);
    return g_key_path;
}

ustring Channel::GetVerifyCAPath()
{
    std::lock_guard<std::mutex> guard(g_paths_lock);
    return g_ca_path;
}

bool Channel::MatchHostname(const ustring &pattern, const ustring &host)
{
    if (pattern.empty() || pattern[0] != '*')
        return !pattern.empty() && ustring::compare(pattern, host, true) == 0;
    if (pattern.length() == 1)
        return false;
    ustring rest = pattern.substr(2);
    if (ustring::compare(rest, host, true) == 0)
        return true;
    // A host without a dot can match only through the comparison above.
    size_t dot = host.find('.');
    return dot != ustring::npos && ustring::compare(rest, host.substr(dot + 1), true) == 0;
}

// Builds a fresh context for one conversion. A server context carries the certificate chain and
// the private key. A client context carries the trust store unless untrusted peers are allowed.
// When a required step fails, it frees what it made and returns null.
SSL_CTX *Channel::CreateSSLContext(bool is_server)
{
    SSL_CTX *ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): m_ssl_ctx created failed\n", __LINE__);
        return nullptr;
    }
    // Partial writes let a flush hand over what the socket takes; the moving buffer lets a
    // retried write come from a buffer that has advanced.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The handshake never stops on a bad certificate. The client checks the stored verification
    // result afterwards in VerifyPeer, which can then report why it failed.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (is_server) {
        // No session tickets: nothing follows the handshake on the wire unasked.
        SSL_CTX_set_num_tickets(ctx, 0);
        // The path is read once into a local copy, so the path that is logged and the path that is
        // loaded are the same even if SetCERTPath runs concurrently.
        ustring cert = GetCERTPath();
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] channel.cpp(%d): cert path = %s\n",
                       __LINE__, cert.c_str_utf8());
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str_utf8()) != 1) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): Install certificate failed\n", __LINE__);
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): Open: init ssl certificate failed\n",
                           __LINE__);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, GetPriKeyPath().c_str_utf8(), SSL_FILETYPE_PEM) != 1) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): Install private key failed\n", __LINE__);
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): Open: init ssl private key failed\n",
                           __LINE__);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        // The server branch ends here, so the cipher and trust-store steps below apply only to
        // clients.
        return ctx;
    }
    if (SSL_CTX_set_cipher_list(ctx, "RC4-MD5") != 1) {
        // OpenSSL builds of today lack RC4: the default list is the expected outcome.
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] channel.cpp(%d): can't set cipher suit to "
                       "SSL3_TXT_RSA_RC4_128_MD5\n",
                       __LINE__);
        // Drops the error queued by the refused cipher list, so that it is not taken for the cause
        // of a later failure in SSLHandshake or LogSSLErrors.
        ERR_clear_error();
    }
    // When untrusted peers are allowed, no store is loaded, and VerifyPeer returns at once.
    if (!m_is_allowing_untrust) {
        // The connection's CA file, else the configured one; without either the server's
        // certificate is checked against the system's trusted certificates (OpenSSL's
        // default locations, which SSL_CERT_FILE and SSL_CERT_DIR may move).
        ustring ca = m_connection_ca_path.empty() ? GetVerifyCAPath() : m_connection_ca_path;
        // Example: an m_connection_ca_path of "/etc/site-ca.pem" wins over the global path. When
        // both are empty, the default verify paths are used.
        int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, ca.c_str_utf8(), nullptr);
        if (loaded != 1) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): SSL_CTX_load_verify_locations(%s) failed\n",
                           __LINE__, ca.c_str_utf8());
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): InitSSL(): set Verify store fail\n",
                           __LINE__);
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// Drives a non-blocking handshake to completion. Each want-read or want-write waits on the socket
// in the direction OpenSSL asked for, then retries. Each timed-out wait adds m_timeout.tv_sec to
// elapsed, and any wait that ends in readiness resets it, so channel_timeout bounds only a silent
// stretch. With 1 s waits and a limit of 30, thirty quiet waits in a row give ERR_TIMEOUT. A limit
// of 0 never times out, though an abort still ends the loop through WaitFd.
int Channel::SSLHandshake(SSL *ssl)
{
    unsigned int elapsed = 0;
    SOCKET sock = SSL_get_fd(ssl);
    for (;;) {
        ERR_clear_error();
        int ret = SSL_do_handshake(ssl);
        if (ret == 1)
            return ERR_OK;
        int err = SSL_get_error(ssl, ret);
        // A return of 0 means the protocol shut the handshake down. No retry can help, so it
        // counts as an I/O failure.
        if (ret == 0) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): SSLHandshake: SSL error code: %d\n",
                           __LINE__, err);
            LogSSLErrors();
            return ERR_IO;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): SSLHandshake: SSL fatel error code: %d\n",
                           __LINE__, err);
            LogSSLErrors();
            return ERR_IO;
        }
        short revents = 0;
        // The abort flag and poll errors come back from WaitFd as negative codes and end the
        // handshake below. ERR_TIMEOUT is handled first because it is retried.
        int wait = WaitFd(sock, err == SSL_ERROR_WANT_WRITE, revents);
        if (wait == ERR_TIMEOUT) {
            elapsed += static_cast<unsigned int>(m_timeout.tv_sec);
            if (channel_timeout != 0 && elapsed >= channel_timeout) {
                Logger::LogMsg(Logger::L_WARNING, kComponent,
                               "[WARNING] channel.cpp(%d): SSLHandshake: timed out during connect "
                               "(%d seconds), abort anyway\n",
                               __LINE__, static_cast<int>(elapsed));
                return ERR_TIMEOUT;
            }
            continue;
        }
        if (wait < 0)
            return wait;
        // POLLPRI, which WaitFd always requests alongside the direction, is treated as fatal to
        // the handshake.
        if (revents & POLLPRI) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): SSLHandshake: exception set\n", __LINE__);
            return ERR_IO;
        }
        if (!(revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) {
            Logger::LogMsg(Logger::L_WARNING, kComponent,
                           "[WARNING] channel.cpp(%d): SSLHandshake: select returns but fd is not "
                           "set\n",
                           __LINE__);
            return ERR_SYS;
        }
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] channel.cpp(%d): SSLHandshake: reset timeout\n", __LINE__);
        elapsed = 0;
    }
}

// Runs after a successful handshake. It returns ERR_OK at once when untrusted peers are allowed.
// Otherwise the chain must have verified, and when m_ssl_hostname is set the certificate must also
// name that host. On refusal, m_failure_text gets a readable reason that includes the subject.
// m_issuer_unknown tells whether the verdict was one of the missing-issuer or self-signed cases.
int Channel::VerifyPeer(SSL *ssl)
{
    if (m_is_allowing_untrust)
        return ERR_OK;
    long verdict = SSL_get_verify_result(ssl);
    bool trusted = verdict == X509_V_OK;
    m_issuer_unknown = verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                       verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                       verdict == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
                       verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                       verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    // The get1 form adds a reference, which X509_free releases below. X509_free accepts null, so a
    // server that sent no certificate needs no special case.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    std::string check;
    if (!trusted) {
        check = cert == nullptr ? "the server sent no certificate"
                                : X509_verify_cert_error_string(verdict);
    } else if (!m_ssl_hostname.empty()) {
        trusted = cert != nullptr &&
                  (CommonNameMatches(cert, m_ssl_hostname) || AltNameMatches(cert, m_ssl_hostname));
        if (!trusted)
            check = std::string("it is not for the host name '") + m_ssl_hostname.c_str_utf8() + "'";
    }
    if (!trusted)
        m_failure_text = "certificate refused: subject '" + SubjectText(cert) + "': " + check;
    X509_free(cert);
    if (!trusted) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): ConvertToSSLChannel: Verify Fail!\n", __LINE__);
        return ERR_SSL_VERIFY_FAIL;
    }
    return ERR_OK;
}

// Releases an SSL connection that failed before it became the channel's. Quiet shutdown makes
// SSL_shutdown send no close_notify. The socket itself is left open and still belongs to the plain
// channel. Clearing the error queue keeps this failure out of later calls.
void Channel::FreeSSL(SSL *ssl, SSL_CTX *ctx)
{
    if (ssl != nullptr) {
        SSL_set_quiet_shutdown(ssl, 1);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
}

// Upgrades the open plain connection in place. Context, SSL object, role, socket binding,
// handshake and peer check run in that order. The channel's fields change only after all of them
// succeed, so any failure frees what was made and leaves a plain channel on the same socket. On a
// channel that is already SSL, it does nothing and returns ERR_OK.
int Channel::ConvertToSSLChannel(bool is_server)
{
    if (m_isSSL) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): ConvertToSSLChannel: Channel is SSL channel, no "
                       "need to be converted\n",
                       __LINE__);
        return ERR_OK;
    }
    if (IsClosed())
        return ERR_IO;
    // Reset so that a value from an earlier failed attempt is not reported for this one.
    m_issuer_unknown = false;
    SOCKET sock = m_ops.context.sock;
    SSL_CTX *ctx = CreateSSLContext(is_server);
    // SSL_new runs only when a context exists. The branch below handles both a missing context and
    // a failed SSL_new.
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (ctx != nullptr && ssl == nullptr)
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): m_ssl created failed\n", __LINE__);
    if (ssl == nullptr) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): Open: init ssl failed\n", __LINE__);
        LogSSLErrors();
        FreeSSL(ssl, ctx);
        m_failure_text = "TLS could not be set up (are the trusted certificates readable?)";
        return ERR_IO;
    }
    if (is_server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    if (SSL_set_fd(ssl, sock) != 1) {
        Logger::LogMsg(Logger::L_WARNING, kComponent, "[WARNING] channel.cpp(%d): set fd failed\n",
                       __LINE__);
        FreeSSL(ssl, ctx);
        return ERR_IO;
    }
    // The SSL layer needs a non-blocking socket to report want-read and want-write.
    SetNonBlock(sock);
    // Handshake errors other than a timeout or an abort all reach the caller as ERR_IO.
    int ret = SSLHandshake(ssl);
    if (ret < 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] channel.cpp(%d): Open to SSL connect to server failed\n",
                       __LINE__);
        FreeSSL(ssl, ctx);
        return ret == ERR_TIMEOUT || ret == ERR_INT ? ret : ERR_IO;
    }
    ret = VerifyPeer(ssl);
    if (ret < 0) {
        FreeSSL(ssl, ctx);
        return ret;
    }
    SwitchChannelOp(CHANNEL_SSL_MODE);
    m_ops.context.ssl = ssl;
    // The context now belongs to the channel. SSLClose frees it together with the SSL object and
    // the socket.
    m_ssl_ctx = ctx;
    m_isSSL = true;
    return ERR_OK;
}
