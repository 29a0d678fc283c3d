// SPDX-License-Identifier: MPL-2.0
#include "support/hex-text.h"

// Indexing with unsigned char keeps bytes of 0x80 and above in range: "\x01\xAB" gives "01 AB",
// and an empty string gives "".
std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
