// SPDX-License-Identifier: MPL-2.0
// NTLM negotiate, challenge and authenticate messages and the v1 and v2 responses.
// Single DES and MD4 live in OpenSSL's legacy part only; the low-level calls reach them
// without loading the legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "zentproxy/lib/zentproxyclient_ntlm.h"

#include "zentproxy/lib/zentproxyclient-internal.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace
{

// Every NTLM message starts with these eight bytes. MessageHeader writes them, and
// NTLMParseChallenge requires them.
const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
// Offsets behind this minimum: type at 8, target name buffer at 12, flags at 20, challenge at
// 24..32. These are the fields read without further checks.
const size_t kChallengeMinLength = 32;   // signature, type, target name, flags, challenge
// The length at 40 and the offset at 44 are read only when the message reaches this size. A
// shorter challenge is treated as carrying no target information.
const size_t kTargetInfoFieldEnd = 48;   // the target information field ends here
// Six 8-byte security buffers (LM 12, NT 20, domain 28, user 36, host 44, session key 52) plus the
// flags at 60 fill the first 64 bytes.
const size_t kAuthenticateHeader = 64;   // data of the type 3 message starts here
// Flags at 12, domain buffer at 16, host buffer at 24. PutField appends the data from offset 32
// on.
const size_t kNegotiateHeader = 32;      // data of the type 1 message starts here

// Little-endian read. Each byte goes through uint8_t first, so a negative char cannot sign-extend
// into the high bits. The callers shown check the message length before reading.
uint16_t Get16(const NTLMBytes &m, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(m[at]) |
                                 static_cast<uint8_t>(m[at + 1]) << 8);
}

uint32_t Get32(const NTLMBytes &m, size_t at)
{
    return static_cast<uint32_t>(Get16(m, at)) | static_cast<uint32_t>(Get16(m, at + 2)) << 16;
}

// Overwrites bytes that already exist, so m must be long enough. MessageHeader and NTLMBlob size
// their buffers before writing.
void Put16(NTLMBytes &m, size_t at, uint16_t v)
{
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>(v >> 8);
}

void Put32(NTLMBytes &m, size_t at, uint32_t v)
{
    Put16(m, at, static_cast<uint16_t>(v & 0xFFFF));
    Put16(m, at + 2, static_cast<uint16_t>(v >> 16));
}

// Writes the security buffer (length, length, offset) at `at` and appends data to m.
void PutField(NTLMBytes &m, size_t at, const NTLMBytes &data)
{
    // The offset is m.size() before the append. Fields therefore lie back to back in call order,
    // not in the order of their buffer positions. Lengths are cut to 16 bits, which is why callers
    // reject data longer than 0xFFFF first.
    Put16(m, at, static_cast<uint16_t>(data.size()));
    Put16(m, at + 2, static_cast<uint16_t>(data.size()));
    Put32(m, at + 4, static_cast<uint32_t>(m.size()));
    m += data;
}

// 8-bit text upper-cased in ASCII, as the negotiate message and the LM hash carry it.
std::string UpperAscii(const std::string &s)
{
    // Each byte passes through unsigned char, because toupper on a negative char value is
    // undefined. Bytes outside ASCII go through toupper unconverted to UTF-16.
    std::string out = s;
    for (char &c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

// Spreads 7 key bytes over the 8 bytes of a DES key (the low bit of each is parity).
void DesEncrypt(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8])
{
    // Each key byte takes the next 7 bits of key7 in its top 7 bits. For example, key[1] = key7[0]
    // << 7 | key7[1] >> 1. Bit 0 is left for DES_set_odd_parity. DES_set_key_unchecked then builds
    // the schedule without rejecting parity or weak keys.
    DES_cblock key;
    key[0] = key7[0];
    for (int i = 1; i < 7; ++i)
        key[i] = static_cast<uint8_t>(key7[i - 1] << (8 - i) | key7[i] >> i);
    key[7] = static_cast<uint8_t>(key7[6] << 1);
    DES_set_odd_parity(&key);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock block;
    memcpy(block, in, 8);
    DES_cblock result;
    DES_ecb_encrypt(&block, &result, &schedule, DES_ENCRYPT);
    memcpy(out, result, 8);
}

// With MD5 the digest is 16 bytes, so every v2 hash and HMAC prefix built from this is 16 bytes
// long.
NTLMBytes HmacMd5(const NTLMBytes &key, const NTLMBytes &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, &len);
    return NTLMBytes(reinterpret_cast<char *>(digest), len);
}

// The first header_size bytes of a message of the given type: signature, type, zeros.
NTLMBytes MessageHeader(size_t header_size, uint32_t type)
{
    // The zero fill leaves every security buffer at length 0 and offset 0 until PutField fills it
    // in.
    NTLMBytes m(header_size, '\0');
    memcpy(&m[0], kSignature, sizeof(kSignature));
    Put32(m, 8, type);
    return m;
}

NTLMBytes Bytes(const uint8_t *p, size_t n)
{
    return NTLMBytes(reinterpret_cast<const char *>(p), n);
}

} // namespace

