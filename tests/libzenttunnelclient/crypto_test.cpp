// SPDX-License-Identifier: MPL-2.0
#include "libzenttunnelclient/zent-crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t> Encrypt(const std::string &plain)
{
    // ZENTCryptoEncryptLength gives the buffer bound. The vector is then shrunk to the count
    // ZENTCryptoEncrypt actually wrote, which is 0 on failure.
    std::vector<uint8_t> out(ZENTCryptoEncryptLength(plain.size()));
    size_t n = ZENTCryptoEncrypt(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                 out.data(), out.size());
    out.resize(n);
    return out;
}

std::string Decrypt(const std::vector<uint8_t> &envelope)
{
    // Decrypt returns n bytes. A refused envelope gives n of 0, so the tests compare refusals
    // against an empty string.
    std::vector<uint8_t> out(envelope.size() + 8);
    size_t n = ZENTCryptoDecrypt(envelope.data(), envelope.size(), out.data(), out.size());
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

} // namespace

TEST(TunnelCryptoTest, TokenOfATargetRoundTripsThroughBase64)
{
    // The string is 6 bytes long including its terminating NUL, so the plaintext carries the NUL
    // too.
    std::string target("a.b:1", 6); // with its NUL
    std::vector<uint8_t> envelope = Encrypt(target);
    // Six plaintext bytes give a 34-byte envelope. The big-endian field in bytes 20 to 23 reads 8,
    // so the 6 bytes are rounded up to one 8-byte block, and 26 further bytes surround them.
    ASSERT_EQ(26u + 8u, envelope.size());
    EXPECT_EQ(0xFF, envelope[0]);
    EXPECT_EQ(0xFF, envelope[1]);
    EXPECT_EQ(0x00, envelope[2]);
    EXPECT_EQ(0x01, envelope[3]);
    EXPECT_EQ(8u, static_cast<size_t>(envelope[20] << 24 | envelope[21] << 16 |
                                      envelope[22] << 8 | envelope[23]));
    char text[128];
    size_t len = ZENTCryptoBase64Encode(envelope.data(), envelope.size(), text, sizeof(text));
    // 34 bytes make 11 whole 3-byte groups plus 1 byte, so 12 groups of four characters give 48.
    EXPECT_EQ(48u, len);
    // The encoder also writes a terminating NUL, so strlen agrees with the returned length.
    EXPECT_EQ(len, strlen(text));
    std::vector<uint8_t> decoded(64);
    // The 64-byte buffer is shrunk to the count the decoder returns.
    decoded.resize(ZENTCryptoBase64Decode(text, len, decoded.data(), decoded.size()));
    EXPECT_EQ(envelope, decoded);
    EXPECT_EQ(target, Decrypt(decoded));
    // A fresh seed every time: the same target never gives the same token.
    EXPECT_NE(envelope, Encrypt(target));
}

TEST(TunnelCryptoTest, LengthBoundHoldsForEverySize)
{
    // The envelope never exceeds m + 34 bytes, and ZENTCryptoEncryptLength returns exactly m + 34
    // for each size from 0 to 39. The round trip is checked only for sizes above 0.
    for (size_t m = 0; m < 40; ++m) {
        std::string plain(m, 'x');
        std::vector<uint8_t> envelope = Encrypt(plain);
        ASSERT_FALSE(envelope.empty());
        EXPECT_LE(envelope.size(), m + 34);
        EXPECT_EQ(m + 34, ZENTCryptoEncryptLength(m));
        if (m > 0) {
            EXPECT_EQ(plain, Decrypt(envelope));
        }
    }
    std::vector<uint8_t> small(10);
    // A 10-byte buffer is below ZENTCryptoEncryptLength(3), which is 37. Encrypt therefore writes
    // nothing and returns 0.
    EXPECT_EQ(0u, ZENTCryptoEncrypt(reinterpret_cast<const uint8_t *>("abc"), 3, small.data(),
                                    small.size()));
}

TEST(TunnelCryptoTest, DecryptRefusesMalformedEnvelopes)
{
    std::vector<uint8_t> good = Encrypt(std::string("host:7", 7));
    // Each malformed case is a copy of the good envelope with a single byte replaced.
    auto with = [&good](size_t at, uint8_t value) {
        std::vector<uint8_t> e = good;
        e[at] = value;
        return e;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> envelope;
    } cases[] = {
        {"26 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 26)},
        {"empty", {}},
        {"wrong marker", with(1, 0xFE)},
        {"version 2", with(3, 2)},
        {"length beyond the input", with(23, 64)},
        {"length not a whole block", with(23, 7)},
        {"length zero", with(23, 0)},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", Decrypt(c.envelope));
    }
    // The untouched envelope still decrypts, so each refusal above comes from its one change.
    EXPECT_EQ(std::string("host:7", 7), Decrypt(good));
}

TEST(TunnelCryptoTest, Base64EncoderTruncatesToTheBuffer)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    char out[5];
    // Six bytes would need 8 characters. A 5-byte buffer holds one 4-character group plus the NUL,
    // so output stops at "AQID", which encodes the bytes 1, 2 and 3.
    EXPECT_EQ(4u, ZENTCryptoBase64Encode(bytes, sizeof(bytes), out, sizeof(out)));
    EXPECT_STREQ("AQID", out);
    uint8_t decoded[8];
    // Three characters are not a whole group and give 0. Eight characters decode to 6 bytes, which
    // do not fit in 4, so that call also returns 0.
    EXPECT_EQ(0u, ZENTCryptoBase64Decode("AQI", 3, decoded, sizeof(decoded)));
    EXPECT_EQ(0u, ZENTCryptoBase64Decode("AQIDBAUG", 8, decoded, 4));
}
