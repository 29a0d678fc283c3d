// SPDX-License-Identifier: MPL-2.0
#include "sql-pattern.h"

// Each of *, ? and [ becomes a one-character class, so "a*b" yields "a[*]b"; a null text gives an
// empty string.
std::string EscapeGlobPattern(const char *text)
{
    std::string out;
    if (!text)
        return out;
    for (const char *p = text; *p; ++p) {
        if (*p == '*' || *p == '?' || *p == '[') {
            out += '[';
            out += *p;
            out += ']';
        } else {
            out += *p;
        }
    }
    return out;
}