NTLMBytes NTLMUtf16(const std::string &text, bool upper)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // First pass: with a null buffer, this call only measures the UTF-16 length into units. Its
    // overflow status is then cleared for the real conversion into a buffer one unit larger for
    // the terminator. Invalid UTF-8 becomes U+FFFD instead of failing.
    u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()),
                         0xFFFD, nullptr, &status);
    std::vector<UChar> u16(static_cast<size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(u16.data(), units + 1, nullptr, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return NTLMBytes();
    NTLMBytes out;
    out.reserve(static_cast<size_t>(units) * 2);
    // Walks whole code points so u_toupper sees complete characters, including surrogate pairs. A
    // character and its upper case may take different numbers of units, so each is re-encoded into
    // pair (1 or 2 units) and written low byte first.
    for (int32_t i = 0; i < units;) {
        UChar32 c;
        U16_NEXT(u16.data(), i, units, c);
        if (upper)
            c = u_toupper(c);
        UChar pair[2];
        int32_t n = 0;
        U16_APPEND_UNSAFE(pair, n, c);
        for (int32_t k = 0; k < n; ++k) {
            out += static_cast<char>(pair[k] & 0xFF);
            out += static_cast<char>(pair[k] >> 8);
        }
    }
    return out;
}

NTLMBytes NTLMHashLM(const std::string &password)
{
    static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    uint8_t key[14] = {0};
    std::string upper = UpperAscii(password);
    // Passwords longer than 14 bytes are cut, and shorter ones stay zero-padded. Each 7-byte half
    // keys one DES encryption of the same constant, giving 8 + 8 = 16 bytes.
    memcpy(key, upper.data(), upper.size() < 14 ? upper.size() : 14);
    uint8_t hash[16];
    DesEncrypt(key, kMagic, hash);
    DesEncrypt(key + 7, kMagic, hash + 8);
    return Bytes(hash, 16);
}

NTLMBytes NTLMHashNT(const std::string &password)
{
    // No upper-casing here, unlike the LM hash; the NT hash is case-sensitive.
    NTLMBytes u16 = NTLMUtf16(password, false);
    uint8_t hash[MD4_DIGEST_LENGTH];
    MD4(reinterpret_cast<const unsigned char *>(u16.data()), u16.size(), hash);
    return Bytes(hash, sizeof(hash));
}

NTLMBytes NTLMHashNTv2(const NTLMBytes &nt_hash, const std::string &user, const std::string &domain)
{
    // User and domain are concatenated first, so the HMAC input is one upper-cased UTF-16LE
    // string.
    return HmacMd5(nt_hash, NTLMUtf16(user + domain, true));
}

NTLMBytes NTLMResponseV1(const NTLMBytes &hash, const uint8_t challenge[8])
{
    // The 16-byte hash is zero-padded to 21 bytes and split into three 7-byte DES keys. Each key
    // encrypts the same challenge, giving 3 × 8 = 24 bytes.
    uint8_t key[21] = {0};
    memcpy(key, hash.data(), hash.size() < 16 ? hash.size() : 16);
    uint8_t response[24];
    for (int i = 0; i < 3; ++i)
        DesEncrypt(key + 7 * i, challenge, response + 8 * i);
    return Bytes(response, sizeof(response));
}

NTLMBytes NTLMResponseLMv2(const NTLMBytes &ntv2_hash, const uint8_t challenge[8],
                           const uint8_t nonce[8])
{
    return HmacMd5(ntv2_hash, Bytes(challenge, 8) + Bytes(nonce, 8)) + Bytes(nonce, 8);
}

uint64_t NTLMTimestamp(int64_t unix_seconds)
{
    const uint64_t kSecondsFrom1601 = 11644473600ULL;
    // Worked value: unix time 0 gives 11644473600 × 10000000 = 116444736000000000.
    return (static_cast<uint64_t>(unix_seconds) + kSecondsFrom1601) * 10000000ULL;
}

NTLMBytes NTLMBlob(uint64_t timestamp, const uint8_t nonce[8], const NTLMBytes &target_info)
{
    NTLMBytes blob(16, '\0');
    blob[0] = 1;
    blob[1] = 1;
    // The 64-bit timestamp is stored as two little-endian 32-bit halves, at 8 and at 12.
    Put32(blob, 8, static_cast<uint32_t>(timestamp & 0xFFFFFFFFu));
    Put32(blob, 12, static_cast<uint32_t>(timestamp >> 32));
    blob += Bytes(nonce, 8);
    blob += NTLMBytes(4, '\0');
    blob += target_info;
    blob += NTLMBytes(4, '\0');
    return blob;
}

NTLMBytes NTLMResponseNTv2(const NTLMBytes &ntv2_hash, const uint8_t challenge[8],
                           const NTLMBytes &blob)
{
    return HmacMd5(ntv2_hash, Bytes(challenge, 8) + blob) + blob;
}

NTLMBytes NTLMBuildNegotiate(uint32_t flags, const std::string &domain, const std::string &host)
{
    std::string udomain = UpperAscii(domain);
    std::string uhost = UpperAscii(host);
    // Checked before PutField cuts lengths to 16 bits. An oversized name yields an empty message,
    // which AuthNTLM treats as a build error.
    if (udomain.size() > 0xFFFF || uhost.size() > 0xFFFF)
        return NTLMBytes();
    NTLMBytes m = MessageHeader(kNegotiateHeader, 1);
    Put32(m, 12, flags);
    // The host name comes first in the data, the domain after it.
    PutField(m, 24, uhost);
    // Because the host is appended first, its data starts at 32 and the domain's starts at 32 +
    // host length. With both empty, both buffers point at 32.
    PutField(m, 16, udomain);
    return m;
}

int NTLMParseChallenge(const NTLMBytes &message, NTLMChallenge &out)
{
    ProxyLog(PROXY_WARNING, "[WARN]lib/zentproxyclient_auth.c [%d]challenge len = %d\n", __LINE__,
             static_cast<int>(message.size()));
    // The type must be 2. A negotiate or authenticate message with a valid signature is rejected
    // as well.
    if (message.size() < kChallengeMinLength ||
        memcmp(message.data(), kSignature, sizeof(kSignature)) != 0 || Get32(message, 8) != 2)
        return ZENTPROXY_ERR_MALFORMED;
    ProxyLog(PROXY_WARNING,
             "[WARN]lib/zentproxyclient_auth.c [%d]target_name_len = %d, target_name_offset = %d\n",
             __LINE__, Get16(message, 12), static_cast<int>(Get32(message, 16)));
    // These flags are echoed back unchanged at offset 60 of the authenticate message.
    out.flags = Get32(message, 20);
    memcpy(out.challenge, message.data() + 24, 8);
    out.target_info.clear();
    if (message.size() >= kTargetInfoFieldEnd) {
        // Length and offset come from the peer. The check below compares len with size - offset
        // only after it knows offset <= size, so no sum can wrap around.
        size_t len = Get16(message, 40);
        size_t offset = Get32(message, 44);
        ProxyLog(PROXY_WARNING,
                 "[WARN]lib/zentproxyclient_auth.c [%d]target_info_len = %d, target_info_offset "
                 "= %d\n",
                 __LINE__, static_cast<int>(len), static_cast<int>(offset));
        // Target information that does not lie inside the message is never read.
        if (offset <= message.size() && len <= message.size() - offset)
            out.target_info = message.substr(offset, len);
    }
    return 0;
}

NTLMBytes NTLMBuildAuthenticate(const ZENT_PROXY_AUTH_DATA &data, const NTLMChallenge &challenge,
                                const uint8_t nonce[8], uint64_t timestamp)
{
    NTLMBytes lm, nt;
    // Computed in both modes. v2 keys NTOWFv2 with it, and v1 uses it for the NT response when
    // hashnt is set.
    NTLMBytes nt_hash = NTLMHashNT(data.szUserPasswd);
    if (data.hashntlm2) {
        // A challenge without target information is logged but still answered, with an empty
        // target list inside the blob.
        if (challenge.target_info.empty())
            ProxyLog(PROXY_ERR, "[ERROR] lib/zentproxyclient_auth.c [%d]Target info not found\n",
                     __LINE__);
        NTLMBytes v2 = NTLMHashNTv2(nt_hash, data.szUserName, data.szDomainName);
        lm = NTLMResponseLMv2(v2, challenge.challenge, nonce);
        nt = NTLMResponseNTv2(v2, challenge.challenge,
                              NTLMBlob(timestamp, nonce, challenge.target_info));
    } else {
        if (data.hashlm)
            lm = NTLMResponseV1(NTLMHashLM(data.szUserPasswd), challenge.challenge);
        if (data.hashnt)
            nt = NTLMResponseV1(nt_hash, challenge.challenge);
    }
    // Domain and host are sent upper-cased and the user name as given, all three as UTF-16LE.
    NTLMBytes domain = NTLMUtf16(data.szDomainName, true);
    NTLMBytes user = NTLMUtf16(data.szUserName, false);
    NTLMBytes host = NTLMUtf16(data.szHostName, true);
    // Any field over 0xFFFF bytes makes the whole message empty, which NTLMPhase2 reports as a
    // build error.
    for (const NTLMBytes *field : {&domain, &user, &host, &lm, &nt})
        if (field->size() > 0xFFFF)
            return NTLMBytes();
    NTLMBytes m = MessageHeader(kAuthenticateHeader, 3);
    // Data is appended in call order: domain, user, host, LM, NT. The offsets grow in that order,
    // while the buffers sit at 28, 36, 44, 12 and 20. The empty session key at 52 points at the
    // end of the message.
    PutField(m, 28, domain);
    PutField(m, 36, user);
    PutField(m, 44, host);
    PutField(m, 12, lm);
    PutField(m, 20, nt);
    PutField(m, 52, NTLMBytes());
    Put32(m, 60, challenge.flags);
    return m;
}
