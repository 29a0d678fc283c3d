// SPDX-License-Identifier: MPL-2.0
// Without a CA file of its own, a channel checks the server's certificate against the
// system's trusted certificates (OpenSSL's default locations, moved here by SSL_CERT_FILE,
// so nothing is installed system-wide).
#include "channel.h"

#include "error-code.h"
#include "support/temp-dir.h"
#include "support/tls-certs.h"
#include "support/tls-loopback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace
{

// The client's result of one upgrade against a server with `leaf`, the default store being
// the file `store`.
int UpgradeWithDefaultStore(const TlsTestCerts::Leaf &leaf, const std::string &store)
{
    ::setenv("SSL_CERT_FILE", store.c_str(), 1);
    Channel::SetVerifyCAPath(ustring());
    Channel::SetCERTPath(leaf.cert_path);
    Channel::SetPriKeyPath(leaf.key_path);
    Channel client;
    Channel server;
    if (!MakeLoopbackPair(client, server)) {
        return 1;
    }
    client.SetAllowUntrust(false);
    client.SetSSLHostname("server.example");
    std::thread peer([&] { server.ConvertToSSLChannel(true); });
    int result = client.ConvertToSSLChannel(false);
    peer.join();
    ::unsetenv("SSL_CERT_FILE");
    return result;
}

TEST(ChannelDefaultCaTest, TheSystemStoreDecidesWhenNoCaFileIsSet)
{
    TempDir dir;
    TempDir other_dir;
    TlsTestCerts certs(dir.path());
    TlsTestCerts other(other_dir.path());
    TlsTestCerts::Leaf leaf;
    ASSERT_TRUE(certs.ok() && other.ok());
    ASSERT_TRUE(certs.issue("server", "server.example", {}, true, leaf));

    EXPECT_EQ(0, UpgradeWithDefaultStore(leaf, certs.caPath()));
    // A store that trusts another CA only refuses the server.
    EXPECT_EQ(ERR_SSL_VERIFY_FAIL, UpgradeWithDefaultStore(leaf, other.caPath()));
}

} // namespace
