// SPDX-License-Identifier: MPL-2.0
#include "log-escape.h"

#include <cstdio>

namespace
{

// Length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0 when there is
// none: overlong forms, surrogates and values above U+10FFFF are not valid.
size_t validSequence(const unsigned char *p, size_t left)
{
    unsigned char c = p[0];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > left) {
        return 0;
    }
    unsigned long value = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (p[i] & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void appendHex(std::string &out, unsigned char c)
{
    char buf[5];
    snprintf(buf, sizeof(buf), "\\x%02X", c);
    out += buf;
}

} // namespace

std::string EscapeForLog(const char *text, size_t size)
{
    std::string out;
    out.reserve(size);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < size) {
        unsigned char c = p[i];
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            appendHex(out, c);
            ++i;
            continue;
        }
        size_t len = validSequence(p + i, size - i);
        if (len == 0) {
            appendHex(out, c);
            ++i;
            continue;
        }
        out.append(text + i, len);
        i += len;
    }
    return out;
}

std::string EscapedPath(const ustring &path)
{
    return EscapeForLog(path.c_str_utf8(), path.size());
}
