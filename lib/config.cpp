// SPDX-License-Identifier: MPL-2.0
#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// fgets splits longer lines into pieces, and readFrom parses each piece as a line of its own.
const int kLineBuffer = 8192;

// Only ASCII space, tab, LF, VT, FF and CR count as space, whatever the locale.
bool isSpace(unsigned char c)
{
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

bool isKeyChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool isControlOrDel(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Stops at the terminating NUL, since NUL is not a space.
const unsigned char *skipSpace(const unsigned char *p)
{
    while (isSpace(*p)) {
        ++p;
    }
    return p;
}

} // namespace

bool Config::parseLine(const char *line, std::map<ustring, ustring> &entries)
{
    ustring key;
    return parseLine(line, entries, key) == Fault::NONE;
}

// key_out is filled even when a fault is returned, so the caller can name the key. entries changes
// only when a value is accepted.
Config::Fault Config::parseLine(const char *line, std::map<ustring, ustring> &entries,
                                ustring &key_out)
{
    const unsigned char *p = skipSpace(reinterpret_cast<const unsigned char *>(line));
    const unsigned char *key = p;
    while (isKeyChar(*p)) {
        ++p;
    }
    const unsigned char *key_end = p;
    key_out.clear();
    key_out.append(reinterpret_cast<const char *>(key), key_end - key);
    if (*p == '#' || *p == 0) {
        return Fault::NONE; // blank line, comment, or a bare key without a line end
    }
    p = skipSpace(p);
    if (*p != '=') {
        return Fault::NO_EQUALS;
    }
    p = skipSpace(p + 1);
    // "x =" followed only by spaces gives EMPTY_VALUE, while x = "" stores an empty value.
    if (*p == 0) {
        return Fault::EMPTY_VALUE;
    }
    const unsigned char *value;
    const unsigned char *value_end;
    // A quoted value runs to the same quote, with no escapes, and may hold '#', spaces and the
    // other quote kind: x = "a # b" gives a # b.
    if (*p == '"' || *p == '\'') {
        unsigned char quote = *p;
        value = ++p;
        while (!isControlOrDel(*p) && *p != quote) {
            ++p;
        }
        if (*p != quote) {
            return Fault::OPEN_QUOTE;
        }
        value_end = p++;
    } else {
        value = p;
        // A bare value ends at a space or a control character such as tab, so '#' inside it is
        // kept: x=a#b gives a#b.
        while (*p != ' ' && !isControlOrDel(*p)) {
            ++p;
        }
        value_end = p;
    }
    // Only spaces and then the end or a comment may follow, so x = a b gives TRAILING_TEXT.
    p = skipSpace(p);
    if (*p != 0 && *p != '#') {
        return Fault::TRAILING_TEXT;
    }
    ustring v;
    v.append(reinterpret_cast<const char *>(value), value_end - value);
    entries[key_out] = v;
    return Fault::NONE;
}

const char *Config::describe(Fault fault)
{
    switch (fault) {
    case Fault::NO_EQUALS:
        return "'key = value' is expected";
    case Fault::EMPTY_VALUE:
        return "a value is expected after '=' (an empty one is written \"\")";
    case Fault::OPEN_QUOTE:
        return "the quoted value has no closing quote";
    case Fault::TRAILING_TEXT:
        return "only a comment may follow the value (a value with spaces needs quotes)";
    case Fault::NONE:
        break;
    }
    return "";
}

Config::Origin Config::originOf(const ustring &key) const
{
    auto it = m_origins.find(key);
    return it == m_origins.end() ? Origin() : it->second;
}

// An empty path reports ENOENT without touching the file system. The unique_ptr closes the file on
// every return.
int Config::read(const ustring &path, Problem *problem)
{
    if (path.empty()) {
        if (problem != nullptr) {
            *problem = Problem();
            problem->error = ENOENT;
        }
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(path.c_str_utf8(), "r"), &std::fclose);
    if (!fp) {
        if (problem != nullptr) {
            *problem = Problem();
            problem->error = errno;
        }
        return -1;
    }
    return readFrom(fp.get(), problem);
}

// On a fault, nothing from the file is kept and the earlier entries are cleared too. On success,
// the file's entries are merged into the existing ones, replacing equal keys and keeping the
// others. A key repeated in the file keeps its last value and line.
int Config::readFrom(FILE *fp, Problem *problem)
{
    std::map<ustring, ustring> entries;
    std::map<ustring, Origin> origins;
    char line[kLineBuffer];
    int line_no = 0;
    bool line_starts = true; // a piece of a longer line keeps the number of its start
    while (std::fgets(line, sizeof(line), fp) != nullptr) {
        if (line_starts) {
            ++line_no;
        }
        size_t length = std::strlen(line);
        // A piece without a trailing '\n' was cut at the buffer limit (or is the last line), so
        // the next piece keeps this line number.
        line_starts = length > 0 && line[length - 1] == '\n';
        ustring key;
        std::map<ustring, ustring> read_here; // empty for a blank or comment line
        Fault fault = parseLine(line, read_here, key);
        std::string text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (fault != Fault::NONE) {
            m_entries.clear();
            m_origins.clear();
            if (problem != nullptr) {
                problem->line = line_no;
                problem->text = text;
                problem->key = key;
                problem->fault = fault;
                problem->error = 0;
            }
            return -1;
        }
        for (auto &entry : read_here) {
            entries[entry.first] = entry.second;
            origins[entry.first] = Origin{line_no, text};
        }
    }
    for (auto &entry : entries) {
        m_entries[entry.first] = entry.second;
    }
    for (auto &origin : origins) {
        m_origins[origin.first] = origin.second;
    }
    return 0;
}

// Accepts leading spaces, an optional sign and one or more digits, then the end: "+12" passes,
// while "12 " and "" do not.
bool Config::isInteger(const ustring &text)
{
    const unsigned char *p = skipSpace(reinterpret_cast<const unsigned char *>(text.c_str_utf8()));
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return *p == 0;
}

// strtoll gives 0 for text with no number and stops at the first non-digit. Results outside the
// int range are clamped, so "3000000000" gives INT_MAX.
int Config::parseInt(const ustring &text)
{
    errno = 0;
    long long value = std::strtoll(text.c_str_utf8(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

int Config::get_int(const ustring &key)
{
    // operator[] stores an empty value for a missing key, and that value parses to 0.
    return parseInt(m_entries[key]);
}
